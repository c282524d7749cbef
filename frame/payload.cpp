/*
 * Turns payload entries into C++ values. Samples pass from values_from_payload, which picks the
 * key, through to_double_list, which absorbs refused conversions, to cast_samples, which converts
 * them.
 */
#include "frame/payload.hpp"

#include <deque>

namespace py = pybind11;

namespace frame {

py::dict payload_of(pipeline::Data &data) {
    PyObject *payload = data.payload.ptr();
    if (payload == nullptr) {
        PyErr_SetString(PyExc_TypeError, "payload must be a dict, not nothing");
        throw py::error_already_set();
    }
    if (!PyDict_Check(payload)) {
        PyErr_Format(PyExc_TypeError, "payload must be a dict, not %.200s", Py_TYPE(payload)->tp_name);
        throw py::error_already_set();
    }
    // The result is another reference to the same dictionary, so what an op writes into it reaches
    // the host.
    return data.payload;
}

std::string get_str_or(py::dict payload, const char *key, const std::string &fallback) {
    if (!payload.contains(key)) {
        return fallback;
    }
    return payload[key].cast<std::string>();
}

void refuse_embedded_nul(const std::string &text, const char *key) {
    if (text.find('\0') != std::string::npos) {
        PyErr_Format(PyExc_ValueError, "embedded null character in %s", key);
        throw py::error_already_set();
    }
}

std::vector<double> cast_samples(const py::handle &value) {
    // pybind11 reserves a vector's capacity from __len__, which only a plain list or tuple
    // cannot get wrong; anything else fills a deque by iteration alone.
    if (PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr())) {
        return value.cast<std::vector<double>>();
    }
    const auto samples = value.cast<std::deque<double>>();
    return {samples.begin(), samples.end()};
}

std::vector<double> to_double_list(const py::handle &value) {
    if (!value || value.is_none()) {
        return {};
    }
    try {
        return cast_samples(value);
    } catch (const py::cast_error &) {
    }
    // Reached when the value is no sequence of numbers: 2.5 gives one sample, while [1.0, "x"] is
    // refused here too and gives none, not the 1.0 alone.
    try {
        return {value.cast<double>()};
    } catch (const py::cast_error &) {
    }
    return {};
}

std::vector<double> values_from_payload(py::dict payload, std::initializer_list<const char *> keys) {
    for (const char *key : keys) {
        if (payload.contains(key)) {
            // The first key present decides, with no fallback to later ones: with "values" None
            // and "data" [1.0], looked up in that order, the result is empty.
            return to_double_list(payload[key]);
        }
    }
    return {};
}

} // namespace frame
