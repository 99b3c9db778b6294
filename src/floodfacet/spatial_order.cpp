// Z-order permutation: 10 bits per axis over the box of the bulk of the points, radix passes.

#include "floodfacet/spatial_order.hpp"

#include <algorithm>
#include <cmath>

#include "common/radix_order.hpp"
#include "floodfacet/bounds.hpp"

namespace floodfacet {
namespace {

// Spreads the low 10 bits of v so that two zero bits follow each bit.
uint32_t spread_bits(uint32_t v) {
    v &= 0x3FFu;
    v = (v | (v << 16)) & 0x030000FFu;
    v = (v | (v << 8)) & 0x0300F00Fu;
    v = (v | (v << 4)) & 0x030C30C3u;
    v = (v | (v << 2)) & 0x09249249u;
    return v;
}

uint32_t quantize(float v, float lo, float scale) {
    const float q = (v - lo) * scale;
    if (!(q > 0.0f)) return 0;
    if (q >= 1023.0f) return 1023;
    return static_cast<uint32_t>(q);
}

}  // namespace

std::vector<uint32_t> spatial_order(const std::vector<Point3f>& points) {
    const size_t n = points.size();
    // A few far points must not squeeze the bulk into a handful of codes.
    const FiniteBounds bulk = bulk_bounds(points);
    const float* const lo = bulk.lo;
    const float* const hi = bulk.hi;
    float scale[3];
    for (int a = 0; a < 3; ++a) {
        const float extent = hi[a] - lo[a];
        scale[a] = extent > 0.0f && std::isfinite(extent) ? 1024.0f / extent : 0.0f;
    }

    // Codes of 30 bits (points outside the box take the nearest codes); non-finite points get
    // 2^30, above every code.
    std::vector<uint64_t> code(n);
    for (size_t i = 0; i < n; ++i) {
        const Point3f& p = points[i];
        if (!is_finite_point(p)) {
            code[i] = uint64_t(1) << 30;
            continue;
        }
        code[i] = (spread_bits(quantize(p.x, lo[0], scale[0])) << 2) |
                  (spread_bits(quantize(p.y, lo[1], scale[1])) << 1) |
                  spread_bits(quantize(p.z, lo[2], scale[2]));
    }
    return radix_order(code, 31);
}

}  // namespace floodfacet
