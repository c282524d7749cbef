// Test-only module: exposes the frame's payload helpers to the Python tests as they are.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "frame/payload.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_frame_probe, module) {
    // The helpers return std::string; hand the bytes back untouched so tests see them exactly.
    module.def("get_str_or", [](py::dict payload, const char *key, const std::string &fallback) {
        return py::bytes(frame::get_str_or(payload, key, fallback));
    });
    module.def("str_or_default", [](py::dict payload, const char *key, const std::string &fallback) {
        return py::bytes(frame::str_or_default(payload, key, fallback));
    });
    module.def("to_double_list", [](py::handle value) { return frame::to_double_list(value); });
    module.def("values_from_payload", [](py::dict payload, const std::vector<std::string> &keys) {
        // The helper takes a fixed list of keys, as the ops pass them.
        if (keys.size() != 3) {
            throw std::invalid_argument("pass exactly three candidate keys");
        }
        return frame::values_from_payload(payload, {keys[0].c_str(), keys[1].c_str(), keys[2].c_str()});
    });
}
