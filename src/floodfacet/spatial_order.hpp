#pragma once
// Spatial order of a cloud: a permutation that lists the points along a Z-order (Morton) curve
// over the box of the bulk of the points (far points take the nearest codes), so that points
// near in space are near in memory. Searches over a
// cloud stored in this order touch few cache lines per neighbourhood.
//
// Input:  points (any, non-finite included).
// Output: order[k] = index of the k-th point in Z-order; points with a non-finite coordinate
//         come last, in input order.

#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"

namespace floodfacet {

std::vector<uint32_t> spatial_order(const std::vector<Point3f>& points);

// out[k] = in[order[k]].
template <class T>
std::vector<T> permuted(const std::vector<T>& in, const std::vector<uint32_t>& order) {
    std::vector<T> out(order.size());
    for (size_t k = 0; k < order.size(); ++k) out[k] = in[order[k]];
    return out;
}

}  // namespace floodfacet
