/*
 * Keeps the points still to be assigned in parallel arrays and finds those that lie on a candidate
 * plane. from_points packs the finite points, take_normals fills the normals through index, and
 * keep_unlabelled later drops the labelled entries; the normals must be filled before either
 * counting or dropping. count_inliers picks a scan by processor, and scan alternates between
 * flagging a block of points and collecting the flagged positions. Those positions refer to the
 * current arrays, so they lose their meaning once keep_unlabelled has compacted them.
 */
#include "flatvote/inlier_pass.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace flatvote {

ActiveSet ActiveSet::from_points(const std::vector<Point3f>& points) {
    ActiveSet s;
    size_t count = 0;
    for (const Point3f& p : points) count += is_finite_point(p) ? 1 : 0;
    for (auto* v : {&s.x, &s.y, &s.z}) v->reserve(count);
    s.index.reserve(count);
    for (size_t i = 0; i < points.size(); ++i) {
        const Point3f& p = points[i];
        if (!is_finite_point(p)) continue;
        s.x.push_back(p.x);
        s.y.push_back(p.y);
        s.z.push_back(p.z);
        s.index.push_back(static_cast<uint32_t>(i));
    }
    return s;
}

void ActiveSet::take_normals(const std::vector<Point3f>& normals) {
    for (auto* v : {&nx, &ny, &nz}) v->resize(index.size());
    for (size_t j = 0; j < index.size(); ++j) {
        const Point3f& q = normals[index[j]];
        nx[j] = q.x;
        ny[j] = q.y;
        nz[j] = q.z;
    }
}

void ActiveSet::keep_unlabelled(const std::vector<int32_t>& labels) {
    size_t kept = 0;
    for (size_t j = 0; j < index.size(); ++j) {
        // kept never passes j, so the copies below overwrite only entries already read. With index
        // {4, 7, 9} and only point 7 labelled, index becomes {4, 9}.
        if (labels[index[j]] >= 0) continue;
        x[kept] = x[j];
        y[kept] = y[j];
        z[kept] = z[j];
        nx[kept] = nx[j];
        ny[kept] = ny[j];
        nz[kept] = nz[j];
        index[kept] = index[j];
        ++kept;
    }
    for (auto* v : {&x, &y, &z, &nx, &ny, &nz}) v->resize(kept);
    index.resize(kept);
}

namespace {

constexpr size_t kBlock = 1024;

// Inlier flags of one block; written in the accepting form so that NaN never passes.
template <class Fma>
__attribute__((always_inline)) inline void block_flags(const ActiveSet& s, size_t begin,
                                                       size_t end, const Hypothesis& h,
                                                       float epsilon, float cos_threshold,
                                                       uint8_t* __restrict flags, Fma fma) {
    const float* __restrict x = s.x.data() + begin;
    const float* __restrict y = s.y.data() + begin;
    const float* __restrict z = s.z.data() + begin;
    const float* __restrict nx = s.nx.data() + begin;
    const float* __restrict ny = s.ny.data() + begin;
    const float* __restrict nz = s.nz.data() + begin;
    const float hx = h.n.x, hy = h.n.y, hz = h.n.z, off = h.offset;
    const size_t m = end - begin;
    for (size_t j = 0; j < m; ++j) {
        const float dist = std::fabs(fma(hz, z[j], hx * x[j] + hy * y[j]) - off);
        // The absolute value lets a normal pointing either way agree with the plane.
        const float agree = std::fabs(fma(hz, nz[j], hx * nx[j] + hy * ny[j]));
        // The single & evaluates both tests without a branch and leaves a flag of exactly 0 or 1,
        // which scan adds to its count.
        flags[j] = static_cast<uint8_t>((dist <= epsilon) & (agree >= cos_threshold));
    }
}

// The pass block by block: flags first, then the positions of the set flags; before each block,
// gives up (returns 0) when the count plus the points left cannot exceed beat.
template <class Fma>
__attribute__((always_inline)) inline size_t scan(const ActiveSet& s, const Hypothesis& h,
                                                  float epsilon, float cos_threshold, size_t beat,
                                                  uint32_t* out, Fma fma) {
    const size_t a = s.size();
    alignas(64) uint8_t flags[kBlock];
    size_t c = 0;
    for (size_t begin = 0; begin < a; begin += kBlock) {
        // With 3000 points, beat 2500 and 400 inliers in the first block, 400 + 1976 = 2376 cannot
        // win, so the scan stops before the second block.
        if (c + (a - begin) <= beat) return 0;
        const size_t end = std::min(a, begin + kBlock);
        block_flags(s, begin, end, h, epsilon, cos_threshold, flags, fma);
        size_t j = 0;
        for (; j + 8 <= end - begin; j += 8) {
            uint64_t word;
            std::memcpy(&word, flags + j, 8);
            if (word == 0) continue;
            for (size_t q = j; q < j + 8; ++q) {
                // Each position is written, but c moves on only for a set flag, so the next write
                // replaces a rejected one. Flags 0, 1, 0, 1 from position 8 leave 9 and 11.
                // Because rejected positions are written too, out needs room for every active
                // entry.
                out[c] = static_cast<uint32_t>(begin + q);
                c += flags[q];
            }
        }
        // Only the last block can have a length that is not a multiple of 8.
        for (; j < end - begin; ++j) {
            out[c] = static_cast<uint32_t>(begin + j);
            c += flags[j];
        }
    }
    return c > beat ? c : 0;
}

struct LibFma {
    float operator()(float a, float b, float c) const { return std::fma(a, b, c); }
};

#if defined(__x86_64__) && defined(__GNUC__)
// The attribute permits AVX2 and FMA instructions here and in the inlined scan, so this may be
// called only once cpu_has_avx2_fma has returned true.
__attribute__((target("avx2,fma"))) size_t scan_avx2(const ActiveSet& s, const Hypothesis& h,
                                                     float epsilon, float cos_threshold,
                                                     size_t beat, uint32_t* out) {
    return scan(s, h, epsilon, cos_threshold, beat, out,
                [](float a, float b, float c) { return __builtin_fmaf(a, b, c); });
}
bool cpu_has_avx2_fma() {
    static const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return ok;
}
#else
size_t scan_avx2(const ActiveSet& s, const Hypothesis& h, float epsilon, float cos_threshold,
                 size_t beat, uint32_t* out) {
    return scan(s, h, epsilon, cos_threshold, beat, out, LibFma{});
}
bool cpu_has_avx2_fma() { return false; }
#endif

}  // namespace

size_t count_inliers(const ActiveSet& active, const Hypothesis& h, float epsilon,
                     float cos_threshold, size_t beat, uint32_t* out) {
    if (cpu_has_avx2_fma()) return scan_avx2(active, h, epsilon, cos_threshold, beat, out);
    return scan(active, h, epsilon, cos_threshold, beat, out, LibFma{});
}

}  // namespace flatvote
