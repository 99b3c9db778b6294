#pragma once
// Minimum-distance subsampling.
//
// Input:  points, n (x, y, z) float triples, read in place; r, the minimum distance (> 0).
// Output: keep, n bytes: walking the points in order, keep[i] = 1 unless an earlier kept point
//         lies within r of point i (distance at most r), measured on the input coordinates:
//         dy*dy, then + dx*dx and + dz*dz, each addition fused with its product, in single
//         precision against r*r; or, when r*r overflows single precision, (dx*dx + dy*dy) +
//         dz*dz in double precision against r*r in double. A point with a NaN or infinite
//         coordinate is kept and suppresses nothing.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"

std::vector<uint8_t> spatial_subsample_keep(const Point3f* points, size_t n, float r);
