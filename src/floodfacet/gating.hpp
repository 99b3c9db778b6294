#pragma once
// Seed gating: is a seed's neighbourhood populated and flat enough to grow from?
//
// Input:  seed index, cloud, a search over the cloud (GridSearch, or TreeSearch with the
//         approximation search_radius_approx), GrowParams (enable_seed_gating, epsilon,
//         seed_min_neighbors, seed_planarity_min, seed_scattering_max).
// Output: true when the seed may be grown from. Non-finite seeds never pass.

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"
#include "floodfacet/geometry.hpp"
#include "floodfacet/params.hpp"

namespace floodfacet {

// Eigenvalue test of the neighbours' scatter about the seed: planarity (l1 - l0) / l2 at least
// seed_planarity_min and scattering l0 / l2 at most seed_scattering_max (l0, l1 floored at 0,
// l2 at 1e-8).
template <class Search>
bool seed_passes_gating(uint32_t seed, const PointCloud& cloud, Search& search,
                        const GrowParams& params) {
    const Point3f s = cloud.points[seed];
    if (!is_finite_point(s)) return false;
    if (!params.enable_seed_gating) return true;
    const ScatterSums sums = search.scatter(s, params.epsilon);
    if (sums.count < params.seed_min_neighbors) return false;
    const Eigen::Vector3f l = scatter_eigenvalues(sums);
    const float l0 = std::fmax(l(0), 0.0f);
    const float l1 = std::fmax(l(1), 0.0f);
    const float c = std::fmax(l(2), 1e-8f);
    const float planarity = (l1 - l0) / c;
    if (planarity < params.seed_planarity_min || std::isnan(planarity)) return false;
    const float scattering = l0 / c;
    return scattering <= params.seed_scattering_max;
}

}  // namespace floodfacet
