#pragma once
// Parameter records of floodfacet, as the computations use them (read and clamped by
// params_read.hpp), and the normal mode.

#include <cstdint>
#include <string>

#include "common/point_cloud.hpp"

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

// "compute" gives true; "use_provided" and "use_existing" give false; anything else throws
// "normal_mode must be 'compute' or 'use_provided'".
bool parse_normal_mode(const std::string& normal_mode);

// Throws unless the cloud has fewer points than 32-bit point indices can address.
void require_indexable_cloud(const PointCloud& cloud);

}  // namespace floodfacet
