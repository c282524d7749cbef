// Op "fifo_window_buffer": appends the payload's samples to a named FIFO, trims it to the
// window and writes its contents under "window".
#include <cstdint>
#include <string>

#include "flowmill/ops.hpp"
#include "frame/payload.hpp"
#include "signal_core/fifo_store.hpp"

namespace py = pybind11;

namespace {

// "windowSize", else "window_size"; a value that is not a positive 32-bit integer means
// no limit. A refused "windowSize" hides "window_size".
std::uint64_t window_size_of(const py::dict &payload) {
    for (const char *key : {"windowSize", "window_size"}) {
        if (payload.contains(key)) {
            try {
                const int size = payload[key].cast<int>();
                return size > 0 ? static_cast<std::uint64_t>(size) : 0;
            } catch (const py::cast_error &) {
                return 0;
            }
        }
    }
    return 0;
}

void fifo_window_buffer_op(pipeline::Data &data) {
    py::dict payload = frame::payload_of(data);
    const std::vector<double> samples = frame::values_from_payload(payload, {"sampleChunk", "values", "data"});
    const std::uint64_t window = window_size_of(payload);
    const std::string fifo_id = frame::get_str_or(payload, "fifoId", "default");

    const std::vector<double> contents = brenlow::fifo_window_buffer(samples, window, fifo_id);
    payload["window"] = py::cast(contents);
}

} // namespace

const frame::OpEntry flowmill::fifo_window_buffer_entry{"fifo_window_buffer", &fifo_window_buffer_op};
