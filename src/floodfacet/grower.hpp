#pragma once
// SeededGrowerSession: a copied cloud with normals, its KD-tree and growth parameters, ready to
// grow one region per call from a chosen seed.
//
// Input:  coords, normals / normal_mode, params (read once at construction).
// Output: per grow call, the accepted region's member indices in ascending order (or none).

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/arrays.hpp"
#include "common/kdtree.hpp"
#include "common/point_cloud.hpp"
#include "floodfacet/neighbor_grid.hpp"
#include "floodfacet/params.hpp"

namespace py = pybind11;

namespace floodfacet {

// Holds a KD-tree that refers to its own cloud: neither copyable nor movable. The cloud is kept
// in spatial (Z-) order so that searches touch few cache lines whatever the input order; `order`
// and `rank` translate between its positions and the caller's point indices. The cell grid,
// when the cloud allows one, serves the exact searches of radius value epsilon faster than the
// tree, with the same results.
struct SeededGrowerSession {
    PointCloud cloud;
    std::unique_ptr<PointKdTree> tree;
    std::unique_ptr<NeighborGrid> grid;  // may be absent
    GrowParams params;
    std::vector<uint32_t> order;  // cloud position -> caller's index
    std::vector<uint32_t> rank;   // caller's index -> cloud position

    SeededGrowerSession() = default;
    SeededGrowerSession(const SeededGrowerSession&) = delete;
    SeededGrowerSession& operator=(const SeededGrowerSession&) = delete;
    ~SeededGrowerSession() { tree.reset(); }  // the tree goes before the cloud it refers to
};

std::unique_ptr<SeededGrowerSession> make_seeded_grower_session(const FloatArray& coords,
                                                                const py::object& normals,
                                                                const std::string& normal_mode,
                                                                const py::dict& params);

// Native growth from one seed (caller's index; no Python): the caller's indices of the members in
// ascending order, empty when rejected.
std::vector<uint32_t> grow_members(const SeededGrowerSession& session, uint32_t seed);

// grow(seed_index) -> (int32 indices, {"seed_index", "num_points", "accepted"}).
py::tuple grow_from_seed(const SeededGrowerSession& session, uint64_t seed_index);

}  // namespace floodfacet
