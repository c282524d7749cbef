// Speed of the averaging core: one mean with its standard error over a window of samples.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "signal_core/average.hpp"

namespace {

void BM_Average(benchmark::State &state, const std::string &method) {
    std::vector<double> samples(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = 7.0 + 0.001 * static_cast<double>(i % 17);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(brenlow::average(samples, method, nullptr));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(BM_Average, arithmetic, std::string("arithmetic"))->Arg(60)->Arg(100000);
BENCHMARK_CAPTURE(BM_Average, harmonic, std::string("harmonic"))->Arg(60)->Arg(100000);
BENCHMARK_CAPTURE(BM_Average, geometric, std::string("geometric"))->Arg(60)->Arg(100000);

} // namespace
