#pragma once
// SeededGrowerSession: a copied cloud with normals, its search structures and growth
// parameters, ready to grow one region per call from a chosen seed.
//
// Input:  the caller's points, provided normals (or none: computed at construction), and the
//         GrowParams read once.
// Output: per grow call, the accepted region's member indices (the caller's) in ascending
//         order, or none.
// No Python here: impl.cpp turns the arguments into these records and back.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/kdtree.hpp"
#include "common/neighbor_grid.hpp"
#include "common/point_cloud.hpp"
#include "floodfacet/params.hpp"

namespace floodfacet {

// The cloud is kept in the grid's slot order (finite points first), so that searches touch few
// cache lines whatever the input order; `order` and `rank` translate between its positions and
// the caller's point indices. The KD-tree, built only for approximate searches, refers to the
// cloud: the session is neither copyable nor movable.
struct SeededGrowerSession {
    PointCloud cloud;
    std::unique_ptr<NeighborGrid> grid;  // exact searches
    std::unique_ptr<PointKdTree> tree;   // search_radius_approx > 0 only
    GrowParams params;
    std::vector<uint32_t> order;  // cloud position -> caller's index
    std::vector<uint32_t> rank;   // caller's index -> cloud position

    SeededGrowerSession() = default;
    SeededGrowerSession(const SeededGrowerSession&) = delete;
    SeededGrowerSession& operator=(const SeededGrowerSession&) = delete;
    ~SeededGrowerSession() { tree.reset(); }  // the tree goes before the cloud it refers to
};

// normals: one per point in the caller's order, or empty to estimate them (on a pool).
std::unique_ptr<SeededGrowerSession> build_seeded_grower(std::vector<Point3f> points,
                                                         const std::vector<Point3f>& normals,
                                                         const GrowParams& params);

// Growth from one seed (caller's index, below the point count): the caller's indices of the
// members in ascending order, empty when rejected.
std::vector<uint32_t> grow_members(const SeededGrowerSession& session, uint32_t seed);

}  // namespace floodfacet
