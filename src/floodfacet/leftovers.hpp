#pragma once
// Leftover reassignment: hands points that no region took to existing regions when they lie
// near a region member and near that region's plane; optionally labels what is left.
//
// Input:  cloud, the thread's search, a point-to-region map (ChunkRegionMap or LabelMap), the unassigned
//         points (distinct, finite), the regions, GrowParams (epsilon, epsilon_multiplier,
//         search_radius_approx), optional labels and the new-component flag.
// Output: in place: joined points are mapped, added to their region's members and removed from
//         `unassigned`; regions that gained points in the component step are refit; with labels
//         and the flag, each remaining leftover component gets a new label above the largest.
// Also the neighbour scoring shared with chunk leftover absorption.

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"
#include "floodfacet/geometry.hpp"
#include "floodfacet/params.hpp"
#include "floodfacet/region_maps.hpp"
#include "floodfacet/search.hpp"

namespace floodfacet {

inline float plane_distance(const PlanarRegion& r, const Point3f& p) {
    const Point3f& c = r.centroid;
    const Point3f& n = r.normal;
    return std::fabs(n.x * (p.x - c.x) + n.y * (p.y - c.y) + n.z * (p.z - c.z));
}

// Appends to `out` (kept distinct) every region that a mapped neighbour of the points holds.
template <class Map, class Search>
void neighbour_regions(const std::vector<uint32_t>& component, const PointCloud& cloud,
                       Search& search, const GrowParams& params, const Map& map,
                       std::vector<uint32_t>& out) {
    out.clear();
    if (map.empty()) return;
    uint32_t last = kNoRegion;
    for (uint32_t p : component) {
        search.radius_for_each(cloud.points[p], params.epsilon, [&](uint32_t q, float) {
                                 const uint32_t r = map.region_of(q);
                                 if (r == kNoRegion || r == last) return;
                                 last = r;
                                 for (uint32_t seen : out)
                                     if (seen == r) return;
                                 out.push_back(r);
                             });
    }
}

struct ScoredRegion {
    uint32_t region = kNoRegion;
    float dist = 0.0f;  // plane distance of the point to the region
};

// The region of p's mapped neighbours with the smallest d2 / e1 + dist / e2; among equal
// scores the nearer neighbour wins (the first in ascending distance).
template <class Map, class Search>
ScoredRegion best_neighbour_region(uint32_t p, const PointCloud& cloud, Search& search,
                                   const GrowParams& params, const Map& map,
                                   const std::vector<PlanarRegion>& regions, float e1, float e2) {
    ScoredRegion best;
    if (map.empty()) return best;
    const Point3f& pp = cloud.points[p];
    float best_score = 0.0f, best_d2 = 0.0f;
    const float radius = params.epsilon;
    search.radius_for_each(pp, radius, [&](uint32_t q, float d2) {
        const uint32_t r = map.region_of(q);
        if (r == kNoRegion) return;
        const float dist = plane_distance(regions[r], pp);
        const float score = d2 / e1 + dist / e2;
        if (best.region == kNoRegion || score < best_score ||
            (score == best_score && d2 < best_d2)) {
            best.region = r;
            best.dist = dist;
            best_score = score;
            best_d2 = d2;
        }
    });
    return best;
}

// Search is GridSearch or TreeSearch.
template <class Map, class Search>
void reassign_leftovers(const PointCloud& cloud, Search& search, Map& map,
                        std::vector<uint32_t>& unassigned, std::vector<PlanarRegion>& regions,
                        const GrowParams& params, std::vector<int32_t>* labels,
                        bool new_components);

}  // namespace floodfacet
