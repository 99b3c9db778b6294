// Chunk leftover absorption: map build, group pass, point pass.

#include "floodfacet/absorb.hpp"

#include <algorithm>

#include "floodfacet/leftovers.hpp"

namespace floodfacet {
namespace {

// Mean plane distance of the component's points to a region.
float mean_plane_distance(const PlanarRegion& region, const std::vector<uint32_t>& component,
                          const std::vector<Point3f>& points) {
    float sum = 0.0f;
    for (uint32_t p : component) sum += plane_distance(region, points[p]);
    return sum / static_cast<float>(component.size());
}

}  // namespace

template <class Search>
void absorb_chunk_leftovers(std::vector<PlanarRegion>& regions, RemainingSet& remaining,
                            const PointCloud& cloud, PhaseThreads<Search>& threads,
                            const GrowParams& params, ChunkRegionMap& point_to_region,
                            PointMarks& joined) {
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
    std::vector<uint32_t> leftovers = remaining.members();
    std::sort(leftovers.begin(), leftovers.end());

    // Groups smaller than tau join the candidate region of the smallest mean plane distance
    // (the first in ascending region order of equal ones), scored against the planes as they
    // were before the pass. Candidates are the regions of mapped neighbours, points that joined
    // with an earlier group included: those found against the map at the start in parallel,
    // those that joined during the walk in it.
    std::vector<std::vector<uint32_t>> groups;
    for (auto& component : split_connected_components(cloud, leftovers, eps))
        if (!component.empty() && component.size() < params.tau)
            groups.push_back(std::move(component));
    const std::vector<std::vector<uint32_t>> candidates =
        component_neighbour_regions(groups, cloud, threads, params, point_to_region);
    std::vector<std::vector<float>> scores(groups.size());
    threads.run(groups.size(), [&](size_t g, Search&) {
        for (uint32_t k : candidates[g])
            scores[g].push_back(mean_plane_distance(regions[k], groups[g], cloud.points));
    });
    std::vector<char> touched(regions.size(), 0);
    joined.clear();
    size_t joined_count = 0;
    std::vector<uint32_t> all;
    for (size_t g = 0; g < groups.size(); ++g) {
        all = candidates[g];
        if (joined_count > 0)
            joined_neighbour_regions(groups[g], cloud, threads.own(), params, point_to_region,
                                     joined, all);
        uint32_t best = kNoRegion;
        float best_score = 0.0f;
        for (size_t i = 0, known = 0; i < all.size(); ++i) {
            const uint32_t k = all[i];
            float score;
            if (known < candidates[g].size() && candidates[g][known] == k)
                score = scores[g][known++];
            else
                score = mean_plane_distance(regions[k], groups[g], cloud.points);
            if (best == kNoRegion || score < best_score) best = k, best_score = score;
        }
        if (best == kNoRegion || !(best_score <= bound)) continue;
        for (uint32_t p : groups[g]) {
            join(p, best);
            joined.mark(p);
        }
        joined_count += groups[g].size();
        touched[best] = 1;
    }
    joined.clear();
    refit_touched(regions, touched, cloud.points, threads);

    // Single points: the best-scored neighbouring region, if its plane is strictly within b.
    if (remaining.empty()) return;
    leftovers = remaining.members();
    std::sort(leftovers.begin(), leftovers.end());
    const float e1 = std::max(eps, 1e-8f);
    const float e2 = std::max(bound, 1e-8f);
    walk_single_points(leftovers, cloud, threads, params, point_to_region, regions, e1, e2,
                       joined, [bound](float dist) { return dist < bound; }, join);
}

template void absorb_chunk_leftovers<TreeSearch>(std::vector<PlanarRegion>&, RemainingSet&,
                                                 const PointCloud&, PhaseThreads<TreeSearch>&,
                                                 const GrowParams&, ChunkRegionMap&,
                                                 PointMarks&);
template void absorb_chunk_leftovers<GridSearch>(std::vector<PlanarRegion>&, RemainingSet&,
                                                 const PointCloud&, PhaseThreads<GridSearch>&,
                                                 const GrowParams&, ChunkRegionMap&,
                                                 PointMarks&);

}  // namespace floodfacet
