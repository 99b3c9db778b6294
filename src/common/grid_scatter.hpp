#pragma once
// Scatter of a radius neighbourhood straight from a NeighborGrid, without a callback per point.
//
// Input:  a grid, a query point q, a radius value (squared distances strictly below it count,
//         as in NeighborGrid::radius_for_each).
// Output: ScatterSums of the offsets (point - q) of exactly the points radius_for_each reports.
// grid_scatter finds the slots to scan with runs_near; grid_scatter_runs takes them from the
// caller, so that the queries of one cell can share them.
// Where the processor has AVX2 and FMA, eight candidates at a time, with products in four
// double lanes, or eight where it also has AVX-512; elsewhere one at a time. Only the order of
// the double-precision additions differs between them.

#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define NEIGHBOR_GRID_AVX2 1
#endif

#include "common/neighbor_grid.hpp"
#include "common/scatter_sums.hpp"

namespace grid_scatter_detail {

inline ScatterSums scatter_generic_runs(const NeighborGrid& grid, const Point3f& q, float value,
                                        const NeighborGrid::Run* runs, int count) {
    ScatterSums sums;
    const float qx = q.x, qy = q.y, qz = q.z;
    const float* const xs = grid.xs();
    const float* const ys = grid.ys();
    const float* const zs = grid.zs();
    for (int r = 0; r < count; ++r)
        for (uint32_t s = runs[r].begin; s < runs[r].end; ++s) {
            const float dx = qx - xs[s], dy = qy - ys[s], dz = qz - zs[s];
            if ((dx * dx + dy * dy) + dz * dz < value) sums.add(-dx, -dy, -dz);
        }
    return sums;
}

#if NEIGHBOR_GRID_AVX2

// Six accumulators of four double lanes each: the sums of the offset products.
struct Products {
    __m256d xx, xy, xz, yy, yz, zz;
};

// A product of two single-precision values is exact in double precision, so the fused
// multiply-add here rounds exactly as a product followed by a sum would.
__attribute__((target("avx2,fma"), always_inline)) inline void add_products(Products& a,
                                                                             __m128 x, __m128 y,
                                                                             __m128 z) {
    const __m256d dx = _mm256_cvtps_pd(x), dy = _mm256_cvtps_pd(y), dz = _mm256_cvtps_pd(z);
    a.xx = _mm256_fmadd_pd(dx, dx, a.xx);
    a.xy = _mm256_fmadd_pd(dx, dy, a.xy);
    a.xz = _mm256_fmadd_pd(dx, dz, a.xz);
    a.yy = _mm256_fmadd_pd(dy, dy, a.yy);
    a.yz = _mm256_fmadd_pd(dy, dz, a.yz);
    a.zz = _mm256_fmadd_pd(dz, dz, a.zz);
}

__attribute__((target("avx2,fma"), always_inline)) inline double lane_sum(__m256d v) {
    alignas(32) double d[4];
    _mm256_store_pd(d, v);
    return (d[0] + d[1]) + (d[2] + d[3]);
}

// Eight candidates from slot s: query minus point, as the search computes it (the negated
// offsets, whose products are the same), and the squared distances.
struct Group8 {
    __m256 ex, ey, ez, d2;
};

// A query against the grid's coordinates, eight slots at a time.
struct Query8 {
    const float *xs, *ys, *zs;
    __m256 vx, vy, vz, value;
    __attribute__((target("avx2"), always_inline)) Query8(const NeighborGrid& grid,
                                                          const Point3f& q, float v)
        : xs(grid.xs()), ys(grid.ys()), zs(grid.zs()), vx(_mm256_set1_ps(q.x)),
          vy(_mm256_set1_ps(q.y)), vz(_mm256_set1_ps(q.z)), value(_mm256_set1_ps(v)) {}
    __attribute__((target("avx2"), always_inline)) Group8 at(uint32_t s) const {
        Group8 g;
        g.ex = _mm256_sub_ps(vx, _mm256_loadu_ps(xs + s));
        g.ey = _mm256_sub_ps(vy, _mm256_loadu_ps(ys + s));
        g.ez = _mm256_sub_ps(vz, _mm256_loadu_ps(zs + s));
        g.d2 = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(g.ex, g.ex), _mm256_mul_ps(g.ey, g.ey)),
                             _mm256_mul_ps(g.ez, g.ez));
        return g;
    }
};

