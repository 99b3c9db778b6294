#pragma once
// NeighborGrid: radius searches over a dense grid of cubic cells whose edge is a little over
// half the search radius, with the points copied in cell order (one array per coordinate) so a
// search streams through memory, a few candidates at a time.
//
// Input:  the cloud points and the radius value it will serve (compared with squared distances,
//         like PointKdTree's: a point is a result iff its squared distance is below the value).
// Output: radius_for_each(q, value, eps, f) calls f(index, d2) for every finite point with
//         d2 < value, for any value up to the build value; the result set equals PointKdTree's
//         exact search (eps is ignored: the grid is always exact). scatter_sums(q, value) gives
//         the scatter of the same result set about q without calling back per point. Once the
//         caller has renumbered its points by slot (number_by_slot), available_for_each limits
//         a search to the points set in a bitmap, tested before any distance.
// make_neighbor_grid returns nothing when the grid would need more cells than a bound tied to
// the point count (a sparse or far-flung cloud); callers then use the KD-tree.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/point_cloud.hpp"
#include "floodfacet/bounds.hpp"
#include "floodfacet/geometry.hpp"

namespace floodfacet {

class NeighborGrid {
public:
    // Cells per search radius along an axis: a search visits (2k + 1)^2 columns of cells.
    static constexpr int kCellsPerRadius = 2;

    NeighborGrid(const std::vector<Point3f>& points, float radius_value, const float lo[3],
                 const uint64_t counts[3], float edge)
        : value_(radius_value), edge_(edge) {
        for (int a = 0; a < 3; ++a) lo_[a] = lo[a], n_[a] = static_cast<int64_t>(counts[a]);
        const size_t cells = static_cast<size_t>(n_[0] * n_[1] * n_[2]);
        start_.assign(cells + 1, 0);
        std::vector<uint32_t> cell_of(points.size());
        size_t finite = 0;
        for (size_t i = 0; i < points.size(); ++i) {
            if (!is_finite_point(points[i])) {
                cell_of[i] = kNone;
                continue;
            }
            cell_of[i] = static_cast<uint32_t>(cell_id(points[i]));
            ++start_[cell_of[i] + 1];
            ++finite;
        }
        for (size_t c = 0; c < cells; ++c) start_[c + 1] += start_[c];
        // Padded so that a scan may load a few lanes past the last slot.
        xs_.assign(finite + kPad, 0.0f);
        ys_.assign(finite + kPad, 0.0f);
        zs_.assign(finite + kPad, 0.0f);
        index_.resize(finite);
        std::vector<uint32_t> fill(start_.begin(), start_.end() - 1);
        for (size_t i = 0; i < points.size(); ++i) {
            if (cell_of[i] == kNone) continue;
            const uint32_t slot = fill[cell_of[i]]++;
            xs_[slot] = points[i].x;
            ys_[slot] = points[i].y;
            zs_[slot] = points[i].z;
            index_[slot] = static_cast<uint32_t>(i);
        }
    }

    // A run of slots [begin, end): the points of one column of cells.
    struct Run {
        uint32_t begin, end;
    };
    static constexpr int kMaxRuns = (2 * kCellsPerRadius + 1) * (2 * kCellsPerRadius + 1);

