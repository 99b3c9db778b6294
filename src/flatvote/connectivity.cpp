#include "flatvote/connectivity.hpp"

namespace flatvote {
namespace {

// Runs of cells around a cell: one cell per reach gives the 3 x 3 columns of 3 cells.
constexpr int kRunsPerCell = 9;

}  // namespace

// Each cell keeps its unvisited slots first, so a scan meets only points not yet reached.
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
    w.queue.resize(k);
    uint32_t* const order = w.order.data();
    uint32_t* const where = w.where.data();
    uint32_t* const queue = w.queue.data();
    for (uint32_t s = 0; s < k; ++s) {
        order[s] = s;
        where[s] = s;
        w.slot_of[g.index(s)] = s;
    }
    const size_t cells = g.num_cells();
    w.left.resize(cells);
    uint32_t* const left = w.left.data();
    for (size_t c = 0; c < cells; ++c) left[c] = g.cell(c).end - g.cell(c).begin;
    w.run_count.assign(cells, -1);
    w.runs.resize(cells * kRunsPerCell);
    const float* const X = g.xs();
    const float* const Y = g.ys();
    const float* const Z = g.zs();

    // Slot j of cell c leaves the unvisited part of its cell; the slot it swaps with takes its
    // index in order.
    const auto take = [&](uint32_t j, uint32_t c) {
        const uint32_t last = g.cell(c).begin + --left[c];
        const uint32_t i = where[j], moved = order[last];
        order[i] = moved;
        where[moved] = i;
        order[last] = j;
        where[j] = last;
    };
    size_t unvisited = k;
    for (uint32_t id : ids) {
        if (unvisited <= largest.size()) break;  // no later group can be strictly larger
        const uint32_t start = w.slot_of[id];
        const uint32_t start_cell = g.cell_of(start);
        if (where[start] >= g.cell(start_cell).begin + left[start_cell]) continue;  // visited
        take(start, start_cell);
        queue[0] = start;
        size_t tail = 1;
        --unvisited;
        for (size_t head = 0; head < tail; ++head) {
            const uint32_t u = queue[head];
            const uint32_t c = g.cell_of(u);
            NeighborGrid::Run* const runs = &w.runs[size_t(c) * kRunsPerCell];
            if (w.run_count[c] < 0)
                w.run_count[c] = static_cast<int8_t>(g.neighbour_cells(c, runs));
            const int count = w.run_count[c];
            const float px = X[u], py = Y[u], pz = Z[u];
            for (int r = 0; r < count; ++r) {
                for (uint32_t cell = runs[r].begin; cell < runs[r].end; ++cell) {
                    const uint32_t begin = g.cell(cell).begin;
                    for (uint32_t i = begin; i < begin + left[cell];) {
                        const uint32_t j = order[i];
                        const float dx = X[j] - px, dy = Y[j] - py, dz = Z[j] - pz;
                        if (!((dx * dx + dy * dy) + dz * dz < radius_value)) {
                            ++i;
                            continue;
                        }
                        take(j, cell);  // moves another unvisited slot to index i
                        queue[tail++] = j;
                        --unvisited;
                    }
                }
            }
        }
        if (tail > largest.size()) {
            largest.resize(tail);
            for (size_t i = 0; i < tail; ++i) largest[i] = g.index(queue[i]);
        }
    }
}

}  // namespace flatvote
