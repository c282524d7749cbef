// The floor of csv_sink: the same file calls for each line (parent directories, status, size,
// open for appending, one write, close) with the line's text already made, so the bytes in the
// file are the op's bytes and nothing of Python is paid.
//
// Usage: csv_floor PATH HEADER LINE   (HEADER and LINE without their "\n"), then call counts on stdin.
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "bench/floors/floor_loop.hpp"

namespace fs = std::filesystem;

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: csv_floor PATH HEADER LINE\n");
        return 2;
    }
    const std::string path_text = argv[1];
    const std::string header = std::string(argv[2]) + "\n";
    const std::string line = std::string(argv[3]) + "\n";
    return floors::serve([&] {
        const fs::path path(path_text); // the op gets its path as text on every call
        std::error_code ignored;
        fs::create_directories(path.parent_path(), ignored);
        const bool needs_header = !fs::exists(fs::status(path)) || fs::file_size(path) == 0;
        std::ofstream out(path, std::ios::out | std::ios::app);
        const std::string text = needs_header ? header + line : line;
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) {
            throw std::runtime_error("csv_floor: failed to write " + path.string());
        }
        return std::string();
    });
}
