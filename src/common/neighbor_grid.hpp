#pragma once
// NeighborGrid: exact radius searches over the occupied cells of a grid of cubic cells.
//
// Input:  points (only those with three finite coordinates are indexed), optionally a subset of
//         their indices, the largest reach a search will need (a Euclidean length) and the
//         number of cells per reach (1 or 2, or 0 to choose by the points per cell: more cells
//         trim more candidates, fewer cells mean fewer cell lookups).
// Output: runs_near(q, reach2) gives runs of slots that hold every indexed point closer than
//         sqrt(reach2) to q; radius_for_each(q, value, f) calls f(index, d2) for every indexed
//         point with d2 < value, d2 = (dx*dx + dy*dy) + dz*dz in single precision (the distance
//         of PointKdTree), so both give the same result sets. reach2 and value may not exceed
//         reach^2.
//
// The indexed points are stored in cell order (slots), coordinates as structure-of-arrays.
// Cells are keyed by 64-bit integer coordinates per axis and only occupied cells exist, so
// memory follows the indexed points and never their extent. Columns of cells along z are kept
// together, sorted by z, so the cells of one column within reach form one run of slots.
// Coordinates more than 2^60 cells from the origin are keyed by their exact value: distinct
// values that far out lie farther apart than the reach, so they never need to share a cell.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/point_cloud.hpp"

class NeighborGrid {
public:
    // A run of slots (or of cells) [begin, end).
    struct Run {
        uint32_t begin, end;
    };
    static constexpr int kMaxCellsPerReach = 2;
    static constexpr int kMaxRuns = (2 * kMaxCellsPerReach + 1) * (2 * kMaxCellsPerReach + 1);

    // The cells around the latest query cell, reused while queries stay in that cell, and the
    // columns around it, reused while they stay within reach. One per thread; valid for one grid.
    struct ColumnCache {
        static constexpr int kLevels = 2 * kMaxCellsPerReach + 2;
        // per (dx, dy): the column's cells, and per dz = -k .. k + 1 the first cell and the
        // first slot of its cells with z at least the query's z + dz
        struct Block {
            Run columns[kMaxRuns];
            uint32_t cell_from[kMaxRuns][kLevels];
            uint32_t slot_from[kMaxRuns][kLevels];
        };
        int64_t x = 0, y = 0, z = 0;
        bool valid = false;
        int current = 0;
        Block blocks[2];  // the current block and the one the next fill writes
    };

    NeighborGrid() = default;

    // Indexes the finite points among points[ids[0..count)], or among points[0..n) when ids is
    // null, for searches that reach at most `reach`.
    NeighborGrid(const Point3f* points, size_t n, const uint32_t* ids, size_t count, double reach,
                 int cells_per_reach) {
        build(points, ids ? count : n, ids, reach, cells_per_reach);
    }
    // All points, for searches of radius values up to radius_value (compared with squared
    // distances, like PointKdTree's).
    NeighborGrid(const std::vector<Point3f>& points, float radius_value, int cells_per_reach = 0) {
        build(points.data(), points.size(), nullptr, reach_of_value(radius_value),
              cells_per_reach);
    }

    // The Euclidean reach of a radius value: the square root, widened to double.
    static double reach_of_value(float value) {
        return value > 0.0f ? std::sqrt(static_cast<double>(value)) : 0.0;
    }

    size_t size() const { return index_.size(); }
    bool empty() const { return index_.empty(); }
    uint32_t index(size_t slot) const { return index_[slot]; }
    const std::vector<uint32_t>& indices() const { return index_; }
    // Coordinates per slot, followed by kPad NaN entries so that wide loads may run past a run.
    const float* xs() const { return xs_.data(); }
    const float* ys() const { return ys_.data(); }
    const float* zs() const { return zs_.data(); }
    static constexpr size_t kPad = 8;

    size_t num_cells() const { return cell_z_.size(); }
    uint32_t cell_of(size_t slot) const { return cell_of_[slot]; }
    Run cell(size_t c) const { return Run{cell_start_[c], cell_start_[c + 1]}; }
    // The slots of a run of cells.
    Run slots_of(const Run& cells) const {
        return Run{cell_start_[cells.begin], cell_start_[cells.end]};
    }
    int cells_per_reach() const { return k_; }

    // Renumbers the indexed points by slot: afterwards index(s) == s and searches report slots.
    // Returns, per slot, the index the point had before; the caller reorders its points to
    // match (the indexed points first, in slot order).
    std::vector<uint32_t> number_by_slot() {
        std::vector<uint32_t> before(index_);
        for (size_t s = 0; s < index_.size(); ++s) index_[s] = static_cast<uint32_t>(s);
        by_slot_ = true;
        return before;
    }
    bool slots_are_indices() const { return by_slot_; }

