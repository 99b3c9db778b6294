#pragma once
// Contacts between regions of a label field.
//
// Input:  the cloud's points, the region index of each point (-1 for none), a contact radius
//         and a saturation cap.
// Output: RegionContactMap from each pair of regions with at least one contact (two finite
//         points of the two regions whose squared distance, (dx*dx + dy*dy) + dz*dz in single
//         precision, is below radius * radius) to its contact count: twice the number of its
//         close point pairs. Counts stop at the cap: only their comparison with a threshold no
//         larger than the cap is ever made.
//
// The search runs slab by slab over a spatially ordered copy of the points that take part, on
// one NeighborGrid per slab, so that neither the cloud's order nor its extent matters. Each
// close pair is met once, from the earlier of its two grid slots; cells whose points all
// carry one region, and pairs already at the cap, are passed over.

#include <cstdint>
#include <utility>
#include <vector>

#include "common/point_cloud.hpp"
#include "patchweld/flat_map.hpp"
#include "patchweld/progress.hpp"

namespace patchweld {

using RegionContactMap = U64Map<uint32_t>;

// Key of an unordered region pair: smaller index in the upper 32 bits.
inline uint64_t region_pair_key(int32_t a, int32_t b) {
    if (a > b) std::swap(a, b);
    return (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
}

inline int32_t pair_first(uint64_t key) { return static_cast<int32_t>(key >> 32); }
inline int32_t pair_second(uint64_t key) { return static_cast<int32_t>(key & 0xffffffffu); }

// Fills contacts; returns false when progress asked to cancel (read after each slab's grid is
// built and at every 10000th point walked).
bool count_region_contacts(const PointCloud& cloud, const std::vector<int32_t>& region_of,
                           float radius, uint32_t cap, PatchweldProgressState* progress,
                           RegionContactMap& contacts);

}  // namespace patchweld