    // The non-empty runs that may hold a point closer than sqrt(radius_value) to q, at most
    // kMaxRuns, in slot order; returns how many. Columns and cells that lie wholly beyond that
    // distance (with a margin far above single-precision rounding) are left out.
    int runs_near(const Point3f& q, float radius_value, Run* out) const {
        if (index_.empty()) return 0;
        int64_t c[3];
        double t[3];
        const float v[3] = {q.x, q.y, q.z};
        for (int a = 0; a < 3; ++a) {
            t[a] = axis_position(v[a], a);
            if (!(t[a] >= -kCellsPerRadius && t[a] < static_cast<double>(n_[a] + kCellsPerRadius)))
                return 0;  // no cell within reach
            c[a] = static_cast<int64_t>(std::floor(t[a]));
        }
        const int64_t k = kCellsPerRadius;
        const int64_t z0 = std::max<int64_t>(c[2] - k, 0);
        const int64_t z1 = std::min<int64_t>(c[2] + k, n_[2] - 1);
        if (z0 > z1) return 0;
        const int64_t x1 = std::min<int64_t>(c[0] + k, n_[0] - 1);
        const int64_t y1 = std::min<int64_t>(c[1] + k, n_[1] - 1);
        // Reach in cell units, squared, widened so that no point the search reports is lost;
        // squared gaps from q to each cell in reach, per axis.
        const double e = static_cast<double>(edge_);
        const double reach2 = static_cast<double>(radius_value) * (1.0 + 1e-5) / (e * e) + 1e-9;
        const int64_t x0 = std::max<int64_t>(c[0] - k, 0), y0 = std::max<int64_t>(c[1] - k, 0);
        double gx2[2 * kCellsPerRadius + 1], gy2[2 * kCellsPerRadius + 1],
            gz2[2 * kCellsPerRadius + 1];
        for (int64_t x = x0; x <= x1; ++x) gx2[x - x0] = square(gap(t[0], x));
        for (int64_t y = y0; y <= y1; ++y) gy2[y - y0] = square(gap(t[1], y));
        for (int64_t z = z0; z <= z1; ++z) gz2[z - z0] = square(gap(t[2], z));
        const uint32_t* const start = start_.data();
        const int64_t ny = n_[1], nz = n_[2];
        const int64_t last_z = z1 - z0;
        int count = 0;
        for (int64_t x = x0; x <= x1; ++x)
            for (int64_t y = y0; y <= y1; ++y) {
                // The gaps along z fall, then rise: trim cells out of reach from both ends.
                const double left = reach2 - gx2[x - x0] - gy2[y - y0];
                int64_t lo = 0, hi = last_z;
                while (lo <= hi && gz2[lo] > left) ++lo;
                while (hi >= lo && gz2[hi] > left) --hi;
                if (lo > hi) continue;
                const size_t base = static_cast<size_t>((x * ny + y) * nz + z0);
                const uint32_t from = start[base + lo], to = start[base + hi + 1];
                if (from < to) out[count++] = Run{from, to};
            }
        return count;
    }

    const float* xs() const { return xs_.data(); }
    const float* ys() const { return ys_.data(); }
    const float* zs() const { return zs_.data(); }

