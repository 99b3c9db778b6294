#pragma once
// Input arrays: the (N,3) shape check and the copy of rows into a PointCloud.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/point_cloud.hpp"

namespace py = pybind11;

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Throws "<name> must be a (N,3) float array" unless the array is two-dimensional with 3 columns.
inline void require_nx3_array(int64_t ndim, const std::vector<py::ssize_t>& shape,
                              const char* name) {
    if (ndim != 2 || shape.size() < 2 || shape[1] != 3)
        throw std::runtime_error(std::string(name) + " must be a (N,3) float array");
}

// Converts any array-like to a C-contiguous float32 array; NumPy's own error propagates.
inline FloatArray as_float32_array(const py::handle& obj) {
    return FloatArray(py::reinterpret_borrow<py::object>(obj));
}

// Copies the rows of an (N,3) float32 array into target (checked under the given name).
inline void copy_rows(const FloatArray& array, std::vector<Point3f>& target, const char* name) {
    py::buffer_info info = array.request();
    require_nx3_array(info.ndim, info.shape, name);
    const size_t n = static_cast<size_t>(info.shape[0]);
    target.resize(n);
    if (n) std::memcpy(target.data(), info.ptr, n * sizeof(Point3f));
}

inline void fill_cloud_points(const FloatArray& coords, PointCloud& cloud) {
    copy_rows(coords, cloud.points, "coords");
}

inline void fill_cloud_normals(const FloatArray& normals, PointCloud& cloud) {
    copy_rows(normals, cloud.normals, "normals");
}
