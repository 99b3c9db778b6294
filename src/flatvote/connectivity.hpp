#pragma once
// The largest connected group of a list of points, two points joined when their squared
// distance is below a radius value.
//
// Input:  the cloud's points, the point indices of the list (distinct, finite points) in list
//         order, the radius value, and a workspace reused from call to call.
// Output: the point indices of the largest group (the first found among equal sizes, groups
//         found from the list in order), in the order a breadth-first search reached them.

#include <cstdint>
#include <vector>

#include "common/neighbor_grid.hpp"
#include "common/point_cloud.hpp"

namespace flatvote {

struct ComponentWorkspace {
    NeighborGrid grid;                    // over the listed points, one cell per reach
    std::vector<uint32_t> slot_of;        // point index -> grid slot
    std::vector<uint32_t> order;          // per cell, its unvisited slots first
    std::vector<uint32_t> where;          // slot -> its index in order
    std::vector<uint32_t> left;           // per cell: number of unvisited slots
    std::vector<NeighborGrid::Run> runs;  // per cell: the runs of cells around it
    std::vector<int8_t> run_count;        // per cell; -1 until computed
    std::vector<uint32_t> queue;          // slots, in the order reached
};

void largest_component(const std::vector<Point3f>& points, const std::vector<uint32_t>& ids,
                       float radius_value, ComponentWorkspace& w, std::vector<uint32_t>& largest);

}  // namespace flatvote
