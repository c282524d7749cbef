// Op "average": the mean and standard error of the payload's samples, written at the top level
// and as the dictionary "stats".
#include <string>
#include <vector>

#include "flowmill/ops.hpp"
#include "frame/payload.hpp"
#include "signal_core/average.hpp"

namespace py = pybind11;

namespace {

// "window", else "values"; "data" only when those gave no samples. A present but empty
// "window" hides "values".
std::vector<double> samples_of(const py::dict &payload) {
    std::vector<double> samples = frame::values_from_payload(payload, {"window", "values"});
    if (samples.empty() && payload.contains("data")) {
        samples = frame::to_double_list(payload["data"]);
    }
    return samples;
}

// "averageMethod", else "mode", else "arithmetic"; a present key is used whatever its value.
std::string method_of(const py::dict &payload) {
    if (payload.contains("averageMethod")) {
        return payload["averageMethod"].cast<std::string>();
    }
    return frame::get_str_or(payload, "mode", "arithmetic");
}

void average_op(pipeline::Data &data) {
    py::dict payload = frame::payload_of(data);
    const std::vector<double> samples = samples_of(payload);
    const std::string method = method_of(payload);
    const auto [mean, se] = brenlow::average(samples, method, nullptr);

    py::dict stats;
    stats["mean"] = py::float_(mean);
    stats["se"] = py::float_(se);
    stats["standardError"] = py::float_(se);

    payload["stats"] = stats;
    payload["mean"] = py::float_(mean);
    payload["se"] = py::float_(se);
    payload["standardError"] = py::float_(se);
}

} // namespace

const frame::OpEntry flowmill::average_entry{"average", &average_op};