    // Runs of slots that hold every indexed point closer than sqrt(reach2) to q (at most
    // kMaxRuns); returns their number. Columns and cells wholly out of reach (with a margin far
    // above single-precision rounding) are left out. A non-finite q has no neighbours.
    int runs_near(const Point3f& q, double reach2, Run* out, ColumnCache* cache = nullptr) const {
        if (index_.empty()) return 0;
        if (one_cell_) {
            out[0] = Run{0, static_cast<uint32_t>(index_.size())};
            return 1;
        }
        if (!is_finite_point(q) || !(reach2 >= 0.0)) return 0;
        const float v[3] = {q.x, q.y, q.z};
        double t[3];
        int64_t c[3];
        for (int a = 0; a < 3; ++a) {
            t[a] = position(v[a], inv_edge_);
            c[a] = axis_cell(v[a], inv_edge_);
        }
        ColumnCache local;
        ColumnCache& block = cache ? *cache : local;
        if (!block.valid || block.x != c[0] || block.y != c[1] || block.z != c[2])
            fill_block(c, block);
        // Reach in cell units, squared, widened so that no point the distance test accepts is
        // lost; how many cells it spans on either side.
        const double rc2 = reach2 * (1.0 + 1e-5) * inv_edge_ * inv_edge_ + 1e-9;
        const int span = std::min<int>(k_, static_cast<int>(std::sqrt(rc2)) + 1);
        double g[3][2 * kMaxCellsPerReach + 1];
        int lo[3], hi[3];
        for (int a = 0; a < 3; ++a) {
            const bool far = is_far(c[a]);
            lo[a] = far ? 0 : -span;
            hi[a] = far ? 0 : span;
            for (int d = lo[a]; d <= hi[a]; ++d)
                g[a][d + kMaxCellsPerReach] = far ? 0.0 : gap2(t[a], c[a] + d);
        }
        // The gaps along z fall, then rise: the end cells have the largest.
        const double z_gap_max =
            std::max(g[2][lo[2] + kMaxCellsPerReach], g[2][hi[2] + kMaxCellsPerReach]);
        const int width = 2 * k_ + 1;
        int count = 0;
        for (int dx = lo[0]; dx <= hi[0]; ++dx) {
            const double gx = g[0][dx + kMaxCellsPerReach];
            if (gx > rc2) continue;
            const int row = (dx + k_) * width + k_;
            for (int dy = lo[1]; dy <= hi[1]; ++dy) {
                const uint32_t* const from = block.blocks[block.current].slot_from[row + dy];
                if (from[0] == from[2 * k_ + 1]) continue;  // no cell within k along z
                const double left = rc2 - gx - g[1][dy + kMaxCellsPerReach];
                if (left < 0.0) continue;
                int zl = lo[2], zh = hi[2];
                if (left < z_gap_max) {
                    while (zl <= zh && g[2][zl + kMaxCellsPerReach] > left) ++zl;
                    while (zh >= zl && g[2][zh + kMaxCellsPerReach] > left) --zh;
                    if (zl > zh) continue;
                }
                const uint32_t begin = from[zl + k_], end = from[zh + k_ + 1];
                if (begin < end) out[count++] = Run{begin, end};
            }
        }
        return count;
    }

    // Cells of the (2k+1)^3 block around cell c, as runs of cells (at most (2k+1)^2).
    int neighbour_cells(size_t c, Run* out) const {
        if (one_cell_) {
            out[0] = Run{0, 1};
            return 1;
        }
        const int64_t x = column_x_[cell_column_[c]], y = column_y_[cell_column_[c]];
        const int64_t z = cell_z_[c];
        const bool fx = is_far(x), fy = is_far(y), fz = is_far(z);
        int count = 0;
        for (int dx = -k_; dx <= k_; ++dx)
            for (int dy = -k_; dy <= k_; ++dy) {
                Run col;
                if ((fx && dx != 0) || (fy && dy != 0) || !find_column(x + dx, y + dy, col))
                    continue;
                const uint32_t first = first_cell_from(col, fz ? z : z - k_);
                const uint32_t last = first_cell_from(Run{first, col.end}, (fz ? z : z + k_) + 1);
                if (first < last) out[count++] = Run{first, last};
            }
        return count;
    }

