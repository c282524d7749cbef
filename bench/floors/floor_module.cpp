// _bench_floor: the floors of the in-process ops, as small pybind11 functions that do only
// what such an op cannot avoid, with the same pybind11 conversions the ops use; and a
// do-nothing op, registered with the host, to measure what the host itself adds to a call.
#include <algorithm>
#include <cstddef>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "frame/module_entry.hpp"

namespace py = pybind11;

namespace {

// Floor of "average": the same list converted to a sample vector and added up in order.
double sum_list(const py::handle &samples) {
    const std::vector<double> values = samples.cast<std::vector<double>>();
    double sum = 0.0;
    for (const double x : values) {
        sum += x;
    }
    return sum;
}

std::vector<double> g_window;

// Floor of "fifo_window_buffer": the new samples converted in, one window kept (append, block
// move of the newest `size`), a copy of it out as a new list of floats.
py::list slide_window(const py::handle &samples, std::size_t size) {
    const std::vector<double> chunk = samples.cast<std::vector<double>>();
    g_window.insert(g_window.end(), chunk.begin(), chunk.end());
    if (g_window.size() > size) {
        const auto excess = static_cast<std::ptrdiff_t>(g_window.size() - size);
        std::move(g_window.begin() + excess, g_window.end(), g_window.begin());
        g_window.resize(size);
    }
    const std::vector<double> copy = g_window;
    return py::cast(copy);
}

void do_nothing_op(pipeline::Data &) {}

} // namespace

PYBIND11_MODULE(_bench_floor, module) {
    frame::register_ops(module, "Floors for make bench, and the do-nothing op \"bench_nothing\"",
                        {{"bench_nothing", &do_nothing_op}});
    module.def("sum_list", &sum_list);
    module.def("slide_window", &slide_window);
    module.def("reset_window", [] { g_window.clear(); });
    module.def("call_nothing_directly", [](py::dict payload) {
        pipeline::Data data{payload};
        do_nothing_op(data);
        return payload;
    });
}
