// Scatter sums over a NeighborGrid search: eight candidates at a time, branch-free, with an AVX2
// build of the same loop chosen at run time where the processor has it.

#include "floodfacet/neighbor_grid.hpp"

#include <cstring>
#include <cstddef>

namespace floodfacet {
namespace {

using v8f = float __attribute__((vector_size(32)));
using v8i = int32_t __attribute__((vector_size(32)));
using v4f = float __attribute__((vector_size(16)));
using v4d = double __attribute__((vector_size(32)));

// Vector values travel through references: these helpers are always inlined, and no vector
// type crosses a call boundary.
__attribute__((always_inline)) inline void load8(v8f& v, const float* p) {
    std::memcpy(&v, p, sizeof v);
}

__attribute__((always_inline)) inline void halves(const v8f& v, v4d& low, v4d& high) {
    const v4f l = {v[0], v[1], v[2], v[3]};
    const v4f h = {v[4], v[5], v[6], v[7]};
    low = __builtin_convertvector(l, v4d);
    high = __builtin_convertvector(h, v4d);
}

__attribute__((always_inline)) inline double lane_sum(const v4d& v) {
    return (v[0] + v[1]) + (v[2] + v[3]);
}

// The accumulators of one scan: per lane, the double-precision sums of the offset products.
struct Lanes {
    v4d xx = {}, xy = {}, xz = {}, yy = {}, yz = {}, zz = {};
    v8i count = {};

    __attribute__((always_inline)) void add(const v4d& x, const v4d& y, const v4d& z) {
        xx += x * x;
        xy += x * y;
        xz += x * z;
        yy += y * y;
        yz += y * z;
        zz += z * z;
    }
};

// Products of single-precision offsets are exact in double precision, so only the order of the
// additions differs from a point-by-point sum.
__attribute__((always_inline)) inline void scan_run(const float* xs, const float* ys,
                                                    const float* zs, uint32_t from, uint32_t to,
                                                    float qx, float qy, float qz, float value,
                                                    Lanes& acc) {
    const v8f zero = {};
    const v8f vx = zero + qx, vy = zero + qy, vz = zero + qz, vr = zero + value;
    const v8i lane = {0, 1, 2, 3, 4, 5, 6, 7};
    for (uint32_t s = from; s < to; s += 8) {
        // Query minus point, as the search computes it: the negated offsets, whose products
        // are the same.
        v8f ex, ey, ez;
        load8(ex, xs + s);
        load8(ey, ys + s);
        load8(ez, zs + s);
        ex = vx - ex;
        ey = vy - ey;
        ez = vz - ez;
        v8i in = (ex * ex + ey * ey) + ez * ez < vr;
        if (to - s < 8) in &= lane < static_cast<int32_t>(to - s);
        const v8f ox = (v8f)((v8i)ex & in);
        const v8f oy = (v8f)((v8i)ey & in);
        const v8f oz = (v8f)((v8i)ez & in);
        v4d lx, ly, lz, hx, hy, hz;
        halves(ox, lx, hx);
        halves(oy, ly, hy);
        halves(oz, lz, hz);
        acc.add(lx, ly, lz);
        acc.add(hx, hy, hz);
        acc.count -= in;
    }
}

__attribute__((always_inline)) inline ScatterSums scatter_impl(const NeighborGrid& grid,
                                                               const Point3f& q, float value) {
    NeighborGrid::Run runs[NeighborGrid::kMaxRuns];
    const int count = grid.runs_near(q, runs);
    Lanes acc;
    for (int r = 0; r < count; ++r)
        scan_run(grid.xs(), grid.ys(), grid.zs(), runs[r].begin, runs[r].end, q.x, q.y, q.z,
                 value, acc);
    ScatterSums s;
    s.xx = lane_sum(acc.xx);
    s.xy = lane_sum(acc.xy);
    s.xz = lane_sum(acc.xz);
    s.yy = lane_sum(acc.yy);
    s.yz = lane_sum(acc.yz);
    s.zz = lane_sum(acc.zz);
    for (int l = 0; l < 8; ++l) s.count += static_cast<size_t>(acc.count[l]);
    return s;
}

ScatterSums scatter_generic(const NeighborGrid& grid, const Point3f& q,
                            float value) {
    return scatter_impl(grid, q, value);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) ScatterSums scatter_avx2(const NeighborGrid& grid,
                                                         const Point3f& q, float value) {
    return scatter_impl(grid, q, value);
}
bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }
#else
ScatterSums scatter_avx2(const NeighborGrid& grid, const Point3f& q,
                         float value) {
    return scatter_impl(grid, q, value);
}
bool cpu_has_avx2() { return false; }
#endif

using ScatterFn = ScatterSums (*)(const NeighborGrid&, const Point3f&, float);
const ScatterFn scatter_fn = cpu_has_avx2() ? scatter_avx2 : scatter_generic;

}  // namespace

ScatterSums NeighborGrid::scatter_sums(const Point3f& q, float radius_value) const {
    return scatter_fn(*this, q, radius_value);
}

}  // namespace floodfacet
