#pragma once
// The native side of floodfacet's Python calls: each turns the converted Python arguments into
// native records, runs the computation (without the interpreter lock where it may) and builds
// the Python result. Everything Python-specific of the module is here and in module.cpp.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/arrays.hpp"
#include "floodfacet/grower.hpp"
#include "floodfacet/progress.hpp"

namespace py = pybind11;

namespace floodfacet {

// segment_planar_regions -> (int32 labels, info dict).
py::tuple segment_planar_regions_impl(const FloatArray& coords, const py::object& normals,
                                      const std::string& normal_mode, const py::dict& params,
                                      const py::dict& chunking, const py::dict& merge,
                                      ProgressState* progress);

// SeededGrower(coords, normals, normal_mode, params).
std::unique_ptr<SeededGrowerSession> make_seeded_grower_session(const FloatArray& coords,
                                                                const py::object& normals,
                                                                const std::string& normal_mode,
                                                                const py::dict& params);

// grow(seed_index) -> (int32 indices, {"seed_index", "num_points", "accepted"}).
py::tuple grow_from_seed(const SeededGrowerSession& session, uint64_t seed_index);

// estimate_parameters -> (radius value, tau, angle in degrees, info dict).
py::tuple estimate_parameters_impl(const FloatArray& coords, uint64_t sample_size, uint32_t seed);

}  // namespace floodfacet
