#pragma once
// Plane geometry of floodfacet: region records, scatter eigen-decomposition, plane refit,
// point normals and grid-connected components.
//
// Input:  cloud points (finite ones only: non-finite points are never indexed, seeded or members),
//         a search over them, member index lists.
// Output: centroids and unit normals (no sign convention), component lists.
// All functions are free of Python and of shared state and allocate nothing per point.

#include <Eigen/Core>

#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"
#include "common/scatter_sums.hpp"

namespace floodfacet {

// A planar region; its id is its position in the array that holds it.
// `members` holds distinct point indices in no particular order (a set kept as a vector);
// whoever adds a point makes sure it is not a member already.
struct PlanarRegion {
    Point3f centroid{0.0f, 0.0f, 0.0f};
    Point3f normal{0.0f, 0.0f, 1.0f};
    std::vector<uint32_t> members;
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

// Normal of point i from its neighbours closer than sqrt(epsilon) (radius value epsilon, exact
// search): smallest-eigenvalue eigenvector of their scatter about point i, (0,0,1) for fewer
// than 3 neighbours (point i included) or for a non-finite point. Search offers
// scatter(q, value) over exactly those neighbours (GridSearch).
template <class Search>
Point3f estimate_point_normal(const std::vector<Point3f>& points, Search& search, uint32_t i,
                              float epsilon) {
    const Point3f p = points[i];
    if (!is_finite_point(p)) return Point3f{0.0f, 0.0f, 1.0f};
    const ScatterSums sums = search.scatter(p, epsilon);
    if (sums.count < 3) return Point3f{0.0f, 0.0f, 1.0f};
    return smallest_eigenvector(sums);
}

// Splits the indexed points into components whose cells (edge 1.1547 x d) are linked by chains
// of 26-adjacent occupied cells. The components are disjoint and together hold exactly
// `indices`, which must be distinct, finite points. A zero or non-finite cell edge gives one cell.
std::vector<std::vector<uint32_t>> split_connected_components(
    const PointCloud& cloud, const std::vector<uint32_t>& indices, float d);

}  // namespace floodfacet
