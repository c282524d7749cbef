// Reference host for the op modules: a small stand-in for the platform's `pipeline_backend`.
//
// It hands out the registration function through the capsule "_register_op_capsule", keeps
// the registered ops in registration order, and runs them on payload dictionaries with the
// interpreter lock held. A Python error raised inside an op propagates unchanged; any other
// C++ exception becomes pipeline_backend.OpError carrying the exception's C++ type and message.
#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "host/pipeline.hpp"

namespace py = pybind11;

namespace {

struct RegisteredOp {
    std::string name;
    pipeline::OpFunction function;
};

// Every registration, in order; a name registered again shadows the earlier entry when run.
std::vector<RegisteredOp> &registry() {
    static std::vector<RegisteredOp> ops;
    return ops;
}

PyObject *op_error_type = nullptr;

extern "C" void register_op_c_api(const char *name, pipeline::OpFunction op) {
    registry().push_back({name, op});
}

// The bundled open62541 sits in brenlow.libs beside this module, installed or in the build tree.
// Made absolute when the module is imported, so a later change of directory does not matter.
std::string bundled_open62541_path() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&register_op_c_api), &info) == 0 || info.dli_fname == nullptr) {
        throw std::runtime_error("pipeline_backend cannot find its own file");
    }
    return (std::filesystem::absolute(info.dli_fname).parent_path() / BRENLOW_BUNDLED_OPEN62541).string();
}

const RegisteredOp &find_op(const std::string &name) {
    const auto &ops = registry();
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
        if (it->name == name) {
            return *it;
        }
    }
    throw py::key_error("no op named '" + name + "' is registered");
}

std::string readable_type_name(const std::type_info &type) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    std::string name = status == 0 ? demangled.get() : type.name();
    // libstdc++'s ABI tag adds nothing for a reader: std::filesystem::filesystem_error.
    for (auto at = name.find("__cxx11::"); at != std::string::npos; at = name.find("__cxx11::")) {
        name.erase(at, std::strlen("__cxx11::"));
    }
    return name;
}

[[noreturn]] void raise_op_error(const std::string &op, const std::string &cpp_type, const char *message) {
    py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "backslashreplace"));
    py::object error = py::reinterpret_borrow<py::object>(op_error_type)(text);
    error.attr("op") = op;
    error.attr("cpp_type") = cpp_type;
    PyErr_SetObject(op_error_type, error.ptr());
    throw py::error_already_set();
}

void call_op(const RegisteredOp &op, const py::object &payload) {
    // Handed over as the host received it: checking the payload is the op's job.
    pipeline::Data data{py::reinterpret_borrow<py::dict>(payload)};
    try {
        op.function(data);
    } catch (py::error_already_set &) {
        throw;
    } catch (const std::exception &e) {
        raise_op_error(op.name, readable_type_name(typeid(e)), e.what());
    } catch (...) {
        raise_op_error(op.name, "unknown", "unknown C++ exception");
    }
}

} // namespace

PYBIND11_MODULE(pipeline_backend, module) {
    module.doc() = "Reference pipeline host: registry of native ops and a runner for them";

    op_error_type = PyErr_NewExceptionWithDoc(
        "pipeline_backend.OpError",
        "An op failed with a C++ exception. Attributes: op (the op name), cpp_type (the C++ "
        "exception type, e.g. std::runtime_error, pybind11::cast_error); str() is its message.",
        PyExc_RuntimeError, nullptr);
    if (op_error_type == nullptr) {
        throw py::error_already_set();
    }
    module.add_object("OpError", py::handle(op_error_type));

    module.add_object(pipeline::register_capsule_attribute,
                      py::capsule(reinterpret_cast<void *>(&register_op_c_api), pipeline::register_capsule_name));

    module.def(
        "load_open62541",
        [bundled = bundled_open62541_path()](py::object path) {
            // _fieldtap takes the open62541 functions from the process, so the library must be
            // loaded globally before it is imported. The handle is kept for the process's life.
            const std::string file = path.is_none()
                                         ? bundled
                                         : py::module_::import("os").attr("fsencode")(path).cast<std::string>();
            // dlopen would stop at a NUL and load another file than the one named.
            if (file.find('\0') != std::string::npos) {
                PyErr_SetString(PyExc_ValueError, "embedded null character in path");
                throw py::error_already_set();
            }
            if (dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
                PyErr_SetString(PyExc_OSError, dlerror());
                throw py::error_already_set();
            }
        },
        py::arg("path") = py::none(),
        "Loads the open62541 shared library into the process (RTLD_NOW | RTLD_GLOBAL) so that "
        "_fieldtap can be imported; by default the bundled library beside this module. Raises OSError with "
        "the loader's message when it cannot be loaded.");

    module.def(
        "ops",
        [] {
            std::vector<std::string> names;
            for (const auto &op : registry()) {
                names.push_back(op.name);
            }
            return names;
        },
        "Names of the registered ops, in registration order (a name registered twice shows twice).");

    module.def(
        "run_op",
        [](const std::string &name, py::object payload) {
            call_op(find_op(name), payload);
            return payload;
        },
        py::arg("name"), py::arg("payload"), "Runs one op on the payload dict in place and returns the payload.");

    module.def(
        "run_pipeline",
        [](const std::vector<std::string> &steps, py::object payload) {
            // Every name is resolved first, so a misspelt step cannot leave a run half done.
            std::vector<const RegisteredOp *> ops;
            for (const auto &step : steps) {
                ops.push_back(&find_op(step));
            }
            for (const RegisteredOp *op : ops) {
                call_op(*op, payload);
            }
            return payload;
        },
        py::arg("steps"), py::arg("payload"),
        "Runs the named ops one after the other on the same payload dict and returns it.");
}