    template <class F>
    void radius_for_each(const Point3f& q, float radius_value, float /*eps*/, F&& f) const {
        // Locals, so that the callback's writes cannot force reloads inside the scan.
        const Query4 v(q, radius_value);
        const float* const xs = xs_.data();
        const float* const ys = ys_.data();
        const float* const zs = zs_.data();
        const uint32_t* const ids = index_.data();
        Run runs[kMaxRuns];
        const int count = runs_near(q, radius_value, runs);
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
    // `skip` (bit i of word i / 64 for point i, one readable word past the last point's);
    // needs slots_are_indices(). Other points are passed over before their distance is
    // computed.
    template <class F>
    void available_for_each(const Point3f& q, float radius_value, const uint64_t* bits,
                            const uint64_t* skip, F&& f) const {
        const Query4 v(q, radius_value);
        const float* const xs = xs_.data();
        const float* const ys = ys_.data();
        const float* const zs = zs_.data();
        Run runs[kMaxRuns];
        const int count = runs_near(q, radius_value, runs);
        for (int r = 0; r < count; ++r) {
            const uint32_t to = runs[r].end;
            for (uint32_t base = runs[r].begin; base < to; base += 64) {
                uint64_t open = bits_from(bits, base) & ~bits_from(skip, base);
                if (to - base < 64) open &= (uint64_t(1) << (to - base)) - 1u;
                while (open != 0) {
                    // The group of four slots that holds the first open one.
                    const uint32_t g = static_cast<uint32_t>(__builtin_ctzll(open)) & ~3u;
                    unsigned hits = static_cast<unsigned>(open >> g) & 0xFu;
                    open &= ~(uint64_t(0xF) << g);
                    const uint32_t s = base + g;
                    float dist[4];
                    hits &= v.near4(xs + s, ys + s, zs + s, dist);
                    while (hits != 0) {
                        const unsigned lane = static_cast<unsigned>(__builtin_ctz(hits));
                        hits &= hits - 1u;
                        f(s + lane, dist[lane]);
                    }
                }
            }
        }
    }

    // Renumbers the points by slot: afterwards point index s names the point in slot s, and
    // searches report slots. Returns, per slot, the index the point had before; the caller
    // reorders its points to match (finite points first, in slot order).
    std::vector<uint32_t> number_by_slot() {
        std::vector<uint32_t> before(index_.size());
        for (size_t s = 0; s < index_.size(); ++s) {
            before[s] = index_[s];
            index_[s] = static_cast<uint32_t>(s);
        }
        by_slot_ = true;
        return before;
    }
    bool slots_are_indices() const { return by_slot_; }

    // Scatter about q of the points radius_for_each(q, radius_value) would report: the sums of
    // the products of the offsets (point - q) in double precision, and their count.
    ScatterSums scatter_sums(const Point3f& q, float radius_value) const;

    float radius_value() const { return value_; }

private:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    static constexpr size_t kPad = 8;

    // One query against four consecutive slots: the squared distances (query minus point,
    // single precision, summed x, y, z in that order) and the mask of those below the value.
    struct Query4 {
#if defined(__SSE2__)
        __m128 x, y, z, value;
        Query4(const Point3f& q, float v)
            : x(_mm_set1_ps(q.x)),
              y(_mm_set1_ps(q.y)),
              z(_mm_set1_ps(q.z)),
              value(_mm_set1_ps(v)) {}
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

    // The 64 bits from bit `first` on (bits past the end of the word array read as the padding
    // word's).
    static uint64_t bits_from(const uint64_t* bits, uint32_t first) {
        const uint32_t w = first >> 6, shift = first & 63u;
        uint64_t v = bits[w] >> shift;
        if (shift != 0) v |= bits[w + 1] << (64u - shift);
        return v;
    }

    static double square(double v) { return v * v; }

    // Distance in cell units from position t to cell i along one axis (0 inside it).
    static double gap(double t, int64_t i) {
        const double lo = static_cast<double>(i);
        if (t < lo) return lo - t;
        if (t > lo + 1.0) return t - lo - 1.0;
        return 0.0;
    }

    // Position along axis a in cell units, in double precision so that cell indices of points
    // closer than the radius never differ by more than one.
    double axis_position(float v, int a) const {
        return (static_cast<double>(v) - static_cast<double>(lo_[a])) / static_cast<double>(edge_);
    }

    size_t cell_id(const Point3f& p) const {
        const float v[3] = {p.x, p.y, p.z};
        int64_t c[3];
        for (int a = 0; a < 3; ++a) {
            const double t = std::floor(axis_position(v[a], a));
            const int64_t i = t > 0.0 ? static_cast<int64_t>(t) : 0;
            c[a] = std::min<int64_t>(i, n_[a] - 1);
        }
        return static_cast<size_t>((c[0] * n_[1] + c[1]) * n_[2] + c[2]);
    }

    float value_;
    float edge_;
    float lo_[3];
    int64_t n_[3];
    std::vector<uint32_t> start_;  // per cell, first slot; cells + 1 entries
    std::vector<float> xs_, ys_, zs_;  // finite points in cell order, kPad zeros at the end
    std::vector<uint32_t> index_;      // their cloud indices
    bool by_slot_ = false;             // index_[s] == s
};

// The grid's own scatter scan (always exact, like its searches).
inline ScatterSums neighbour_scatter(const NeighborGrid& grid, const std::vector<Point3f>&,
                                     const Point3f& p, float value, float) {
    return grid.scatter_sums(p, value);
}

// A grid for searches up to radius_value, or none when it would take too many cells.
inline std::unique_ptr<NeighborGrid> make_neighbor_grid(const std::vector<Point3f>& points,
                                                        float radius_value) {
    const FiniteBounds b = finite_bounds(points);
    const size_t finite = b.finite;
    const float* lo = b.lo;
    const float* hi = b.hi;
    if (finite == 0 || !(radius_value > 0.0f) || !std::isfinite(radius_value)) return nullptr;
    // The edge is a little above radius / k, so a ball never reaches past k cells on either side.
    const float edge = std::sqrt(radius_value) * 1.001f / NeighborGrid::kCellsPerRadius;
    const double limit = std::max<double>(1 << 20, 8.0 * static_cast<double>(finite));
    uint64_t counts[3];
    double cells = 1.0;
    for (int a = 0; a < 3; ++a) {
        const double c = std::floor(static_cast<double>(hi[a] - lo[a]) / edge) + 1.0;
        if (!(c >= 1.0) || c > limit) return nullptr;
        counts[a] = static_cast<uint64_t>(c);
        cells *= c;
    }
    if (cells > limit) return nullptr;
    return std::make_unique<NeighborGrid>(points, radius_value, lo, counts, edge);
}

}  // namespace floodfacet
