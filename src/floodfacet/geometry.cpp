// Scatter eigen-decomposition and plane refit.

#include "floodfacet/geometry.hpp"

#include <Eigen/Eigenvalues>

#include <cmath>
#include <cstring>
#include <limits>


namespace floodfacet {
// The vectors are handed back even when the solver did not converge; only the converged flag tells
// the two cases apart.
ScatterEigenResult scatter_eigen(const ScatterSums& sums) {
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(sums.matrix(),
                                                          Eigen::ComputeEigenvectors);
    ScatterEigenResult r;
    r.values = solver.eigenvalues();
    r.vectors = solver.eigenvectors();
    r.converged = solver.info() == Eigen::Success;
    return r;
}

Eigen::Vector3f scatter_eigenvalues(const ScatterSums& sums) {
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(sums.matrix(), Eigen::EigenvaluesOnly);
    return solver.eigenvalues();
}

Point3f smallest_eigenvector(const ScatterSums& sums) {
    // Eigen sorts the eigenvalues in ascending order, so column 0 belongs to the smallest: the
    // direction in which the points spread least.
    const Eigen::Matrix3f v = scatter_eigen(sums).vectors;
    return Point3f{v(0, 0), v(1, 0), v(2, 0)};
}

// Two passes over the members: the first finds the mean, the second sums the scatter about it. For
// the corners (0,0,0), (2,0,0), (0,2,0) and (2,2,0) the mean is (1,1,0) and the scatter is
// diagonal 4, 4, 0, so the normal lies along z with either sign. The caller must settle the sign
// where it matters.
void refit_region_plane(PlanarRegion& region, const std::vector<Point3f>& points) {
    const size_t n = region.members.size();
    if (n == 0) {
        region.centroid = Point3f{0.0f, 0.0f, 0.0f};
        region.normal = Point3f{0.0f, 0.0f, 1.0f};
        return;
    }
    float sx = 0.0f, sy = 0.0f, sz = 0.0f;
    for (uint32_t m : region.members) {
        const Point3f& p = points[m];
        sx += p.x;
        sy += p.y;
        sz += p.z;
    }
    const float count = static_cast<float>(n);
    const Point3f mean{sx / count, sy / count, sz / count};
    ScatterSums sums;
    for (uint32_t m : region.members) {
        const Point3f& p = points[m];
        sums.add(p.x - mean.x, p.y - mean.y, p.z - mean.z);
    }
    region.normal = smallest_eigenvector(sums);
    region.centroid = mean;
}

}  // namespace floodfacet
