#pragma once
// segment_planar_regions: the whole-cloud segmentation call.
//
// Input:  coords (N,3), normals (only with provided normals), normal_mode, the params,
//         chunking and merge dictionaries, an optional progress object.
// Output: (int32 labels of length N, -1 for points in no region; info dict with "num_points",
//         "num_chunks", "num_regions_pre_merge", "num_regions_post_merge", "num_unassigned",
//         "elapsed_seconds", "cancelled"), and the Stage 1-6 console lines.

#include <pybind11/pybind11.h>

#include <string>

#include "common/arrays.hpp"
#include "floodfacet/progress.hpp"

namespace py = pybind11;

namespace floodfacet {

py::tuple segment_planar_regions_impl(const FloatArray& coords, const py::object& normals,
                                      const std::string& normal_mode, const py::dict& params,
                                      const py::dict& chunking, const py::dict& merge,
                                      ProgressState* progress);

}  // namespace floodfacet
