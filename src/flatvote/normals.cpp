#include "flatvote/normals.hpp"

#include <cstdint>

#include "common/grid_scatter.hpp"
#include "flatvote/geometry.hpp"

namespace flatvote {
namespace {

// The cancel check comes after a bounded amount of work, however crowded the cells are.
constexpr uint64_t kWorkPerCheck = uint64_t(1) << 22;  // candidate distances

// From about this many points per cell of one reach on, cells of half the reach, with the
// candidates of each point trimmed to the cells within its reach, pay for their lookups.
constexpr size_t kPointsPerCellForHalfCells = 40;

}  // namespace

NormalEstimate start_point_normals(PointCloud& cloud, float radius_value) {
    cloud.normals.assign(cloud.points.size(), Point3f{0.0f, 0.0f, 1.0f});
    NormalEstimate est;
    est.grid = NeighborGrid(cloud.points, radius_value, 1);
    if (est.grid.size() >= kPointsPerCellForHalfCells * est.grid.num_cells())
        est.grid = NeighborGrid(cloud.points, radius_value, 2);
    est.radius_value = radius_value;
    return est;
}

// With cells of one reach, the points of a cell share the slots of the cells around it as
// their candidates; with half cells, each point scans the cells within its own reach.
bool continue_point_normals(PointCloud& cloud, NormalEstimate& est,
                            const std::function<bool()>& keep_going) {
    const NeighborGrid& grid = est.grid;
    const bool per_point = grid.cells_per_reach() == 2;
    NeighborGrid::ColumnCache cache;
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
        const Point3f q{xs[s], ys[s], zs[s]};
        const ScatterSums sums = per_point
                                     ? grid_scatter(grid, q, est.radius_value, &cache)
                                     : grid_scatter_runs(grid, q, est.radius_value, runs, count);
        work += candidates;
        Point3f normal;
        if (sums.count >= 3 && normal_from_scatter(sums.matrix(), normal))
            cloud.normals[grid.index(s)] = normal;
    }
    return true;
}

}  // namespace flatvote
