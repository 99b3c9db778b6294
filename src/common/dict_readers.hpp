#pragma once
// Typed reads of one key of a parameter dictionary: the default when the dictionary is
// absent or lacks the key, the binding layer's cast error when the value has the wrong type.
// Nothing is clamped here.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace py = pybind11;

template <class T>
T dict_get_value(const py::dict* d, const char* key, T def) {
    if (d == nullptr || !d->ptr()) return def;
    if (!d->contains(py::str(key))) return def;
    py::object value = (*d)[py::str(key)];  // generic item lookup
    return value.cast<T>();
}

inline bool dict_get_bool(const py::dict* d, const char* key, bool def) {
    return dict_get_value<bool>(d, key, def);
}

inline uint64_t dict_get_size(const py::dict* d, const char* key, uint64_t def) {
    return dict_get_value<uint64_t>(d, key, def);
}

inline float dict_get_float(const py::dict* d, const char* key, float def) {
    return dict_get_value<float>(d, key, def);
}

inline int32_t dict_get_int(const py::dict* d, const char* key, int32_t def) {
    return dict_get_value<int32_t>(d, key, def);
}
