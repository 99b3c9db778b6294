#include "flatvote/connectivity.hpp"

namespace flatvote {
namespace {

// Runs of cells around a cell: one cell per reach gives the 3 x 3 columns of 3 cells.
constexpr int kRunsPerCell = 9;

// Marks slot j visited: it leaves the unvisited part of its cell.
inline void take(ComponentWorkspace& w, uint32_t j) {
    const uint32_t c = w.grid.cell_of(j);
    const uint32_t last = w.grid.cell(c).begin + --w.left[c];
    const uint32_t i = w.where[j], moved = w.order[last];
    w.order[i] = moved;
    w.where[moved] = i;
    w.order[last] = j;
    w.where[j] = last;
}

inline bool visited(const ComponentWorkspace& w, uint32_t j) {
    const uint32_t c = w.grid.cell_of(j);
    return w.where[j] >= w.grid.cell(c).begin + w.left[c];
}

}  // namespace

// Each cell keeps its unvisited slots apart, so a scan meets only points not yet reached.
void largest_component(const std::vector<Point3f>& points, const std::vector<uint32_t>& ids,
                       float radius_value, ComponentWorkspace& w, std::vector<uint32_t>& largest) {
    largest.clear();
    w.grid = NeighborGrid(points.data(), points.size(), ids.data(), ids.size(),
                          NeighborGrid::reach_of_value(radius_value), 1);
    const NeighborGrid& g = w.grid;
    const size_t k = g.size();
    if (k == 0) {
        // No radius joins two points: every group is a single point.
        if (!ids.empty()) largest.push_back(ids[0]);
        return;
    }
    if (w.slot_of.size() < points.size()) w.slot_of.resize(points.size());
    w.order.resize(k);
    w.where.resize(k);
    for (uint32_t s = 0; s < k; ++s) {
        w.order[s] = s;
        w.where[s] = s;
        w.slot_of[g.index(s)] = s;
    }
    const size_t cells = g.num_cells();
    w.left.resize(cells);
    for (size_t c = 0; c < cells; ++c) w.left[c] = g.cell(c).end - g.cell(c).begin;
    w.run_count.assign(cells, -1);
    w.runs.resize(cells * kRunsPerCell);
    const float* const X = g.xs();
    const float* const Y = g.ys();
    const float* const Z = g.zs();
    size_t unvisited = k;
    for (uint32_t id : ids) {
        if (unvisited <= largest.size()) break;  // no later group can be strictly larger
        const uint32_t start = w.slot_of[id];
        if (visited(w, start)) continue;
        w.queue.clear();
        take(w, start);
        w.queue.push_back(start);
        --unvisited;
        for (size_t head = 0; head < w.queue.size(); ++head) {
            const uint32_t u = w.queue[head];
            const uint32_t c = g.cell_of(u);
            NeighborGrid::Run* const runs = &w.runs[size_t(c) * kRunsPerCell];
            if (w.run_count[c] < 0)
                w.run_count[c] = static_cast<int8_t>(g.neighbour_cells(c, runs));
            const float px = X[u], py = Y[u], pz = Z[u];
            for (int r = 0; r < w.run_count[c]; ++r) {
                for (uint32_t cell = runs[r].begin; cell < runs[r].end; ++cell) {
                    const uint32_t begin = g.cell(cell).begin;
                    for (uint32_t i = begin; i < begin + w.left[cell];) {
                        const uint32_t j = w.order[i];
                        const float dx = X[j] - px, dy = Y[j] - py, dz = Z[j] - pz;
                        if (!((dx * dx + dy * dy) + dz * dz < radius_value)) {
                            ++i;
                            continue;
                        }
                        take(w, j);  // moves another unvisited slot to index i
                        w.queue.push_back(j);
                        --unvisited;
                    }
                }
            }
        }
        if (w.queue.size() > largest.size()) {
            largest.resize(w.queue.size());
            for (size_t i = 0; i < w.queue.size(); ++i) largest[i] = g.index(w.queue[i]);
        }
    }
}

}  // namespace flatvote
