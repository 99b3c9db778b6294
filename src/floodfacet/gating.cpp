// Seed gating from the eigenvalues of the neighbours' scatter about the seed.

#include "floodfacet/gating.hpp"

#include <cmath>

#include "floodfacet/geometry.hpp"

namespace floodfacet {

// The finite check comes before the switch, so a non-finite seed fails even with gating disabled.
bool seed_passes_gating(uint32_t seed, const PointCloud& cloud, const PointKdTree& tree,
                        const GrowParams& params) {
    const Point3f s = cloud.points[seed];
    if (!is_finite_point(s)) return false;
    if (!params.enable_seed_gating) return true;
    ScatterSums sums;
    // Offsets are taken from the seed, not from the neighbours' mean, so a seed standing off its
    // neighbours' plane raises the smallest eigenvalue as well.
    tree.radius_for_each(s, params.epsilon, params.search_radius_approx, [&](uint32_t j, float) {
        const Point3f& q = cloud.points[j];
        sums.add(q.x - s.x, q.y - s.y, q.z - s.z);
    });
    if (sums.count < params.seed_min_neighbors) return false;
    const Eigen::Vector3f l = scatter_eigenvalues(sums);
    const float l0 = std::fmax(l(0), 0.0f);
    const float l1 = std::fmax(l(1), 0.0f);
    const float c = std::fmax(l(2), 1e-8f);
    const float planarity = (l1 - l0) / c;
    // NaN compares false with everything, so without isnan it would get past the minimum. For
    // eigenvalues 1, 9 and 10, planarity is 0.8 and scattering 0.1.
    if (planarity < params.seed_planarity_min || std::isnan(planarity)) return false;
    const float scattering = l0 / c;
    return scattering <= params.seed_scattering_max;
}

}  // namespace floodfacet
