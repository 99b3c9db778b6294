#pragma once
// Point normals from radius neighbourhoods.
//
// Input:  a cloud with its points, a radius value compared with squared distances (the
//         neighbours of a point are the finite points strictly below it), and a cancel check.
// Output: cloud.normals, one per point: the unit eigenvector of the smallest eigenvalue of the
//         scatter of the neighbours about the point itself, or (0,0,1) when fewer than 3
//         neighbours exist or the solver fails. Returns false when the check asked to stop
//         (the normals are then incomplete).

#include <functional>

#include "common/point_cloud.hpp"

namespace flatvote {

bool estimate_point_normals(PointCloud& cloud, float radius_value,
                            const std::function<bool()>& keep_going);

}  // namespace flatvote
