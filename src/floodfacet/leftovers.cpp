// Leftover reassignment: component step, refit, single points, new labels.

#include "floodfacet/leftovers.hpp"

#include <algorithm>

namespace floodfacet {
namespace {

// Drops the points that have joined a region.
template <class Map>
void drop_mapped(std::vector<uint32_t>& points, const Map& map) {
    points.erase(std::remove_if(points.begin(), points.end(),
                                [&](uint32_t p) { return map.region_of(p) != kNoRegion; }),
                 points.end());
}

// Gives each component of `points` the next label, counting up from one above the largest.
void label_components(const PointCloud& cloud, const std::vector<uint32_t>& points, float d,
                      std::vector<int32_t>& labels) {
    int32_t next = 0;
    for (int32_t l : labels) next = std::max(next, l + 1);
    for (const auto& component : split_connected_components(cloud, points, d)) {
        if (component.empty()) continue;
        for (uint32_t p : component) labels[p] = next;
        ++next;
    }
}

}  // namespace

template <class Map, class Search>
void reassign_leftovers(const PointCloud& cloud, Search& search, Map& map,
                        std::vector<uint32_t>& unassigned, std::vector<PlanarRegion>& regions,
                        const GrowParams& params, std::vector<int32_t>* labels,
                        bool new_components) {
    if (unassigned.empty()) return;
    const float eps = params.epsilon;
    if (regions.empty()) {
        if (labels && new_components) label_components(cloud, unassigned, eps, *labels);
        return;
    }
    const float bound = eps * params.epsilon_multiplier;
    const auto join = [&](uint32_t p, uint32_t r) {
        map.assign(p, r);
        regions[r].members.push_back(p);
    };

    // Components: each point joins the nearest plane among the component's candidate regions.
    std::vector<char> touched(regions.size(), 0);
    std::vector<uint32_t> candidates;
    for (const auto& component : split_connected_components(cloud, unassigned, eps)) {
        if (component.empty()) continue;
        neighbour_regions(component, cloud, search, params, map, candidates);
        if (candidates.empty()) continue;
        for (uint32_t p : component) {
            const Point3f& pp = cloud.points[p];
            uint32_t best = candidates[0];
            float best_dist = plane_distance(regions[best], pp);
            for (size_t k = 1; k < candidates.size(); ++k) {
                const float d = plane_distance(regions[candidates[k]], pp);
                if (d < best_dist) best = candidates[k], best_dist = d;
            }
            if (best_dist <= bound) {
                join(p, best);
                touched[best] = 1;
            }
        }
    }
    drop_mapped(unassigned, map);

    for (size_t r = 0; r < regions.size(); ++r)
        if (touched[r]) refit_region_plane(regions[r], cloud.points);

    // Single points against their nearest mapped neighbours; no refit.
    const float e1 = std::max(eps, 1e-8f);
    const float e2 = std::max(bound, 1e-8f);
    for (uint32_t p : unassigned) {
        const ScoredRegion best =
            best_neighbour_region(p, cloud, search, params, map, regions, e1, e2);
        if (best.region != kNoRegion && best.dist <= bound) join(p, best.region);
    }
    drop_mapped(unassigned, map);

    if (labels && new_components && !unassigned.empty())
        label_components(cloud, unassigned, eps, *labels);
}

template void reassign_leftovers<ChunkRegionMap, TreeSearch>(
    const PointCloud&, TreeSearch&, ChunkRegionMap&, std::vector<uint32_t>&,
    std::vector<PlanarRegion>&, const GrowParams&, std::vector<int32_t>*, bool);
template void reassign_leftovers<ChunkRegionMap, GridSearch>(
    const PointCloud&, GridSearch&, ChunkRegionMap&, std::vector<uint32_t>&,
    std::vector<PlanarRegion>&, const GrowParams&, std::vector<int32_t>*, bool);
template void reassign_leftovers<LabelMap, TreeSearch>(
    const PointCloud&, TreeSearch&, LabelMap&, std::vector<uint32_t>&,
    std::vector<PlanarRegion>&, const GrowParams&, std::vector<int32_t>*, bool);
template void reassign_leftovers<LabelMap, GridSearch>(
    const PointCloud&, GridSearch&, LabelMap&, std::vector<uint32_t>&,
    std::vector<PlanarRegion>&, const GrowParams&, std::vector<int32_t>*, bool);

}  // namespace floodfacet
