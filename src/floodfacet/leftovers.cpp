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

// Per point of a component, its nearest plane among the candidates, offered in ascending
// region order: the first is taken, a later one only when strictly nearer.
struct PlaneChoice {
    uint32_t region = kNoRegion;
    float dist = 0.0f;

    void offer(uint32_t r, float d) {
        if (region == kNoRegion || d < dist) *this = {r, d};
    }
};

}  // namespace

template <class Map, class Search>
void reassign_leftovers(const PointCloud& cloud, PhaseThreads<Search>& threads, Map& map,
                        std::vector<uint32_t>& unassigned, std::vector<PlanarRegion>& regions,
                        const GrowParams& params, std::vector<int32_t>* labels,
                        bool new_components, PointMarks& joined) {
    if (unassigned.empty()) return;
    const float eps = params.epsilon;
    std::sort(unassigned.begin(), unassigned.end());
    if (regions.empty()) {
        if (labels && new_components) label_components(cloud, unassigned, eps, *labels);
        return;
    }
    const float bound = eps * params.epsilon_multiplier;
    const auto join = [&](uint32_t p, uint32_t r) {
        map.assign(p, r);
        regions[r].members.push_back(p);
    };

    // Components: each point joins the nearest plane among the component's candidate regions
    // (those of its points' mapped neighbours, including points that joined from earlier
    // components), planes as they were at the start.
    const auto components = split_connected_components(cloud, unassigned, eps);
    const std::vector<std::vector<uint32_t>> candidates =
        component_neighbour_regions(components, cloud, threads, params, map);
    std::vector<std::vector<PlaneChoice>> nearest(components.size());
    threads.run(components.size(), [&](size_t c, Search&) {
        nearest[c].resize(components[c].size());
        for (size_t i = 0; i < components[c].size(); ++i)
            for (uint32_t r : candidates[c])
                nearest[c][i].offer(r, plane_distance(regions[r], cloud.points[components[c][i]]));
    });
    std::vector<char> touched(regions.size(), 0);
    joined.clear();
    size_t joined_count = 0;
    std::vector<uint32_t> more;
    for (size_t c = 0; c < components.size(); ++c) {
        const std::vector<uint32_t>& component = components[c];
        // Regions that points joined earlier in the walk bring in: the choice is made again
        // over all candidates, in ascending order.
        more = candidates[c];
        if (joined_count > 0)
            joined_neighbour_regions(component, cloud, threads.own(), params, map, joined, more);
        const bool grown = more.size() > candidates[c].size();
        for (size_t i = 0; i < component.size(); ++i) {
            PlaneChoice best = nearest[c][i];
            if (grown) {
                best = PlaneChoice();
                for (uint32_t r : more)
                    best.offer(r, plane_distance(regions[r], cloud.points[component[i]]));
            }
            if (best.region == kNoRegion || !(best.dist <= bound)) continue;
            join(component[i], best.region);
            joined.mark(component[i]);
            ++joined_count;
            touched[best.region] = 1;
        }
    }
    joined.clear();
    drop_mapped(unassigned, map);
    refit_touched(regions, touched, cloud.points, threads);

    // Single points against their nearest mapped neighbours; no refit.
    const float e1 = std::max(eps, 1e-8f);
    const float e2 = std::max(bound, 1e-8f);
    walk_single_points(unassigned, cloud, threads, params, map, regions, e1, e2, joined,
                       [bound](float dist) { return dist <= bound; }, join);
    drop_mapped(unassigned, map);

    if (labels && new_components && !unassigned.empty())
        label_components(cloud, unassigned, eps, *labels);
}

#define FLOODFACET_REASSIGN(Map, Search)                                                      \
    template void reassign_leftovers<Map, Search>(                                            \
        const PointCloud&, PhaseThreads<Search>&, Map&, std::vector<uint32_t>&,               \
        std::vector<PlanarRegion>&, const GrowParams&, std::vector<int32_t>*, bool, PointMarks&);
FLOODFACET_REASSIGN(ChunkRegionMap, TreeSearch)
FLOODFACET_REASSIGN(ChunkRegionMap, GridSearch)
FLOODFACET_REASSIGN(LabelMap, TreeSearch)
FLOODFACET_REASSIGN(LabelMap, GridSearch)
#undef FLOODFACET_REASSIGN

}  // namespace floodfacet
