#pragma once
// Plane geometry of floodfacet: region records, scatter eigen-decomposition, plane refit,
// point normals and grid-connected components.
//
// Input:  cloud points (finite ones only: non-finite points are never indexed, seeded or members),
//         the KD-tree over them, member index lists.
// Output: centroids and unit normals (no sign convention), component lists.
// All functions are free of Python and of shared state and allocate nothing per point.

#include <Eigen/Core>

#include <cstdint>
#include <vector>

#include "common/kdtree.hpp"
#include "common/point_cloud.hpp"

namespace floodfacet {

// A planar region; its id is its position in the array that holds it.
// `members` holds distinct point indices in no particular order (a set kept as a vector);
// whoever adds a point makes sure it is not a member already.
struct PlanarRegion {
    Point3f centroid{0.0f, 0.0f, 0.0f};
    Point3f normal{0.0f, 0.0f, 1.0f};
    std::vector<uint32_t> members;
};

// Running sums of o o^T over offsets o (double precision), for one scatter matrix.
struct ScatterSums {
    double xx = 0.0, xy = 0.0, xz = 0.0, yy = 0.0, yz = 0.0, zz = 0.0;
    size_t count = 0;

    void add(float x, float y, float z) {
        const double dx = x, dy = y, dz = z;
        xx += dx * dx;
        xy += dx * dy;
        xz += dx * dz;
        yy += dy * dy;
        yz += dy * dz;
        zz += dz * dz;
        ++count;
    }
    // The sums rounded once to a single-precision 3x3 matrix (not divided by the count).
    Eigen::Matrix3f matrix() const;
};

struct ScatterEigenResult {
    Eigen::Vector3f values;   // ascending
    Eigen::Matrix3f vectors;  // unit eigenvectors as columns; column 0 is the smallest
    bool converged = false;
};

// Self-adjoint eigen-decomposition of the scatter matrix (iterative solver).
ScatterEigenResult scatter_eigen(const ScatterSums& sums);

// Eigenvalues only, ascending, of the same scatter matrix.
Eigen::Vector3f scatter_eigenvalues(const ScatterSums& sums);

// The eigenvector of the smallest eigenvalue, as the solver leaves it (no sign convention).
Point3f smallest_eigenvector(const ScatterSums& sums);

// Recomputes centroid and normal from the members: empty -> (0,0,0), (0,0,1); a single point
// or coincident points -> that point, (1,0,0).
void refit_region_plane(PlanarRegion& region, const std::vector<Point3f>& points);

// Scatter about p of the points a radius search (value, approximation eps) returns. Search
// structures with a faster way to the same sums overload it.
template <class Index>
ScatterSums neighbour_scatter(const Index& index, const std::vector<Point3f>& points,
                              const Point3f& p, float value, float eps) {
    ScatterSums sums;
    index.radius_for_each(p, value, eps, [&](uint32_t j, float) {
        const Point3f& q = points[j];
        sums.add(q.x - p.x, q.y - p.y, q.z - p.z);
    });
    return sums;
}

// Normal of point i from its neighbours closer than sqrt(epsilon) (radius value epsilon, exact
// search): smallest-eigenvalue eigenvector of their scatter about point i, (0,0,1) for fewer
// than 3 neighbours (point i included) or for a non-finite point. Index is any search structure
// with PointKdTree's radius_for_each over the same points.
template <class Index>
Point3f estimate_point_normal(const std::vector<Point3f>& points, const Index& index, uint32_t i,
                              float epsilon) {
    const Point3f p = points[i];
    if (!is_finite_point(p)) return Point3f{0.0f, 0.0f, 1.0f};
    const ScatterSums sums = neighbour_scatter(index, points, p, epsilon, 0.0f);
    if (sums.count < 3) return Point3f{0.0f, 0.0f, 1.0f};
    return smallest_eigenvector(sums);
}

// Splits the indexed points into components whose cells (edge 1.1547 x d) are linked by chains
// of 26-adjacent occupied cells. The components are disjoint and together hold exactly
// `indices`, which must be distinct, finite points. A zero or non-finite cell edge gives one cell.
std::vector<std::vector<uint32_t>> split_connected_components(
    const PointCloud& cloud, const std::vector<uint32_t>& indices, float d);

}  // namespace floodfacet
