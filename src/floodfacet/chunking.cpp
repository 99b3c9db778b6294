// Grid chunk planning: bounding box, cell counts, own and halo cells per point.

#include "floodfacet/chunking.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

#include "common/console.hpp"
#include "floodfacet/bounds.hpp"

namespace floodfacet {
namespace {

// Per-axis limit that keeps cell keys far inside 64 bits.
constexpr uint64_t kMaxAxisCells = uint64_t(1) << 20;

// Largest count whose cell edge stays at least the margin (and at least one cell).
uint64_t max_axis_cells(float extent, float margin) {
    // An extent of 1.0 with a margin of 0.3 gives 3 cells with an edge of about 0.33; a fourth
    // would shrink the edge to 0.25, below the margin.
    const double q = std::floor(static_cast<double>(extent) / static_cast<double>(margin));
    // The negated test also catches a NaN quotient, such as 0 / 0.
    if (!(q >= 1.0)) return 1;
    // Also catches the infinite quotient of a zero margin, which must not reach the cast. Three
    // axes at this limit give at most 2^60 cells.
    if (q >= static_cast<double>(kMaxAxisCells)) return kMaxAxisCells;
    return static_cast<uint64_t>(q);
}

// Float to signed 32-bit with saturation, then clamped into [0, n - 1].
int32_t clamp_cell(float q, uint64_t n) {
    int64_t i;
    // Converting a float outside the integer's range is undefined, hence the saturation before the
    // cast.
    if (q >= 2147483647.0f)
        i = std::numeric_limits<int32_t>::max();
    else if (q <= -2147483648.0f)
        i = std::numeric_limits<int32_t>::min();
    else
        i = static_cast<int32_t>(q);
    // With n = 4, index 4 becomes 3 and -1 becomes 0, which is how points outside the planned box
    // land in its border cells.
    if (i > static_cast<int64_t>(n) - 1) i = static_cast<int64_t>(n) - 1;
    if (i < 0) i = 0;
    return static_cast<int32_t>(i);
}

}  // namespace

GridCounts plan_grid_counts(const float extent[3], uint64_t finite_points,
                            const ChunkingOptions& chunking, float margin) {
    const uint64_t limit[3] = {max_axis_cells(extent[0], margin), max_axis_cells(extent[1], margin),
                               max_axis_cells(extent[2], margin)};
    uint64_t n[3] = {1, 1, 1};
    if (!chunking.enabled) {
        // one cell
    } else if (chunking.explicit_grid()) {
        // An explicit count is reduced to the margin limit without notice; a zero becomes 1 at the
        // return.
        n[0] = std::min(chunking.chunk_x, limit[0]);
        n[1] = std::min(chunking.chunk_y, limit[1]);
        n[2] = std::min(chunking.chunk_z, limit[2]);
    } else {
        // Rounded up: 1,000,000 points at 300,000 per chunk ask for 4 cells.
        const double t = std::ceil(static_cast<double>(finite_points) /
                                   static_cast<double>(chunking.target_points_per_chunk));
        const uint64_t target = static_cast<uint64_t>(t);
        // Each round adds a cell to the axis whose cells are longest, the earlier axis winning a
        // tie. With extents 10, 5, 1, a target of 4 and no limit reached, x grows to 2, then 3,
        // then y to 2. The result is 6 cells, so the product can overshoot the target.
        while (target >= 2 && n[0] * n[1] * n[2] < target) {
            int best = -1;
            float best_ratio = 0.0f;
            for (int a = 0; a < 3; ++a) {
                if (n[a] >= limit[a]) continue;
                const float ratio = std::max(extent[a], 0.001f) / static_cast<float>(n[a]);
                if (best < 0 || ratio > best_ratio) {
                    best = a;
                    best_ratio = ratio;
                }
            }
            if (best < 0) break;  // every axis is at its margin limit
            ++n[best];
        }
    }
    return GridCounts{std::max<uint64_t>(n[0], 1), std::max<uint64_t>(n[1], 1),
                      std::max<uint64_t>(n[2], 1)};
}

// Each finite point is owned by exactly one chunk and is also listed in the points of each chunk
// whose cell lies within the margin of it. Points that are not finite appear in no chunk.
std::vector<GridChunk> plan_grid_chunks(const std::vector<Point3f>& points,
                                        const ChunkingOptions& chunking, float epsilon) {
    const size_t n_points = points.size();
    std::vector<GridChunk> chunks;
    const FiniteBounds bounds = planning_bounds(points);
    const uint64_t finite = bounds.finite;
    float lo[3], hi[3];
    for (int a = 0; a < 3; ++a) lo[a] = bounds.lo[a], hi[a] = bounds.hi[a];
    if (finite > 0) {
        float extent[3], cell[3];
        for (int a = 0; a < 3; ++a) {
            // The padding gives a flat axis an extent of about 0.002 instead of zero, which would
            // make the divisions by the cell edge meaningless.
            lo[a] -= 0.001f;
            hi[a] += 0.001f;
            extent[a] = hi[a] - lo[a];
        }
        // Since the planned cell edge is not shorter than this margin, a point's halo reaches no
        // farther than the adjacent cells.
        const float margin = epsilon * chunking.overlap_factor;
        const GridCounts g = plan_grid_counts(extent, finite, chunking, margin);
        const uint64_t count[3] = {g.nx, g.ny, g.nz};
        for (int a = 0; a < 3; ++a) cell[a] = extent[a] / static_cast<float>(count[a]);

        std::unordered_map<uint64_t, uint32_t> slot_of;  // cell key -> position in chunks
        slot_of.max_load_factor(1.0f);
        slot_of.reserve(static_cast<size_t>(std::min<uint64_t>(g.nx * g.ny * g.nz, finite)));
        // No real key can equal this start value, so the first lookup goes to the map. Later calls
        // for the same cell as the one before skip it.
        uint64_t last_key = std::numeric_limits<uint64_t>::max();
        uint32_t last_slot = 0;
        // Creates the chunk on first use, so cells that no point reaches cost nothing. The
        // reference holds only until the next call, as a new chunk can move the vector's storage.
        const auto chunk_of = [&](int32_t ix, int32_t iy, int32_t iz) -> GridChunk& {
            // z varies fastest and x slowest: in a grid of 3 x 2 x 1, cell (2, 1, 0) has key (2 *
            // 2 + 1) * 1 + 0 = 5.
            const uint64_t key =
                (g.ny * static_cast<uint64_t>(ix) + static_cast<uint64_t>(iy)) * g.nz +
                static_cast<uint64_t>(iz);
            if (key != last_key) {
                auto it = slot_of.find(key);
                if (it == slot_of.end()) {
                    it = slot_of.emplace(key, static_cast<uint32_t>(chunks.size())).first;
                    chunks.emplace_back();
                    chunks.back().key = key;
                }
                last_key = key;
                last_slot = it->second;
            }
            return chunks[last_slot];
        };

        for (size_t j = 0; j < n_points; ++j) {
            const Point3f& p = points[j];
            if (!is_finite_point(p)) continue;
            const float v[3] = {p.x, p.y, p.z};
            int32_t own[3], from[3], to[3];
            for (int a = 0; a < 3; ++a) {
                own[a] = clamp_cell((v[a] - lo[a]) / cell[a], count[a]);
                // With lo 0, edge 1 and margin 0.2, a point at 1.1 is owned by cell 1, but its
                // range runs from floor(0.9) = 0 to floor(1.3) = 1, so both cells list it.
                from[a] = clamp_cell(std::floor(((v[a] - margin) - lo[a]) / cell[a]), count[a]);
                to[a] = clamp_cell(std::floor(((margin + v[a]) - lo[a]) / cell[a]), count[a]);
            }
            const uint32_t index = static_cast<uint32_t>(j);
            // Points are visited by rising index, so both lists of a chunk end up in ascending
            // order.
            chunk_of(own[0], own[1], own[2]).owned.push_back(index);
            for (int32_t x = from[0]; x <= to[0]; ++x)
                for (int32_t y = from[1]; y <= to[1]; ++y)
                    for (int32_t z = from[2]; z <= to[2]; ++z)
                        chunk_of(x, y, z).points.push_back(index);
        }
        // Chunks were created in the order points reached them; sorting by key makes their order
        // independent of that. The positions in slot_of no longer hold afterwards.
        std::sort(chunks.begin(), chunks.end(),
                  [](const GridChunk& a, const GridChunk& b) { return a.key < b.key; });
    }

    // Counted before the placeholder is added, so a cloud without finite points reports 0 chunks
    // although one is returned.
    std::string line = "[floodfacet] Stage 2/6: chunking prepared with " +
                       std::to_string(chunks.size()) + " chunk(s)";
    if (!chunking.enabled) line += " (chunking disabled)";
    write_console_line(line);

    if (chunks.empty()) chunks.emplace_back();  // an empty chunk of key 0: no finite point
    return chunks;
}

}  // namespace floodfacet
