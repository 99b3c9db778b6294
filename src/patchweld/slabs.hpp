#pragma once
// Slabs of a cloud along one axis, so that a neighbour grid can be built over one part at a
// time and its build needs memory for that part only.
//
// Input:  the points, the region index of each (-1 for none; only finite points of a region
//         take part) and the reach of the searches.
// Output: Slabs: an axis and ascending bounds, chosen from a sample so that the slabs hold
//         similar numbers of points, consecutive bounds at least 2 reaches apart (none for a
//         small cloud). Two points within reach of each other lie in one slab or in
//         neighbouring ones. SlabMembers: per slab, the points its grid indexes. gather_slab:
//         a copy of them in a coarse spatial order, whatever the order of the cloud.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"

namespace patchweld {

struct Slabs {
    int axis = 0;
    std::vector<float> bounds;  // the slab of coordinate v is the number of bounds <= v

    size_t count() const { return bounds.size() + 1; }
};

Slabs choose_slabs(const std::vector<Point3f>& points, const std::vector<int32_t>& region_of,
                   double reach);

// Point indices grouped by slab, ascending within a group: per slab, the points its grid
// indexes, its own and those of the slab before within reach of it (flagged kBelow).
struct SlabMembers {
    static constexpr uint32_t kBelow = 0x80000000u;
    std::vector<uint32_t> entries;
    std::vector<size_t> start;  // per slab, its first entry; slabs + 1 values
};

SlabMembers slab_members(const std::vector<Point3f>& points,
                         const std::vector<int32_t>& region_of, const Slabs& slabs, double reach);

// A copy of a slab's points in buckets of 2 x 2 x 2 reaches (bucket coordinates taken modulo 32
// per axis), each bucket's points in cloud order. code: the point's region, or ~region for a
// point of the slab before.
struct SlabPoints {
    std::vector<Point3f> points;
    std::vector<int32_t> codes;
    size_t buckets = 0;  // the buckets that hold points
};

SlabPoints gather_slab(const std::vector<Point3f>& points, const std::vector<int32_t>& region_of,
                       const SlabMembers& members, size_t slab, double reach);

}  // namespace patchweld
