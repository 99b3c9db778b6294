#pragma once
// Parameter records of floodfacet and their readers.
//
// Input:  the call's `params`, `chunking` and `merge` dictionaries and the `normal_mode` text.
// Output: GrowParams, ChunkingOptions, MergeOptions, ReassignFlags (clamped after reading) and
//         the normal mode. A value of the wrong type raises the binding's cast error when its key
//         is read; keys are read in a fixed order, so the first bad key in that order raises.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "common/point_cloud.hpp"

namespace py = pybind11;

namespace floodfacet {

struct GrowParams {
    float epsilon = 0.03f;  // radius value of the searches (compared with squared distances)
    float refit_multiplier = 2.0f;
    float epsilon_multiplier = 3.0f;
    float epsilon_multiplier_average = 1.5f;
    float search_radius_approx = 0.0f;
    uint64_t tau = 80;
    uint64_t first_refit = 4;
    float alpha = 27.0f * 3.1415927f / 180.0f;  // radians, from "alpha_deg"
    float confidence = 0.99f;                   // read, unused
    float max_dist_from_cent = 50.0f;
    bool oriented_normals = false;
    bool verbose = false;
    bool perform_cca = true;
    bool enable_seed_gating = true;
    uint64_t seed_min_neighbors = 10;
    float seed_planarity_min = 0.2f;
    float seed_scattering_max = 0.35f;
    uint64_t failrate_window = 64;
    float failrate_threshold = 0.9f;
};

struct ChunkingOptions {
    bool enabled = true;
    std::string mode = "auto";
    uint64_t target_points_per_chunk = 250000;
    uint64_t chunk_x = 1;
    uint64_t chunk_y = 1;
    uint64_t chunk_z = 1;
    float overlap_factor = 3.0f;

    // True when `mode` is exactly "explicit": the grid is chunk_x x chunk_y x chunk_z.
    bool explicit_grid() const { return mode == "explicit"; }
};

struct MergeOptions {
    bool enabled = true;
    float angle_deg = 5.0f;
    float distance_factor = 3.0f;  // consumers use max(value, 0), NaN as 0
};

struct ReassignFlags {
    bool local = true;   // "local_reassign_enabled"
    bool global = true;  // "global_reassign_enabled", else "refine_unassigned"
};

// Everything segment_planar_regions reads from its three dictionaries.
struct SegmentationParams {
    GrowParams grow;
    ChunkingOptions chunking;
    MergeOptions merge;
    ReassignFlags reassign;
};

// The 19 growth keys of `params`, in their fixed order, then the clamps.
GrowParams parse_grow_params(const py::dict& params);
ChunkingOptions read_chunking_options(const py::dict& chunking);
MergeOptions read_merge_options(const py::dict& merge);
ReassignFlags read_reassign_flags(const py::dict& params);

// The reading order of segment_planar_regions: grow params, chunking, merge, reassign flags.
SegmentationParams read_segmentation_params(const py::dict& params, const py::dict& chunking,
                                            const py::dict& merge);

// "compute" gives true; "use_provided" and "use_existing" give false; anything else throws
// "normal_mode must be 'compute' or 'use_provided'".
bool parse_normal_mode(const std::string& normal_mode);

// Provided-normals input: throws for None, converts (NumPy's error propagates), checks the
// shape and the row count against cloud.points, then copies the rows into cloud.normals.
void fill_provided_normals(const py::object& normals, PointCloud& cloud);

// Throws unless the cloud has fewer points than 32-bit point indices can address.
void require_indexable_cloud(const PointCloud& cloud);

}  // namespace floodfacet
