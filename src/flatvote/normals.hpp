#pragma once
// Point normals from radius neighbourhoods, in an estimation that a cancel check may interrupt
// and a later call resume.
//
// Input:  a cloud with its points, a radius value compared with squared distances (the
//         neighbours of a point are the finite points strictly below it), and a cancel check.
// Output: cloud.normals, one per point: the unit eigenvector of the smallest eigenvalue of the
//         scatter of the neighbours about the point itself, or (0,0,1) when fewer than 3
//         neighbours exist or the solver fails. Points are estimated in grid slot order; the
//         normals do not depend on where an estimation was interrupted and resumed.

#include <cstddef>
#include <functional>

#include "common/neighbor_grid.hpp"
#include "common/point_cloud.hpp"

namespace flatvote {

struct NormalEstimate {
    NeighborGrid grid;       // over the finite points
    float radius_value = 0;
    size_t next_slot = 0;    // the points of the slots before it have their normals

    bool complete() const { return next_slot >= grid.size(); }
};

// Sets every normal to (0,0,1) and indexes the points; nothing is estimated yet.
NormalEstimate start_point_normals(PointCloud& cloud, float radius_value);

// Estimates the normals from est.next_slot on. Returns false, with est.next_slot where to go on,
// when keep_going (consulted after a bounded amount of work) asked to stop.
bool continue_point_normals(PointCloud& cloud, NormalEstimate& est,
                            const std::function<bool()>& keep_going);

}  // namespace flatvote
