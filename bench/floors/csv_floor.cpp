// The floor of csv_sink: the same file calls for each line (parent directories, status, size,
// open for appending, a second descriptor holding an advisory lock, the size under the lock,
// one write, close) with the line's text already made, so the bytes in the file are the op's
// bytes and nothing of Python is paid.
//
// Usage: csv_floor PATH HEADER LINE   (HEADER and LINE without their "\n"), then call counts on stdin.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "bench/floors/floor_loop.hpp"

namespace fs = std::filesystem;

namespace {

int serve_lines(const std::string &path_text, const std::string &header, const std::string &line) {
    return floors::serve([&] {
        const fs::path path(path_text); // the op gets its path as text on every call
        std::error_code ignored;
        fs::create_directories(path.parent_path(), ignored);
        if (fs::exists(fs::status(path))) {
            (void)fs::file_size(path);
        }
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        const int keeper = ::dup(fd);
        struct stat before {};
        const bool ok = keeper >= 0 && ::flock(keeper, LOCK_EX) == 0 && ::fstat(fd, &before) == 0;
        const std::string text = before.st_size == 0 ? header + line : line;
        const bool written = ok && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        const bool closed = ::close(fd) == 0;
        ::close(keeper);
        if (!written || !closed) {
            throw std::runtime_error("failed to write " + path.string());
        }
        return std::string();
    });
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: csv_floor PATH HEADER LINE\n");
        return 2;
    }
    const std::string header = std::string(argv[2]) + "\n";
    const std::string line = std::string(argv[3]) + "\n";
    try {
        return serve_lines(argv[1], header, line);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "csv_floor: %s\n", e.what());
        return 1;
    }
}