    // Calls f(index, d2) for every indexed point with d2 < value, four candidates at a time.
    template <class F>
    void radius_for_each(const Point3f& q, float value, F&& f,
                         ColumnCache* cache = nullptr) const {
        // Locals, so that the callback's writes cannot force reloads inside the scan.
        const Query4 v(q, value);
        const float* const xs = xs_.data();
        const float* const ys = ys_.data();
        const float* const zs = zs_.data();
        const uint32_t* const ids = index_.data();
        Run runs[kMaxRuns];
        const int count = runs_near(q, static_cast<double>(value), runs, cache);
        for (int r = 0; r < count; ++r) {
            const uint32_t to = runs[r].end;
            for (uint32_t s = runs[r].begin; s < to; s += 4) {
                float dist[4];
                unsigned hits = v.near4(xs + s, ys + s, zs + s, dist);
                if (to - s < 4) hits &= (1u << (to - s)) - 1u;
                while (hits != 0) {
                    const unsigned lane = static_cast<unsigned>(__builtin_ctz(hits));
                    hits &= hits - 1u;
                    f(ids[s + lane], dist[lane]);
                }
            }
        }
    }

    // Like radius_for_each, but only for the points whose bit is set in `bits` and clear in
    // `skip` and in `skip2` (bit s of word s / 64 for slot s; a null skip skips nothing); needs
    // slots_are_indices(). Other points are passed over before their distance is computed.
    // `summary`, when given, has bit w set for every word w of `bits` that is not zero (bit w of
    // summary word w / 64): words of no point are then passed over 64 at a time.
    template <class F>
    void available_for_each(const Point3f& q, float value, const uint64_t* bits,
                            const uint64_t* summary, const uint64_t* skip, F&& f,
                            ColumnCache* cache = nullptr, const uint64_t* skip2 = nullptr) const {
        const Query4 v(q, value);
        const float* const xs = xs_.data();
        const float* const ys = ys_.data();
        const float* const zs = zs_.data();
        Run runs[kMaxRuns];
        const int count = runs_near(q, static_cast<double>(value), runs, cache);
        for (int r = 0; r < count; ++r) {
            const uint32_t begin = runs[r].begin, end = runs[r].end;
            const uint32_t w0 = begin >> 6, w1 = (end - 1) >> 6;
            const auto visit = [&](uint32_t w) {
                uint64_t open = bits[w];
                if (skip) open &= ~skip[w];
                if (skip2) open &= ~skip2[w];
                if (w == w0) open &= ~uint64_t(0) << (begin & 63u);
                if (w == w1 && (end & 63u) != 0) open &= (uint64_t(1) << (end & 63u)) - 1u;
                while (open != 0) {
                    // The group of four slots that holds the first open one.
                    const uint32_t g = static_cast<uint32_t>(__builtin_ctzll(open)) & ~3u;
                    unsigned hits = static_cast<unsigned>(open >> g) & 0xFu;
                    open &= ~(uint64_t(0xF) << g);
                    const uint32_t s = (w << 6) + g;
                    float dist[4];
                    hits &= v.near4(xs + s, ys + s, zs + s, dist);
                    while (hits != 0) {
                        const unsigned lane = static_cast<unsigned>(__builtin_ctz(hits));
                        hits &= hits - 1u;
                        f(s + lane, dist[lane]);
                    }
                }
            };
            if (summary == nullptr) {
                for (uint32_t w = w0; w <= w1; ++w) visit(w);
                continue;
            }
            for (uint32_t sw = w0 >> 6; sw <= (w1 >> 6); ++sw) {
                uint64_t words = summary[sw];
                if (sw == (w0 >> 6)) words &= ~uint64_t(0) << (w0 & 63u);
                if (sw == (w1 >> 6) && (w1 & 63u) != 63u) words &= (uint64_t(2) << (w1 & 63u)) - 1u;
                while (words != 0) {
                    const uint32_t w = (sw << 6) + static_cast<uint32_t>(__builtin_ctzll(words));
                    words &= words - 1u;
                    visit(w);
                }
            }
        }
    }

private:
    static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
    static constexpr double kFarCells = 1152921504606846976.0;  // 2^60
    static constexpr int64_t kFarBase = int64_t(1) << 61;

    static bool is_far(int64_t c) { return c >= kFarBase || c < -kFarBase; }

    // Position of a value along one axis in cell units. Cell borders sit a fraction of a cell
    // off the whole multiples of the edge, so that surfaces at round coordinates (a wall at
    // 0, a floor at 2.5) do not straddle a border.
    static constexpr double kBorderShift = 0.3819660112501051;
    static double position(float v, double inv_edge) {
        return static_cast<double>(v) * inv_edge + kBorderShift;
    }

