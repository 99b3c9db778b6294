// Chunk leftover absorption: map build, group pass, point pass.

#include "floodfacet/absorb.hpp"

#include <algorithm>

#include "floodfacet/leftovers.hpp"

namespace floodfacet {

template <class Search>
void absorb_chunk_leftovers(std::vector<PlanarRegion>& regions, RemainingSet& remaining,
                            const PointCloud& cloud, Search& search,
                            const GrowParams& params, ChunkRegionMap& point_to_region) {
    if (regions.empty()) return;
    for (size_t i = 0; i < regions.size(); ++i)
        for (uint32_t p : regions[i].members) point_to_region.assign(p, static_cast<uint32_t>(i));
    if (remaining.empty()) return;

    const float eps = params.epsilon;
    const float bound = eps * params.epsilon_multiplier;
    const auto join = [&](uint32_t p, uint32_t r) {
        regions[r].members.push_back(p);
        point_to_region.assign(p, r);
        remaining.take(p);
    };

    // Groups smaller than tau join the candidate region of the smallest mean plane distance.
    std::vector<char> touched(regions.size(), 0);
    std::vector<uint32_t> candidates;
    for (const auto& component : split_connected_components(cloud, remaining.members(), eps)) {
        if (component.empty() || component.size() >= params.tau) continue;
        neighbour_regions(component, cloud, search, params, point_to_region, candidates);
        if (candidates.empty()) continue;
        uint32_t best = kNoRegion;
        float best_score = 0.0f;
        for (uint32_t k : candidates) {
            float sum = 0.0f;
            for (uint32_t p : component) sum += plane_distance(regions[k], cloud.points[p]);
            const float score = sum / static_cast<float>(component.size());
            if (best == kNoRegion || score < best_score) best = k, best_score = score;
        }
        if (best_score <= bound) {
            for (uint32_t p : component) join(p, best);
            touched[best] = 1;
        }
    }
    for (size_t r = 0; r < regions.size(); ++r)
        if (touched[r]) refit_region_plane(regions[r], cloud.points);

    // Single points: the best-scored neighbouring region, if its plane is strictly within b.
    if (remaining.empty()) return;
    const std::vector<uint32_t> walk = remaining.members();
    const float e1 = std::max(eps, 1e-8f);
    const float e2 = std::max(bound, 1e-8f);
    for (uint32_t p : walk) {
        const ScoredRegion best =
            best_neighbour_region(p, cloud, search, params, point_to_region, regions, e1, e2);
        if (best.region != kNoRegion && best.dist < bound) join(p, best.region);
    }
}

template void absorb_chunk_leftovers<TreeSearch>(std::vector<PlanarRegion>&, RemainingSet&,
                                                 const PointCloud&, TreeSearch&,
                                                 const GrowParams&, ChunkRegionMap&);
template void absorb_chunk_leftovers<GridSearch>(std::vector<PlanarRegion>&, RemainingSet&,
                                                 const PointCloud&, GridSearch&,
                                                 const GrowParams&, ChunkRegionMap&);

}  // namespace floodfacet
