#pragma once
// Leftover reassignment: hands points that no region took to existing regions when they lie
// near a region member and near that region's plane; optionally labels what is left.
//
// Input:  cloud, the phase's threads and searches, a point-to-region map (ChunkRegionMap or
//         LabelMap), the unassigned points (distinct, finite), the regions, GrowParams (epsilon,
//         epsilon_multiplier), optional labels and the new-component flag.
// Output: in place: joined points are mapped, added to their region's members and removed from
//         `unassigned`; regions that gained points in the component step are refit; with labels
//         and the flag, each remaining leftover component gets a new label above the largest.
// Also the neighbour scoring and the single-point walk shared with chunk leftover absorption.
// Walks that depend on their order (a point that joins becomes a mapped neighbour for the
// points after it) do their searches in parallel against the map as it stood when the walk
// began, and then walk serially, looking only at the neighbours that joined before each point.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"
#include "floodfacet/geometry.hpp"
#include "floodfacet/params.hpp"
#include "floodfacet/phase_threads.hpp"
#include "floodfacet/point_sets.hpp"
#include "floodfacet/region_maps.hpp"
#include "floodfacet/search.hpp"

namespace floodfacet {

inline float plane_distance(const PlanarRegion& r, const Point3f& p) {
    const Point3f& c = r.centroid;
    const Point3f& n = r.normal;
    return std::fabs(n.x * (p.x - c.x) + n.y * (p.y - c.y) + n.z * (p.z - c.z));
}

// Calls f(q, d2) for every neighbour q of p (radius value `value`) that is marked.
template <class Search, class F>
void marked_neighbours(Search& search, const PointMarks& marks, const Point3f& p, float value,
                       F&& f) {
    search.radius_for_each(p, value, [&](uint32_t q, float d2) {
        if (marks.test(q)) f(q, d2);
    });
}

// A slot-numbered grid tests the marks before any distance.
template <class F>
void marked_neighbours(GridSearch& search, const PointMarks& marks, const Point3f& p,
                       float value, F&& f) {
    if (!search.grid().slots_are_indices() || !marks.dense())
        return marked_neighbours<GridSearch, F&>(search, marks, p, value, f);
    search.available_for_each(p, value, marks.bits(), marks.summary(), nullptr, f);
}

// Inserts r into the ascending list `out` unless it is there already.
inline void insert_region(std::vector<uint32_t>& out, uint32_t r) {
    const auto it = std::lower_bound(out.begin(), out.end(), r);
    if (it == out.end() || *it != r) out.insert(it, r);
}

// The distinct regions of the mapped neighbours of the points [first, last), ascending.
template <class Map, class Search>
void neighbour_regions(const uint32_t* first, const uint32_t* end, const PointCloud& cloud,
                       Search& search, const GrowParams& params, const Map& map,
                       std::vector<uint32_t>& out) {
    out.clear();
    if (map.empty()) return;
    uint32_t last = kNoRegion;
    for (const uint32_t* it = first; it < end; ++it) {
        const uint32_t p = *it;
        search.radius_for_each(cloud.points[p], params.epsilon, [&](uint32_t q, float) {
            const uint32_t r = map.region_of(q);
            if (r == kNoRegion || r == last) return;
            last = r;
            for (uint32_t seen : out)
                if (seen == r) return;
            out.push_back(r);
        });
    }
    std::sort(out.begin(), out.end());
}

// neighbour_regions of every component, searched on all threads in blocks of points, so that
// one large component does not hold up the others.
template <class Map, class Search>
std::vector<std::vector<uint32_t>> component_neighbour_regions(
    const std::vector<std::vector<uint32_t>>& components, const PointCloud& cloud,
    PhaseThreads<Search>& threads, const GrowParams& params, const Map& map) {
    struct Block {
        size_t component, begin, end;
    };
    constexpr size_t kBlock = 64;
    std::vector<Block> blocks;
    for (size_t c = 0; c < components.size(); ++c)
        for (size_t b = 0; b < components[c].size(); b += kBlock)
            blocks.push_back(Block{c, b, std::min(components[c].size(), b + kBlock)});
    std::vector<std::vector<uint32_t>> found(blocks.size());
    threads.run(blocks.size(), [&](size_t i, Search& search) {
        const uint32_t* const points = components[blocks[i].component].data();
        neighbour_regions(points + blocks[i].begin, points + blocks[i].end, cloud, search, params,
                          map, found[i]);
    });
    std::vector<std::vector<uint32_t>> out(components.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        std::vector<uint32_t>& regions = out[blocks[i].component];
        regions.insert(regions.end(), found[i].begin(), found[i].end());
        std::vector<uint32_t>().swap(found[i]);
    }
    for (std::vector<uint32_t>& regions : out) {
        std::sort(regions.begin(), regions.end());
        regions.erase(std::unique(regions.begin(), regions.end()), regions.end());
    }
    return out;
}

// Adds to the ascending list `out` the regions of the neighbours of the points that are marked
// in `joined` (points that joined a region earlier in the walk under way).
template <class Map, class Search>
void joined_neighbour_regions(const std::vector<uint32_t>& component, const PointCloud& cloud,
                              Search& search, const GrowParams& params, const Map& map,
                              const PointMarks& joined, std::vector<uint32_t>& out) {
    uint32_t last = kNoRegion;
    for (uint32_t p : component)
        marked_neighbours(search, joined, cloud.points[p], params.epsilon, [&](uint32_t q, float) {
            const uint32_t r = map.region_of(q);
            if (r == last) return;
            last = r;
            insert_region(out, r);
        });
}

// The choice of a single leftover point among the regions of its mapped neighbours: the
// smallest score d2 / e1 + dist / e2; among equal scores the nearer neighbour (the first in
// ascending distance), then the neighbour of smaller index, so that the choice depends only on
// the neighbours and not on the order in which a search meets them.
struct NeighbourChoice {
    uint32_t region = kNoRegion;
    float score = 0.0f;
    float d2 = 0.0f;
    float dist = 0.0f;  // plane distance of the point to the region
    uint32_t neighbour = 0;

