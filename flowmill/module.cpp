// The _flowmill module: signal-processing ops for brenlow.
#include "flowmill/ops.hpp"

PYBIND11_MODULE(_flowmill, module) {
    frame::register_ops(module, "C++ pipeline_backend ops for brenlow (register_cpp_op via capsule)",
                        {flowmill::fifo_window_buffer_entry, flowmill::average_entry,
                         flowmill::csv_sink_entry});
}