    // Cell coordinate of a finite value along one axis.
    static int64_t axis_cell(float v, double inv_edge) {
        const double t = position(v, inv_edge);
        if (t < kFarCells && t > -kFarCells) {
            const int64_t i = static_cast<int64_t>(t);  // toward zero, then down
            return i - (t < static_cast<double>(i) ? 1 : 0);
        }
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        const int64_t c = kFarBase + static_cast<int64_t>(bits & 0x7FFFFFFFu);
        return v > 0.0f ? c : -c;
    }

    // Squared distance in cell units from position t to cell i along one axis (0 inside it).
    static double gap2(double t, int64_t i) {
        const double lo = static_cast<double>(i);
        double d = 0.0;
        if (t < lo)
            d = lo - t;
        else if (t > lo + 1.0)
            d = t - lo - 1.0;
        return d * d;
    }

    // One query against four consecutive slots: the squared distances (query minus point,
    // single precision, summed x, y, z in that order) and the mask of those below the value.
    struct Query4 {
#if defined(__SSE2__)
        __m128 x, y, z, value;
        Query4(const Point3f& q, float v)
            : x(_mm_set1_ps(q.x)), y(_mm_set1_ps(q.y)), z(_mm_set1_ps(q.z)), value(_mm_set1_ps(v)) {}
        unsigned near4(const float* xs, const float* ys, const float* zs, float* dist) const {
            const __m128 dx = _mm_sub_ps(x, _mm_loadu_ps(xs));
            const __m128 dy = _mm_sub_ps(y, _mm_loadu_ps(ys));
            const __m128 dz = _mm_sub_ps(z, _mm_loadu_ps(zs));
            const __m128 d2 =
                _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
            _mm_storeu_ps(dist, d2);
            return static_cast<unsigned>(_mm_movemask_ps(_mm_cmplt_ps(d2, value)));
        }
#else
        float x, y, z, value;
        Query4(const Point3f& q, float v) : x(q.x), y(q.y), z(q.z), value(v) {}
        unsigned near4(const float* xs, const float* ys, const float* zs, float* dist) const {
            unsigned hits = 0;
            for (unsigned l = 0; l < 4; ++l) {
                const float dx = x - xs[l], dy = y - ys[l], dz = z - zs[l];
                dist[l] = dx * dx + dy * dy + dz * dz;
                hits |= static_cast<unsigned>(dist[l] < value) << l;
            }
            return hits;
        }
#endif
    };

    // Open-addressing table from column (x, y) to its run of cells.
    struct ColumnSlot {
        int64_t x, y;
        uint32_t column;  // kNone when empty
    };

