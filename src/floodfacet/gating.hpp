#pragma once
// Seed gating: is a seed's neighbourhood populated and flat enough to grow from?
//
// Input:  seed index, cloud, KD-tree over the cloud, GrowParams (enable_seed_gating, epsilon,
//         search_radius_approx, seed_min_neighbors, seed_planarity_min, seed_scattering_max).
// Output: true when the seed may be grown from. Non-finite seeds never pass.

#include <cstdint>
#include <vector>

#include "common/kdtree.hpp"
#include "common/point_cloud.hpp"
#include "floodfacet/params.hpp"

namespace floodfacet {

bool seed_passes_gating(uint32_t seed, const PointCloud& cloud, const PointKdTree& tree,
                        const GrowParams& params);

// Older form with a scratch buffer, no longer needed (kept until all callers move).
inline bool seed_passes_gating(uint32_t seed, const PointCloud& cloud, const PointKdTree& tree,
                               const GrowParams& params, std::vector<Point3f>&) {
    return seed_passes_gating(seed, cloud, tree, params);
}

}  // namespace floodfacet
