#include "subsampling/subsample.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/neighbor_grid.hpp"

namespace {

constexpr uint32_t kNotIndexed = std::numeric_limits<uint32_t>::max();

// The single-precision test: dy*dy, then + dx*dx and + dz*dz, each addition fused.
template <class Fma>
struct SingleTest {
    float r2;
    Fma fma;
    __attribute__((always_inline)) bool operator()(const Point3f& a, float bx, float by,
                                                   float bz) const {
        const float dx = bx - a.x, dy = by - a.y, dz = bz - a.z;
        return fma(dz, dz, fma(dx, dx, dy * dy)) <= r2;
    }
};

// The double-precision test, for an r whose square overflows single precision.
struct DoubleTest {
    double r2;
    bool operator()(const Point3f& a, float bx, float by, float bz) const {
        const double dx = double(bx) - double(a.x), dy = double(by) - double(a.y),
                     dz = double(bz) - double(a.z);
        return (dx * dx + dy * dy) + dz * dz <= r2;
    }
};

// The edge of the grid's cells, in search reaches: fewer, fuller cells make a search visit
// fewer cells and columns (the walk's main cost), at the price of more candidates.
constexpr double kReachesPerCell = 3.0;

// A squared distance beyond which no pair passes a test against r2: room for the rounding of
// the differences, the products and the sums, and for their underflow below 2^-126.
double search_reach2(double r2) { return (r2 + 0x1p-147) * (1.0 + 0x1p-20); }

// Open slots (neither kept nor suppressed yet), one bit each.
class OpenSlots {
public:
    explicit OpenSlots(size_t count) : words_(count / 64 + 1, 0) {
        for (size_t w = 0; w < count / 64; ++w) words_[w] = ~uint64_t(0);
        if (count % 64) words_[count / 64] = (uint64_t(1) << (count % 64)) - 1;
    }
    bool open(uint32_t s) const { return (words_[s >> 6] >> (s & 63)) & 1; }
    void close(uint32_t s) { words_[s >> 6] &= ~(uint64_t(1) << (s & 63)); }
    // Calls f(s) for every open slot s in [begin, end), which f may close.
    template <class F>
    __attribute__((always_inline)) void for_each_open(uint32_t begin, uint32_t end, F f) {
        uint32_t w = begin >> 6;
        const uint32_t last = (end - 1) >> 6;
        uint64_t word = words_[w] & (~uint64_t(0) << (begin & 63));
        for (;;) {
            if (w == last) word &= ~uint64_t(0) >> (63 - ((end - 1) & 63));
            while (word != 0) {
                f((w << 6) + uint32_t(__builtin_ctzll(word)));
                word &= word - 1;
            }
            if (w == last) return;
            word = words_[++w];
        }
    }

private:
    std::vector<uint64_t> words_;
};

// The greedy walk in input order over the indexed (finite) points: keep[i] = 1 for the kept
// ones. Always inlined, so that the instance inside the FMA-enabled function uses the
// instruction.
template <class Test>
__attribute__((always_inline)) inline void walk(const Point3f* points, size_t n,
                                                const NeighborGrid& grid, double reach2,
                                                const std::vector<uint32_t>& slot_of,
                                                uint8_t* keep, Test within) {
    const float* const xs = grid.xs();
    const float* const ys = grid.ys();
    const float* const zs = grid.zs();
    OpenSlots open(grid.size());
    NeighborGrid::ColumnCache cache;
    NeighborGrid::Run runs[NeighborGrid::kMaxRuns];
    for (size_t i = 0; i < n; ++i) {
        const uint32_t si = slot_of[i];
        if (si == kNotIndexed || !open.open(si)) continue;
        keep[i] = 1;
        open.close(si);
        const Point3f p = points[i];
        const int count = grid.runs_near(p, reach2, runs, &cache);
        for (int k = 0; k < count; ++k)
            open.for_each_open(runs[k].begin, runs[k].end, [&](uint32_t s) {
                if (within(p, xs[s], ys[s], zs[s])) open.close(s);
            });
    }
}

struct LibFma {
    float operator()(float a, float b, float c) const { return std::fma(a, b, c); }
};

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("fma"))) void walk_single_fma(const Point3f* points, size_t n,
                                                    const NeighborGrid& grid, double reach2,
                                                    const std::vector<uint32_t>& slot_of,
                                                    uint8_t* keep, float r2) {
    const auto fma = [](float a, float b, float c) { return __builtin_fmaf(a, b, c); };
    walk(points, n, grid, reach2, slot_of, keep, SingleTest<decltype(fma)>{r2, fma});
}
bool cpu_has_fma() { return __builtin_cpu_supports("fma"); }
#else
void walk_single_fma(const Point3f* points, size_t n, const NeighborGrid& grid, double reach2,
                     const std::vector<uint32_t>& slot_of, uint8_t* keep, float r2) {
    walk(points, n, grid, reach2, slot_of, keep, SingleTest<LibFma>{r2, {}});
}
bool cpu_has_fma() { return true; }
#endif

}  // namespace

std::vector<uint8_t> spatial_subsample_keep(const Point3f* points, size_t n, float r) {
    if (!(r > 0.0f)) throw std::runtime_error("min_distance must be > 0");
    if (n == 0) return {};
    if (n >= std::numeric_limits<uint32_t>::max())
        throw std::runtime_error("coords has too many points");

    const float r2 = r * r;
    const bool single = std::isfinite(r2);
    const double test_r2 = single ? double(r2) : double(r) * double(r);
    const double reach = std::sqrt(search_reach2(test_r2));
    const double reach2 = reach * reach;

    // Points with a non-finite coordinate are not indexed: kept, and never a candidate.
    const NeighborGrid grid(points, n, nullptr, 0, reach * kReachesPerCell, 1);
    std::vector<uint32_t> slot_of(n, kNotIndexed);
    for (size_t s = 0; s < grid.size(); ++s) slot_of[grid.index(s)] = uint32_t(s);
    std::vector<uint8_t> keep(n);
    for (size_t i = 0; i < n; ++i) keep[i] = slot_of[i] == kNotIndexed;
    if (!single)
        walk(points, n, grid, reach2, slot_of, keep.data(), DoubleTest{test_r2});
    else if (cpu_has_fma())
        walk_single_fma(points, n, grid, reach2, slot_of, keep.data(), r2);
    else
        walk(points, n, grid, reach2, slot_of, keep.data(), SingleTest<LibFma>{r2, {}});
    return keep;
}
