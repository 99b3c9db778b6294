#pragma once
// Point normals of a whole cloud on the pool's threads.
//
// Input:  the pool, the cloud's points numbered by the grid's slots (the grid's point indices
//         are its slots), the grid and the radius value epsilon.
// Output: one normal per point: estimate_point_normal of each finite point (exact search,
//         radius value epsilon), (0,0,1) for the others. Each normal depends only on the cloud,
//         so the split of the work among threads changes nothing.

#include <vector>

#include "common/neighbor_grid.hpp"
#include "common/point_cloud.hpp"
#include "floodfacet/pool.hpp"

namespace floodfacet {

std::vector<Point3f> estimate_normals(WorkPool& pool, const std::vector<Point3f>& points,
                                      const NeighborGrid& grid, float epsilon);

}  // namespace floodfacet
