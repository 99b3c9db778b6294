// SeededGrower: session construction (copy in slot order, grid, KD-tree where needed, normals)
// and single-seed growth over the whole cloud.

#include "floodfacet/grower.hpp"

#include <algorithm>
#include <cmath>

#include "floodfacet/gating.hpp"
#include "floodfacet/geometry.hpp"
#include "floodfacet/growth.hpp"
#include "floodfacet/normals.hpp"
#include "floodfacet/pool.hpp"
#include "floodfacet/search.hpp"
#include "floodfacet/spatial_order.hpp"

namespace floodfacet {
namespace {

// Gate, grow (the seed is never released), keep the seed's component, apply tau; members are
// returned as the caller's indices.
template <class Search>
std::vector<uint32_t> grow_over(Search& search, const SeededGrowerSession& session,
                                uint32_t seed) {
    const PointCloud& cloud = session.cloud;
    const GrowParams& params = session.params;
    std::vector<uint32_t> none;
    if (!is_finite_point(cloud.points[seed])) return none;
    if (!seed_passes_gating(seed, cloud, search, params)) return none;

    const float cos_alpha = std::cos(params.alpha);
    AllButTakenPool pool(cloud.points.size());
    // The seed must leave the pool before growth: grow_region lists it as a member without taking
    // it, so a search that met it could admit it a second time.
    pool.take(seed);
    const auto normal_of = [&cloud](uint32_t q) { return cloud.normals[q]; };
    GrowScratch scratch;
    PlanarRegion region = grow_region(seed, pool, cloud, search, params, cos_alpha, normal_of,
                                      scratch, /*keep_seed=*/true);
    std::vector<uint32_t> members = std::move(region.members);
    if (params.perform_cca) {
        // The components are disjoint and growth kept the seed, so exactly one of them holds it
        // and the loop can stop there.
        for (auto& component : split_connected_components(cloud, members, params.epsilon)) {
            if (std::find(component.begin(), component.end(), seed) != component.end()) {
                members = std::move(component);
                break;
            }
        }
    }
    // tau is applied after the split, so only the seed's own component counts: with tau 80, a
    // growth of 100 points of which 60 connect to the seed is rejected.
    if (members.size() < params.tau) return none;
    // Up to here members are cloud positions. Translation does not preserve their order, so the
    // sort has to follow it.
    for (uint32_t& m : members) m = session.order[m];
    std::sort(members.begin(), members.end());
    return members;
}

}  // namespace

// The order of steps matters: the grid's numbering fixes the cloud order, the points are permuted
// to match it, and only then are the tree and normals made from the permuted cloud.
std::unique_ptr<SeededGrowerSession> build_seeded_grower(std::vector<Point3f> points,
                                                         const std::vector<Point3f>& normals,
                                                         const GrowParams& params) {
    auto session = std::make_unique<SeededGrowerSession>();
    session->params = params;
    session->grid = std::make_unique<NeighborGrid>(points, params.epsilon);
    session->order = session->grid->number_by_slot();
    // Non-finite points are appended after the grid's slots, so order covers every input point and
    // rank has an entry for each possible seed.
    for (size_t k = 0; k < points.size(); ++k)
        if (!is_finite_point(points[k])) session->order.push_back(static_cast<uint32_t>(k));
    PointCloud& cloud = session->cloud;
    cloud.points = permuted(points, session->order);
    session->rank.resize(session->order.size());
    // rank is the inverse of order: order {2, 0, 1} gives rank {1, 2, 0}.
    for (size_t k = 0; k < session->order.size(); ++k)
        session->rank[session->order[k]] = static_cast<uint32_t>(k);
    if (params.search_radius_approx > 0.0f) session->tree = std::make_unique<PointKdTree>(cloud);
    if (normals.empty()) {
        WorkPool pool(available_threads());
        // Estimated normals come from the exact grid search even when growth itself will use the
        // approximate tree.
        cloud.normals = estimate_normals(pool, cloud.points, *session->grid, params.epsilon);
    } else {
        cloud.normals = permuted(normals, session->order);
    }
    return session;
}

// The seed is looked up unchecked, so it must be below the point count. Search, pool and scratch
// are created anew for each call, so no taken points carry over from one growth to the next.
std::vector<uint32_t> grow_members(const SeededGrowerSession& session, uint32_t seed) {
    const uint32_t position = session.rank[seed];
    if (session.params.search_radius_approx > 0.0f) {
        TreeSearch search(*session.tree, session.cloud.points, session.params.search_radius_approx);
        return grow_over(search, session, position);
    }
    GridSearch search(*session.grid);
    return grow_over(search, session, position);
}

}  // namespace floodfacet
