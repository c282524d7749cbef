// The interface between the op modules and the pipeline host (`pipeline_backend`).
#pragma once

#include <pybind11/pybind11.h>

namespace pipeline {

// What the host hands to every op: the payload dictionary of the running pipeline.
// The handle owns one reference; the dictionary itself belongs to the host.
struct Data {
    pybind11::dict payload;
};

// An op reads its parameters from the payload and writes its results back into it.
// It fails only by throwing.
using OpFunction = void (*)(Data &);

// The host's registration function, handed out through the capsule below. Name and
// function must stay valid for the life of the process.
extern "C" {
using RegisterOpFunction = void (*)(const char *name, OpFunction op);
}

// The attribute of `pipeline_backend` holding the registration capsule, and the capsule's name.
inline constexpr const char *register_capsule_attribute = "_register_op_capsule";
inline constexpr const char *register_capsule_name = "pipeline_backend.register_op_v1";

} // namespace pipeline
