#pragma once
// Cross-chunk reconciliation: regions of different chunks that share a point and whose planes
// agree in normal direction and mutual offset end in one group; groups are renumbered, points
// relabelled and every group rebuilt from its labelled points with a fresh plane fit.
//
// Input:  the pre-merge regions (centroid and normal read), the claims (which pre-merge regions
//         hold each point), the labels (pre-merge ids of owned points, -1 elsewhere),
//         MergeOptions, the clamped epsilon and the cloud points.
// Output: the merged regions indexed by group id, the labels rewritten to group ids, and the
//         Stage 4 console line. The merged regions are refit on the pool's threads.

#include <cstdint>
#include <utility>
#include <vector>

#include "common/point_cloud.hpp"
#include "floodfacet/geometry.hpp"
#include "floodfacet/params.hpp"
#include "floodfacet/pool.hpp"

namespace floodfacet {

// The pre-merge regions that hold each point: the first claim per point in a dense array and
// any further claims as (point, region) pairs.
struct ClaimTable {
    std::vector<uint32_t> first;                         // kNoRegion when unclaimed
    std::vector<std::pair<uint32_t, uint32_t>> further;  // (point, region)

    explicit ClaimTable(size_t points);
    void add(uint32_t point, uint32_t region);
};

std::vector<PlanarRegion> reconcile_regions(const std::vector<PlanarRegion>& regions,
                                            ClaimTable& claims, std::vector<int32_t>& labels,
                                            const MergeOptions& merge, float epsilon,
                                            const std::vector<Point3f>& points, WorkPool& pool);

}  // namespace floodfacet