__attribute__((target("avx2,fma"))) inline ScatterSums scatter_avx2_runs(
    const NeighborGrid& grid, const Point3f& q, float value, const NeighborGrid::Run* runs,
    int count) {
    const Query8 query(grid, q, value);
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256d zero = _mm256_setzero_pd();
    Products a{zero, zero, zero, zero, zero, zero};
    __m256i hits = _mm256_setzero_si256();
    for (int r = 0; r < count; ++r) {
        const uint32_t to = runs[r].end;
        for (uint32_t s = runs[r].begin; s < to; s += 8) {
            const Group8 g = query.at(s);
            __m256 in = _mm256_cmp_ps(g.d2, query.value, _CMP_LT_OQ);
            if (to - s < 8)
                in = _mm256_and_ps(in, _mm256_castsi256_ps(_mm256_cmpgt_epi32(
                                           _mm256_set1_epi32(static_cast<int>(to - s)), lane)));
            // Adding zeros changes no sum: skip groups with no point in reach.
            if (_mm256_testz_ps(in, in)) continue;
            const __m256 ox = _mm256_and_ps(g.ex, in), oy = _mm256_and_ps(g.ey, in),
                         oz = _mm256_and_ps(g.ez, in);
            add_products(a, _mm256_castps256_ps128(ox), _mm256_castps256_ps128(oy),
                         _mm256_castps256_ps128(oz));
            add_products(a, _mm256_extractf128_ps(ox, 1), _mm256_extractf128_ps(oy, 1),
                         _mm256_extractf128_ps(oz, 1));
            hits = _mm256_sub_epi32(hits, _mm256_castps_si256(in));
        }
    }
    ScatterSums out;
    out.xx = lane_sum(a.xx);
    out.xy = lane_sum(a.xy);
    out.xz = lane_sum(a.xz);
    out.yy = lane_sum(a.yy);
    out.yz = lane_sum(a.yz);
    out.zz = lane_sum(a.zz);
    alignas(32) int32_t h[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(h), hits);
    for (int l = 0; l < 8; ++l) out.count += static_cast<size_t>(h[l]);
    return out;
}

inline bool cpu_has_avx2_fma() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
}

__attribute__((target("avx512f"), always_inline)) inline double lane_sum8(__m512d v) {
    alignas(64) double d[8];
    _mm512_store_pd(d, v);
    return ((d[0] + d[1]) + (d[2] + d[3])) + ((d[4] + d[5]) + (d[6] + d[7]));
}

// The same with eight double lanes: each group's products take six fused multiply-adds.
__attribute__((target("avx512f,avx512vl,avx2,fma"))) inline ScatterSums scatter_avx512_runs(
    const NeighborGrid& grid, const Point3f& q, float value, const NeighborGrid::Run* runs,
    int count) {
    const Query8 query(grid, q, value);
    __m512d xx = _mm512_setzero_pd(), xy = xx, xz = xx, yy = xx, yz = xx, zz = xx;
    size_t hits = 0;
    for (int r = 0; r < count; ++r) {
        const uint32_t to = runs[r].end;
        for (uint32_t s = runs[r].begin; s < to; s += 8) {
            const Group8 g = query.at(s);
            __mmask8 in = _mm256_cmp_ps_mask(g.d2, query.value, _CMP_LT_OQ);
            if (to - s < 8) in = static_cast<__mmask8>(in & ((1u << (to - s)) - 1u));
            if (in == 0) continue;
            const __m512d dx = _mm512_maskz_cvtps_pd(in, g.ex),
                          dy = _mm512_maskz_cvtps_pd(in, g.ey),
                          dz = _mm512_maskz_cvtps_pd(in, g.ez);
            xx = _mm512_fmadd_pd(dx, dx, xx);
            xy = _mm512_fmadd_pd(dx, dy, xy);
            xz = _mm512_fmadd_pd(dx, dz, xz);
            yy = _mm512_fmadd_pd(dy, dy, yy);
            yz = _mm512_fmadd_pd(dy, dz, yz);
            zz = _mm512_fmadd_pd(dz, dz, zz);
            hits += static_cast<size_t>(__builtin_popcount(in));
        }
    }
    ScatterSums out;
    out.xx = lane_sum8(xx);
    out.xy = lane_sum8(xy);
    out.xz = lane_sum8(xz);
    out.yy = lane_sum8(yy);
    out.yz = lane_sum8(yz);
    out.zz = lane_sum8(zz);
    out.count = hits;
    return out;
}

inline bool cpu_has_avx512() {
    static const bool has = cpu_has_avx2_fma() && __builtin_cpu_supports("avx512f") &&
                            __builtin_cpu_supports("avx512vl");
    return has;
}
#else
inline ScatterSums scatter_avx2_runs(const NeighborGrid& grid, const Point3f& q, float value,
                                     const NeighborGrid::Run* runs, int count) {
    return scatter_generic_runs(grid, q, value, runs, count);
}
inline bool cpu_has_avx2_fma() { return false; }
inline ScatterSums scatter_avx512_runs(const NeighborGrid& grid, const Point3f& q, float value,
                                       const NeighborGrid::Run* runs, int count) {
    return scatter_generic_runs(grid, q, value, runs, count);
}
inline bool cpu_has_avx512() { return false; }
#endif

}  // namespace grid_scatter_detail

// Scatter about q over the slots of the given runs, which must hold every point within reach
// of q (the slots of neighbour_cells of q's cell do): for batches of queries from one cell,
// which share the runs.
inline ScatterSums grid_scatter_runs(const NeighborGrid& grid, const Point3f& q, float value,
                                     const NeighborGrid::Run* runs, int count) {
    using namespace grid_scatter_detail;
    if (cpu_has_avx512()) return scatter_avx512_runs(grid, q, value, runs, count);
    return cpu_has_avx2_fma() ? scatter_avx2_runs(grid, q, value, runs, count)
                              : scatter_generic_runs(grid, q, value, runs, count);
}

// Scatter about q of the grid points with squared distance below value.
inline ScatterSums grid_scatter(const NeighborGrid& grid, const Point3f& q, float value,
                                NeighborGrid::ColumnCache* cache = nullptr) {
    NeighborGrid::Run runs[NeighborGrid::kMaxRuns];
    const int count = grid.runs_near(q, static_cast<double>(value), runs, cache);
    return grid_scatter_runs(grid, q, value, runs, count);
}