    void offer(uint32_t r, float s, float d, float plane, uint32_t q) {
        const bool wins = region == kNoRegion || s < score ||
                          (s == score && (d < d2 || (d == d2 && q < neighbour)));
        if (wins) *this = NeighbourChoice{r, s, d, plane, q};
    }
};

// Offers every mapped neighbour of p (all of them, or only those marked in `only`) to `choice`.
// For one region the plane distance is the same for all its neighbours and the score grows
// with d2, so only each region's nearest neighbour (of the smaller index among equal d2) needs
// a score.
template <class Map, class Search>
void choose_neighbour_region(uint32_t p, const PointCloud& cloud, Search& search,
                             const GrowParams& params, const Map& map,
                             const std::vector<PlanarRegion>& regions, float e1, float e2,
                             const PointMarks* only, NeighbourChoice& choice) {
    if (map.empty()) return;
    const Point3f& pp = cloud.points[p];
    struct Nearest {
        uint32_t region, neighbour;
        float d2;
    };
    constexpr int kKept = 8;
    Nearest nearest[kKept];
    int kept = 0;
    const auto score = [&](uint32_t r, float d2, uint32_t q) {
        const float dist = plane_distance(regions[r], pp);
        choice.offer(r, d2 / e1 + dist / e2, d2, dist, q);
    };
    const auto offer = [&](uint32_t q, float d2) {
        const uint32_t r = map.region_of(q);
        if (r == kNoRegion) return;
        for (int i = 0; i < kept; ++i) {
            Nearest& n = nearest[i];
            if (n.region != r) continue;
            if (d2 < n.d2 || (d2 == n.d2 && q < n.neighbour)) n = Nearest{r, q, d2};
            return;
        }
        if (kept < kKept)
            nearest[kept++] = Nearest{r, q, d2};
        else
            score(r, d2, q);  // more regions than kept: scored at once
    };
    if (only)
        marked_neighbours(search, *only, pp, params.epsilon, offer);
    else
        search.radius_for_each(pp, params.epsilon, offer);
    for (int i = 0; i < kept; ++i) score(nearest[i].region, nearest[i].d2, nearest[i].neighbour);
}

// The single-point walk shared by absorption and reassignment: each point of `walk`, in order,
// joins the region its choice names when the plane distance passes `joins`. The choices
// against the map as it stands at the start are made in parallel; the serial walk then offers
// only the neighbours that joined before the point in the walk, so the result is the walk's.
template <class Map, class Search, class Joins, class Join>
void walk_single_points(const std::vector<uint32_t>& walk, const PointCloud& cloud,
                        PhaseThreads<Search>& threads, const GrowParams& params, const Map& map,
                        const std::vector<PlanarRegion>& regions, float e1, float e2,
                        PointMarks& joined, const Joins& joins, const Join& join) {
    std::vector<NeighbourChoice> choices(walk.size());
    threads.blocks(walk.size(), 256, [&](size_t begin, size_t end, Search& search) {
        for (size_t i = begin; i < end; ++i)
            choose_neighbour_region(walk[i], cloud, search, params, map, regions, e1, e2,
                                    nullptr, choices[i]);
    });
    joined.clear();
    size_t joined_count = 0;
    for (size_t i = 0; i < walk.size(); ++i) {
        NeighbourChoice& c = choices[i];
        if (joined_count > 0)
            choose_neighbour_region(walk[i], cloud, threads.own(), params, map, regions, e1, e2,
                                    &joined, c);
        if (c.region == kNoRegion || !joins(c.dist)) continue;
        join(walk[i], c.region);
        joined.mark(walk[i]);
        ++joined_count;
    }
    joined.clear();
}

// Refits every region marked in `touched`, in parallel.
template <class Search>
void refit_touched(std::vector<PlanarRegion>& regions, const std::vector<char>& touched,
                   const std::vector<Point3f>& points, PhaseThreads<Search>& threads) {
    std::vector<uint32_t> list;
    for (size_t r = 0; r < regions.size(); ++r)
        if (touched[r]) list.push_back(static_cast<uint32_t>(r));
    threads.run(list.size(),
                [&](size_t i, Search&) { refit_region_plane(regions[list[i]], points); });
}

// Search is GridSearch or TreeSearch; joined is a scratch set of marks over the cloud.
template <class Map, class Search>
void reassign_leftovers(const PointCloud& cloud, PhaseThreads<Search>& threads, Map& map,
                        std::vector<uint32_t>& unassigned, std::vector<PlanarRegion>& regions,
                        const GrowParams& params, std::vector<int32_t>* labels,
                        bool new_components, PointMarks& joined);

}  // namespace floodfacet