    size_t column_home(int64_t x, int64_t y) const {
        uint64_t h = static_cast<uint64_t>(x) * 0x9E3779B97F4A7C15ull;
        h ^= (static_cast<uint64_t>(y) + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        return static_cast<size_t>(h >> column_shift_);
    }

    // The column's cells; false when the column holds no cell.
    bool find_column(int64_t x, int64_t y, Run& out) const {
        for (size_t i = column_home(x, y);; i = (i + 1) & column_mask_) {
            const ColumnSlot& s = column_table_[i];
            if (s.column == kNone) return false;
            if (s.x == x && s.y == y) {
                out = Run{column_first_[s.column], column_first_[s.column + 1]};
                return true;
            }
        }
    }

    // The first cell of the column run `col` whose z is at least z (col.end when none). The z
    // coordinates of a column's cells ascend by at least 1 from cell to cell, so the answer lies
    // at most z - (first z) cells in; in a column without gaps it lies exactly there.
    uint32_t first_cell_from(Run col, int64_t z) const {
        const int64_t* const cz = cell_z_.data();
        if (col.begin == col.end || z <= cz[col.begin]) return col.begin;
        const uint64_t offset = static_cast<uint64_t>(z) - static_cast<uint64_t>(cz[col.begin]);
        const uint32_t bound =
            offset < col.end - col.begin ? col.begin + static_cast<uint32_t>(offset) : col.end;
        if (cz[bound - 1] < z) return bound;
        return static_cast<uint32_t>(std::lower_bound(cz + col.begin, cz + bound - 1, z) - cz);
    }

    // The cells (and slots) from which each column within k of (c[0], c[1]) holds cells of z at
    // least c[2] + dz, dz = -k .. k + 1; on a far axis only the cell's own coordinate counts.
    // What the cache knew of a column still within reach is taken over, shifted along z.
    void fill_block(const int64_t c[3], ColumnCache& cache) const {
        const bool fx = is_far(c[0]), fy = is_far(c[1]), fz = is_far(c[2]);
        const int width = 2 * k_ + 1, levels = 2 * k_ + 2;
        const ColumnCache::Block& old = cache.blocks[cache.current];
        ColumnCache::Block& now = cache.blocks[1 - cache.current];
        const bool reuse = cache.valid && !fx && !fy && !is_far(cache.x) && !is_far(cache.y);
        // Levels move by the change of z; a far z (or a far old z) keeps none.
        const int64_t shift = (reuse && !fz && !is_far(cache.z)) ? c[2] - cache.z : levels;
        // The z of each level; a far z has only its own coordinate (levels below it as its own,
        // above it as the next).
        int64_t level_z[ColumnCache::kLevels];
        for (int l = 0; l < levels; ++l) level_z[l] = fz ? c[2] + (l > k_ ? 1 : 0) : c[2] + l - k_;
        const int64_t* const cz = cell_z_.data();
        const uint32_t* const start = cell_start_.data();
        for (int dx = -k_; dx <= k_; ++dx)
            for (int dy = -k_; dy <= k_; ++dy) {
                const int i = (dx + k_) * width + (dy + k_);
                uint32_t* const cells = now.cell_from[i];
                uint32_t* const slots = now.slot_from[i];
                Run col{0, 0};
                const int64_t ox = reuse ? c[0] + dx - cache.x : k_ + 1;
                const int64_t oy = reuse ? c[1] + dy - cache.y : k_ + 1;
                const bool known = ox >= -k_ && ox <= k_ && oy >= -k_ && oy <= k_;
                const int j = known ? static_cast<int>((ox + k_) * width + (oy + k_)) : 0;
                if ((fx && dx != 0) || (fy && dy != 0))
                    ;  // no such column
                else if (known)
                    col = old.columns[j];
                else
                    find_column(c[0] + dx, c[1] + dy, col);
                now.columns[i] = col;
                if (col.begin == col.end) {
                    for (int l = 0; l < levels; ++l) cells[l] = col.begin, slots[l] = 0;
                    continue;
                }
                // Levels the old block had: copied; the others scanned forward from the level
                // before (or searched, for the lowest).
                int l = 0;
                uint32_t f = col.begin;
                if (known && shift < 0 && shift > -levels) {
                    const int fresh = static_cast<int>(-shift);
                    f = first_cell_from(col, level_z[0]);
                    for (; l < fresh; ++l) {
                        while (f < col.end && cz[f] < level_z[l]) ++f;
                        cells[l] = f;
                        slots[l] = start[f];
                    }
                    for (; l < levels; ++l) {
                        cells[l] = old.cell_from[j][l - fresh];
                        slots[l] = old.slot_from[j][l - fresh];
                    }
                    continue;
                }
                if (known && shift >= 0 && shift < levels) {
                    for (; l + shift < levels; ++l) {
                        cells[l] = old.cell_from[j][l + shift];
                        slots[l] = old.slot_from[j][l + shift];
                    }
                    if (l > 0) f = cells[l - 1];
                } else {
                    f = first_cell_from(col, level_z[0]);
                }
                for (; l < levels; ++l) {
                    while (f < col.end && cz[f] < level_z[l]) ++f;
                    cells[l] = f;
                    slots[l] = start[f];
                }
            }
        cache.current = 1 - cache.current;
        cache.x = c[0];
        cache.y = c[1];
        cache.z = c[2];
        cache.valid = true;
    }

    void build(const Point3f* points, size_t count, const uint32_t* ids, double reach,
               int cells_per_reach);
    // With min_points_per_cell > 0, gives up (returning false, the grid left unusable) as soon
    // as the cells are known to hold fewer points than that on average.
    bool build_cells(const Point3f* points, std::vector<uint32_t> members, double reach, int k,
                     size_t min_points_per_cell = 0);

    int k_ = 2;
    double inv_edge_ = 0.0;
    bool one_cell_ = false;  // every point in one cell: the reach is infinite
    bool by_slot_ = false;   // index_[s] == s
    std::vector<float> xs_, ys_, zs_;  // per slot, then kPad NaNs
    std::vector<uint32_t> index_;      // per slot: point index
    std::vector<uint32_t> cell_of_;    // per slot: cell
    std::vector<uint32_t> cell_start_;   // per cell: first slot; cells + 1 entries
    std::vector<int64_t> cell_z_;        // per cell: z coordinate
    std::vector<uint32_t> cell_column_;  // per cell: column
    std::vector<int64_t> column_x_, column_y_;  // per column: coordinates
    std::vector<uint32_t> column_first_;    // per column: first cell; columns + 1 entries
    std::vector<ColumnSlot> column_table_;
    size_t column_mask_ = 0;
    unsigned column_shift_ = 64;
};

#include "common/neighbor_grid_build.hpp"
