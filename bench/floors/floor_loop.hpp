// The loop every bare floor program runs: it reads a call count per line on stdin, makes that
// many calls and answers with one line, the seconds they took (then whatever the program adds).
// The benchmark driver keeps the process running between its timed runs, so neither process
// start nor library loading is ever part of a figure.
#pragma once

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

namespace floors {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// `call` runs one call and returns the extra text of the answer (measured from the last call).
template <class Call>
int serve(Call call) {
    std::string line;
    while (std::getline(std::cin, line)) {
        const long calls = std::stol(line);
        std::string extra;
        const Clock::time_point start = Clock::now();
        for (long i = 0; i < calls; ++i) {
            extra = call();
        }
        const double elapsed = seconds_since(start);
        std::printf("%.9f%s%s\n", elapsed, extra.empty() ? "" : " ", extra.c_str());
        std::fflush(stdout);
    }
    return 0;
}

} // namespace floors
