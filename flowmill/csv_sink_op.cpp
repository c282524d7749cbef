// Op "csv_sink": appends one dictionary of the payload as a line of a CSV file named by a
// "csv://" handle, with a header line when the file is new or empty.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "flowmill/ops.hpp"
#include "frame/payload.hpp"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace {

const std::string csv_scheme = "csv://";

struct Handle {
    std::string uri;
    const char *key; // the payload key it came from, for error messages
};

// "handleUri", else "handle", else "csv://" + "csvPath", else "".
Handle handle_of(const py::dict &payload) {
    for (const char *key : {"handleUri", "handle"}) {
        if (payload.contains(key)) {
            return {payload[key].cast<std::string>(), key};
        }
    }
    if (payload.contains("csvPath")) {
        return {csv_scheme + payload["csvPath"].cast<std::string>(), "csvPath"};
    }
    return {"", ""};
}

// A dict as it is, anything else through Python's dict(); nothing when dict() refuses it.
std::optional<py::dict> as_dict(py::object value) {
    try {
        return py::dict(std::move(value));
    } catch (py::error_already_set &) {
        return std::nullopt;
    }
}

// "data" or "stats" when they convert to a dict, else "data" as the single column "value",
// else "mean" (with "se" when present), else an empty dict.
py::dict row_of(const py::dict &payload) {
    for (const char *key : {"data", "stats"}) {
        if (payload.contains(key)) {
            if (std::optional<py::dict> row = as_dict(payload[key])) {
                return *row;
            }
        }
    }
    py::dict row;
    if (payload.contains("data")) {
        row["value"] = payload["data"];
    } else if (payload.contains("mean")) {
        row["mean"] = payload["mean"];
        if (payload.contains("se")) {
            row["se"] = payload["se"];
        }
    }
    return row;
}

// Throws filesystem_error when the path's status cannot be had or it names something other
// than a regular file (file_size refuses those), before the file is opened.
void check_appendable(const fs::path &path) {
    if (fs::exists(fs::status(path))) {
        (void)fs::file_size(path);
    }
}

// A row's header line and data line, each ending in "\n".
struct RowText {
    std::string header;
    std::string data;
};

// A column name: row keys must be str (a bytes key would not find its value again under its
// text). A str that cannot be encoded as UTF-8 is refused like any other string.
std::string name_of(const py::handle &key) {
    if (!PyUnicode_Check(key.ptr())) {
        throw py::cast_error(std::string("csv_sink_op: row keys must be str, not ") + Py_TYPE(key.ptr())->tp_name);
    }
    return key.cast<std::string>();
}

// Both lines, made in full before the file is touched, so that a failing key or str() leaves
// no file, directory or partial line behind.
RowText text_of(const py::dict &row) {
    RowText text;
    const char *separator = "";
    for (const auto &item : row) {
        text.header += separator + name_of(item.first);
        const py::object value = row[item.first];
        // Through a handle, pybind11 calls Python's str(), also on a str subclass.
        text.data += separator + static_cast<std::string>(py::str(py::handle(value)));
        separator = ",";
    }
    text.header += '\n';
    text.data += '\n';
    return text;
}

// An open file descriptor, closed when the scope ends unless closed before.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    int get() const { return fd_; }

    // Closes now; false when the close reports a failure (a write it could not complete).
    bool close() {
        const int fd = std::exchange(fd_, -1);
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

bool write_all(int fd, const std::string &text) {
    const char *at = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, at, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        at += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

// An exclusive advisory lock on the open file, held until the scope ends. Concurrent writers
// of one file (in other processes too) take turns, so that only the first writes the header and
// no two lines interleave.
void lock_file(int fd, const std::string &path) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            throw std::runtime_error("csv_sink_op: failed to lock file: " + path);
        }
    }
}

void append_row(const std::string &path, const RowText &text) {
    std::error_code ignored;
    fs::create_directories(fs::path(path).parent_path(), ignored);
    check_appendable(path);

    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    // A second descriptor of the same open file outlives the first one's close, so that a
    // failed close can still be undone; it also holds the lock until the call ends.
    FileDescriptor keeper(file.get() < 0 ? -1 : ::dup(file.get()));
    if (keeper.get() < 0) {
        throw std::runtime_error("csv_sink_op: failed to open file: " + path);
    }
    lock_file(keeper.get(), path);

    const std::runtime_error write_failed("csv_sink_op: failed to write file: " + path);
    struct stat before {};
    if (::fstat(file.get(), &before) != 0) {
        throw write_failed;
    }
    // The header decision is made under the lock: a file is new when it is empty.
    const std::string lines = before.st_size == 0 ? text.header + text.data : text.data;
    // A failed write or close may have left part of a line; the file is cut back to its size
    // before the call, so that the next append does not continue a torn line.
    if (!write_all(file.get(), lines) || !file.close()) {
        (void)::ftruncate(keeper.get(), before.st_size);
        throw write_failed;
    }
}

void csv_sink_op(pipeline::Data &data) {
    py::dict payload = frame::payload_of(data);
    const Handle handle = handle_of(payload);
    const std::string &uri = handle.uri;
    // Made first, so that a handle that is not UTF-8 fails the call before anything is written.
    const py::str status("handled via " + uri);
    if (uri.compare(0, csv_scheme.size(), csv_scheme) == 0) {
        const std::string path = uri.substr(csv_scheme.size());
        frame::refuse_embedded_nul(path, handle.key);
        const py::dict row = row_of(payload);
        if (!row.empty()) {
            append_row(path, text_of(row));
        }
    }
    payload["status"] = status;
}

} // namespace

const frame::OpEntry flowmill::csv_sink_entry{"csv_sink", &csv_sink_op};
