#pragma once
// segment_planes_impl: the native body of flatvote.segment_planes.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "common/arrays.hpp"
#include "flatvote/progress.hpp"

namespace flatvote {

// Validates and copies the input, reads the parameters, estimates or takes the normals, runs the
// plane search without the interpreter lock and returns (labels, info).
py::tuple segment_planes_impl(const FloatArray& coords, const py::object& normals,
                              const std::string& normal_mode, const py::dict& params,
                              ProgressState* progress);

}  // namespace flatvote
