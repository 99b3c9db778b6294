#pragma once
// Distance tests of one query point against a run of NeighborGrid slots.
//
// Input:  the grid's per-slot coordinates (xs, ys, zs, padded past the last slot), a query
//         point q, a radius value and a run of slots [from, to).
// Output: the slots t of the run whose squared distance d2 = (dx*dx + dy*dy) + dz*dz, with
//         dx = q.x - xs[t] etc. in single precision, is below the value: their number
//         (count_near) or a call f(t) for each (for_each_near), in slot order. The same d2 as
//         the grid's own search, and the same from either end of a pair.

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/point_cloud.hpp"

namespace patchweld {

struct SlotCoords {
    const float* xs;
    const float* ys;
    const float* zs;
};

#if defined(__SSE2__)

// Mask of the four slots from s that lie within the value of q.
struct NearTest {
    __m128 x, y, z, value;
    NearTest(const Point3f& q, float v)
        : x(_mm_set1_ps(q.x)), y(_mm_set1_ps(q.y)), z(_mm_set1_ps(q.z)), value(_mm_set1_ps(v)) {}
    unsigned mask4(const SlotCoords& c, uint32_t s) const {
        const __m128 dx = _mm_sub_ps(x, _mm_loadu_ps(c.xs + s));
        const __m128 dy = _mm_sub_ps(y, _mm_loadu_ps(c.ys + s));
        const __m128 dz = _mm_sub_ps(z, _mm_loadu_ps(c.zs + s));
        const __m128 d2 =
            _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
        return static_cast<unsigned>(_mm_movemask_ps(_mm_cmplt_ps(d2, value)));
    }
};

#else

struct NearTest {
    float x, y, z, value;
    NearTest(const Point3f& q, float v) : x(q.x), y(q.y), z(q.z), value(v) {}
    unsigned mask4(const SlotCoords& c, uint32_t s) const {
        unsigned hits = 0;
        for (unsigned l = 0; l < 4; ++l) {
            const float dx = x - c.xs[s + l], dy = y - c.ys[s + l], dz = z - c.zs[s + l];
            hits |= static_cast<unsigned>((dx * dx + dy * dy) + dz * dz < value) << l;
        }
        return hits;
    }
};

#endif

// Lanes of a group of four at s that lie before `to`.
inline unsigned lanes_before(uint32_t s, uint32_t to) {
    return to - s >= 4 ? 0xFu : (1u << (to - s)) - 1u;
}

inline uint32_t count_near(const SlotCoords& c, const NearTest& t, uint32_t from, uint32_t to) {
    uint32_t n = 0;
    for (uint32_t s = from; s < to; s += 4)
        n += static_cast<uint32_t>(__builtin_popcount(t.mask4(c, s) & lanes_before(s, to)));
    return n;
}

template <class F>
void for_each_near(const SlotCoords& c, const NearTest& t, uint32_t from, uint32_t to, F&& f) {
    for (uint32_t s = from; s < to; s += 4) {
        unsigned hits = t.mask4(c, s) & lanes_before(s, to);
        while (hits != 0) {
            f(s + static_cast<uint32_t>(__builtin_ctz(hits)));
            hits &= hits - 1u;
        }
    }
}

}  // namespace patchweld
