#pragma once
// Merging of adjacent coplanar regions of a label field.
//
// Input:  a PointCloud (points only), one int64 label per point (negative = no region), the
//         clamped MergeParams and an optional progress object.
// Output: MergeResult: compact int32 labels 0..K-1 in order of first occurrence (-1 for
//         negative input labels), in which touching compatible planar regions share one label,
//         and the run's counters. A cancelled run has no output labels: its caller returns the
//         input labels unchanged.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"
#include "common/union_find.hpp"
#include "patchweld/geometry.hpp"
#include "patchweld/progress.hpp"

namespace patchweld {

struct MergeParams {
    float neighbor_radius = 0.05f;
    int32_t min_contact_points = 5;
    float planarity_threshold = 0.6f;
    float normal_angle_deg = 10.0f;
    float plane_distance_threshold = 0.03f;
    int32_t min_region_size = 20;
};

struct MergeResult {
    std::vector<int32_t> labels;  // empty when cancelled
    int32_t num_points = 0;
    int32_t num_input_regions = 0;
    int32_t num_planar_regions = 0;
    int32_t num_adjacency_pairs = 0;
    int32_t num_merge_candidates = 0;
    int32_t num_output_regions = 0;
    double elapsed_seconds = 0.0;
    bool cancelled = false;
};

// Disjoint sets over region indices 0..k-1.
using RegionSets = UnionFind<int32_t>;

// Size and planarity test of the planar-region count.
bool region_is_planar(const RegionGeometry& g, const MergeParams& params);

// The merge test of two touching regions: validity, size, planarity, normal angle and the
// distance of each centroid from the other region's plane.
bool regions_compatible(const RegionGeometry& a, const RegionGeometry& b,
                        const MergeParams& params);

// Output labels: -1 where region_of is -1, else the compact id of the region's set, ids given
// in order of first occurrence.
int32_t relabel_compact(const std::vector<int32_t>& region_of, RegionSets& sets,
                        std::vector<int32_t>& out);

// labels: one per point.
MergeResult merge_planar_regions_core(const PointCloud& cloud, const std::vector<int64_t>& labels,
                                      const MergeParams& params,
                                      PatchweldProgressState* progress);

}  // namespace patchweld
