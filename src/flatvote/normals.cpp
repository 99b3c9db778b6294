#include "flatvote/normals.hpp"

#include <cstdint>

#include "common/grid_scatter.hpp"
#include "flatvote/geometry.hpp"

namespace flatvote {
namespace {

// The cancel check comes after a bounded amount of work, however crowded the cells are.
constexpr uint64_t kWorkPerCheck = uint64_t(1) << 22;  // candidate distances

}  // namespace

NormalEstimate start_point_normals(PointCloud& cloud, float radius_value) {
    cloud.normals.assign(cloud.points.size(), Point3f{0.0f, 0.0f, 1.0f});
    NormalEstimate est;
    est.grid = NeighborGrid(cloud.points, radius_value, 1);
    est.radius_value = radius_value;
    return est;
}

// The points of one cell share the slots of the cells around it as their candidates.
bool continue_point_normals(PointCloud& cloud, NormalEstimate& est,
                            const std::function<bool()>& keep_going) {
    const NeighborGrid& grid = est.grid;
    const float* const xs = grid.xs();
    const float* const ys = grid.ys();
    const float* const zs = grid.zs();
    NeighborGrid::Run runs[NeighborGrid::kMaxRuns];
    int count = 0;
    uint64_t candidates = 0;
    size_t cell = grid.num_cells();  // none yet
    uint64_t work = 0;
    for (size_t& s = est.next_slot; s < grid.size(); ++s) {
        if (work >= kWorkPerCheck) {
            work = 0;
            if (!keep_going()) return false;
        }
        if (grid.cell_of(s) != cell) {
            cell = grid.cell_of(s);
            count = grid.neighbour_cells(cell, runs);
            candidates = 0;
            for (int r = 0; r < count; ++r) {
                runs[r] = grid.slots_of(runs[r]);
                candidates += runs[r].end - runs[r].begin;
            }
        }
        const ScatterSums sums =
            grid_scatter_runs(grid, {xs[s], ys[s], zs[s]}, est.radius_value, runs, count);
        work += candidates;
        Point3f normal;
        if (sums.count >= 3 && normal_from_scatter(sums.matrix(), normal))
            cloud.normals[grid.index(s)] = normal;
    }
    return true;
}

}  // namespace flatvote
