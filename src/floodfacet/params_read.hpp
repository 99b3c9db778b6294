#pragma once
// Readers of floodfacet's parameter dictionaries and of provided normals.
//
// Input:  the call's `params`, `chunking` and `merge` dictionaries; a `normals` object.
// Output: GrowParams, ChunkingOptions, MergeOptions, ReassignFlags (clamped after reading); the
//         normals copied into the cloud. A value of the wrong type raises the binding's cast
//         error when its key is read; keys are read in a fixed order, so the first bad key in
//         that order raises.

#include <pybind11/pybind11.h>

#include "common/point_cloud.hpp"
#include "floodfacet/params.hpp"

namespace py = pybind11;

namespace floodfacet {

// The 19 growth keys of `params`, in their fixed order, then the clamps.
GrowParams parse_grow_params(const py::dict& params);
ChunkingOptions read_chunking_options(const py::dict& chunking);
MergeOptions read_merge_options(const py::dict& merge);
ReassignFlags read_reassign_flags(const py::dict& params);

// The reading order of segment_planar_regions: grow params, chunking, merge, reassign flags.
SegmentationParams read_segmentation_params(const py::dict& params, const py::dict& chunking,
                                            const py::dict& merge);

// Provided-normals input: throws for None, converts (NumPy's error propagates), checks the
// shape and the row count against cloud.points, then copies the rows into cloud.normals.
void fill_provided_normals(const py::object& normals, PointCloud& cloud);

}  // namespace floodfacet
