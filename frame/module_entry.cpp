/*
 * Fetches the host's registration function out of its capsule, then calls it for each op in list
 * order, so a failed lookup registers nothing.
 */
#include "frame/module_entry.hpp"

#include <stdexcept>

namespace py = pybind11;

namespace frame {

void register_ops(py::module_ &module, const char *doc, std::initializer_list<OpEntry> ops) {
    module.doc() = doc;

    auto register_op = [] {
        py::module_ host = py::module_::import("pipeline_backend");
        py::object capsule = host.attr(pipeline::register_capsule_attribute);
        void *pointer = PyCapsule_GetPointer(capsule.ptr(), pipeline::register_capsule_name);
        if (pointer == nullptr) {
            // A null pointer comes with a pending Python error, which must be cleared before the
            // C++ exception replaces it.
            PyErr_Clear();
            throw std::runtime_error("Failed to obtain register_op_c_api from pipeline_backend capsule");
        }
        return reinterpret_cast<pipeline::RegisterOpFunction>(pointer);
    }(); // the references to the host and its capsule end here

    for (const OpEntry &op : ops) {
        register_op(op.name, op.function);
    }
}

} // namespace frame
