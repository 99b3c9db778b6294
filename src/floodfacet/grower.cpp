// SeededGrower: session construction (copy in spatial order, parameters, normals, KD-tree and
// cell grid) and single-seed growth over the whole cloud.

#include "floodfacet/grower.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "floodfacet/gating.hpp"
#include "floodfacet/geometry.hpp"
#include "floodfacet/growth.hpp"
#include "floodfacet/spatial_order.hpp"

namespace floodfacet {
namespace {

// One normal per cloud point, from its radius-epsilon neighbours.
template <class Index>
void compute_normals(const Index& index, SeededGrowerSession& session) {
    PointCloud& cloud = session.cloud;
    for (size_t i = 0; i < cloud.points.size(); ++i)
        cloud.normals[i] = estimate_point_normal(cloud.points, index, static_cast<uint32_t>(i),
                                                 session.params.epsilon);
}

// Gate, grow (the seed is never released), keep the seed's component, apply tau; members are
// returned as the caller's indices.
template <class Index>
std::vector<uint32_t> grow_over(const Index& index, const SeededGrowerSession& session,
                                uint32_t seed) {
    const PointCloud& cloud = session.cloud;
    const GrowParams& params = session.params;
    std::vector<uint32_t> none;
    if (!is_finite_point(cloud.points[seed])) return none;
    if (!seed_passes_gating(seed, cloud, index, params)) return none;

    const float cos_alpha = std::cos(params.alpha);
    AllButTakenPool pool(cloud.points.size());
    pool.take(seed);
    const auto normal_of = [&cloud](uint32_t q) { return cloud.normals[q]; };
    GrowScratch scratch;
    PlanarRegion region = grow_region(seed, pool, cloud, index, params, cos_alpha, normal_of,
                                      scratch, /*keep_seed=*/true);
    std::vector<uint32_t> members = std::move(region.members);
    if (params.perform_cca) {
        for (auto& component : split_connected_components(cloud, members, params.epsilon)) {
            if (std::find(component.begin(), component.end(), seed) != component.end()) {
                members = std::move(component);
                break;
            }
        }
    }
    if (members.size() < params.tau) return none;
    for (uint32_t& m : members) m = session.order[m];
    std::sort(members.begin(), members.end());
    return members;
}

}  // namespace

std::unique_ptr<SeededGrowerSession> make_seeded_grower_session(const FloatArray& coords,
                                                                const py::object& normals,
                                                                const std::string& normal_mode,
                                                                const py::dict& params) {
    auto session = std::make_unique<SeededGrowerSession>();
    PointCloud& cloud = session->cloud;
    fill_cloud_points(coords, cloud);
    require_indexable_cloud(cloud);
    session->params = parse_grow_params(params);
    const bool compute = parse_normal_mode(normal_mode);
    if (!compute) fill_provided_normals(normals, cloud);
    py::gil_scoped_release release;
    session->order = spatial_order(cloud.points);
    cloud.points = permuted(cloud.points, session->order);
    if (!compute) cloud.normals = permuted(cloud.normals, session->order);
    session->rank.resize(session->order.size());
    for (size_t k = 0; k < session->order.size(); ++k)
        session->rank[session->order[k]] = static_cast<uint32_t>(k);
    session->tree = std::make_unique<PointKdTree>(cloud);
    session->grid = make_neighbor_grid(cloud.points, session->params.epsilon);
    if (compute) {
        cloud.normals.resize(cloud.points.size());
        if (session->grid)
            compute_normals(*session->grid, *session);
        else
            compute_normals(*session->tree, *session);
    }
    return session;
}

std::vector<uint32_t> grow_members(const SeededGrowerSession& session, uint32_t seed) {
    const uint32_t position = session.rank[seed];
    // The grid is exact; an approximate search (search_radius_approx > 0) needs the tree.
    if (session.grid && !(session.params.search_radius_approx > 0.0f))
        return grow_over(*session.grid, session, position);
    return grow_over(*session.tree, session, position);
}

py::tuple grow_from_seed(const SeededGrowerSession& session, uint64_t seed_index) {
    if (seed_index >= session.cloud.points.size())
        throw std::runtime_error("seed_index out of range");
    std::vector<uint32_t> members;
    {
        py::gil_scoped_release release;
        members = grow_members(session, static_cast<uint32_t>(seed_index));
    }
    py::array_t<int32_t> indices(static_cast<py::ssize_t>(members.size()));
    int32_t* out = indices.mutable_data();
    for (size_t i = 0; i < members.size(); ++i) out[i] = static_cast<int32_t>(members[i]);
    py::dict info;
    info["seed_index"] = py::int_(seed_index);
    info["num_points"] = py::int_(members.size());
    info["accepted"] = py::bool_(!members.empty());
    return py::make_tuple(indices, info);
}

}  // namespace floodfacet
