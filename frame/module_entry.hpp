// Module entry shared by the op modules: hands a module's ops to the host at import.
//
// Each module keeps pybind11's standard entry (PYBIND11_MODULE): it checks the interpreter
// version, defines the module for multi-phase initialisation and runs its body once per
// interpreter. The body calls register_ops:
//
//     PYBIND11_MODULE(_example, m) {
//         frame::register_ops(m, "doc string", {{"op_name", &op_function}});
//     }
#pragma once

#include <initializer_list>

#include <pybind11/pybind11.h>

#include "host/pipeline.hpp"

namespace frame {

struct OpEntry {
    const char *name;
    pipeline::OpFunction function;
};

// Sets the module's doc string, takes the registration function out of the host's capsule
// and registers every op in the given order. Throws std::runtime_error when the capsule does
// not hold the registration function, and pybind11::error_already_set when the host module
// or its capsule attribute cannot be had.
void register_ops(pybind11::module_ &module, const char *doc, std::initializer_list<OpEntry> ops);

} // namespace frame
