#pragma once
// Parameter estimation: a radius value (the form of "epsilon"), a minimum region size and an
// angle in degrees, from a seeded random sample of the points.
//
// Input:  coords (N,3), sample size, 32-bit seed.
// Output: (radius, tau, angle_deg, info); the same input and seed give the same result.

#include <pybind11/pybind11.h>

#include <cstdint>

#include "common/arrays.hpp"

namespace py = pybind11;

namespace floodfacet {

py::tuple estimate_parameters_impl(const FloatArray& coords, uint64_t sample_size, uint32_t seed);

}  // namespace floodfacet
