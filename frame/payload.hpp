// Reading typed values out of a payload dictionary.
//
// A key is tested for presence before its value is read; an absent key takes the caller's
// fallback, a present key is used whatever its value. Conversions are pybind11's, with
// implicit conversion allowed; a refused conversion throws pybind11::cast_error.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h> // sample vectors convert to and from Python sequences

#include "host/pipeline.hpp"

namespace frame {

// The payload of an op call. Raises Python's TypeError (as pybind11::error_already_set)
// when the host handed over something that is not a dict, before anything reads it.
pybind11::dict payload_of(pipeline::Data &data);

// The key's value as a string (str as UTF-8, bytes-like byte for byte), or the fallback when
// the key is absent. None and other types throw pybind11::cast_error.
std::string get_str_or(pybind11::dict payload, const char *key, const std::string &fallback);

inline std::string str_or_default(const pybind11::dict &payload, const char *key,
                                  const std::string &fallback) {
    return get_str_or(payload, key, fallback);
}

// Raises Python's ValueError "embedded null character in <key>" (as pybind11::error_already_set)
// when the text holds a NUL. For texts that end up as NUL-terminated strings in a C interface
// (paths, endpoints, node ids, SQL), which would otherwise silently stop at the NUL.
void refuse_embedded_nul(const std::string &text, const char *key);

// A value as samples by pybind11's sequence conversion (any sequence but str and bytes, a
// set, a generator, ... of numbers), without trusting the sequence's __len__: a length that
// lies can neither reserve memory that is never used nor make the conversion throw. Throws
// pybind11::cast_error when refused; Python errors raised while iterating pass through.
std::vector<double> cast_samples(const pybind11::handle &value);

// One payload value as samples: None gives none, a sequence or iterable of numbers gives its
// elements, a single number gives one sample, anything else gives none. Never throws a
// conversion error; Python errors raised while iterating pass through.
std::vector<double> to_double_list(const pybind11::handle &value);

// The samples under the first of the keys that the payload holds (even when they are none),
// or no samples when it holds none of them.
std::vector<double> values_from_payload(pybind11::dict payload, std::initializer_list<const char *> keys);

} // namespace frame
