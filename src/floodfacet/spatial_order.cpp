// Z-order permutation: 10 bits per axis over the bounding box, three radix passes.

#include "floodfacet/spatial_order.hpp"

#include <algorithm>
#include <cmath>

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
    const FiniteBounds b = finite_bounds(points);
    const float* lo = b.lo;
    const float* hi = b.hi;
    float scale[3];
    for (int a = 0; a < 3; ++a) {
        const float extent = hi[a] - lo[a];
        scale[a] = extent > 0.0f && std::isfinite(extent) ? 1024.0f / extent : 0.0f;
    }

    // Codes of 30 bits; non-finite points get 2^30, above every code.
    std::vector<uint32_t> code(n);
    for (size_t i = 0; i < n; ++i) {
        const Point3f& p = points[i];
        if (!is_finite_point(p)) {
            code[i] = 1u << 30;
            continue;
        }
        code[i] = (spread_bits(quantize(p.x, lo[0], scale[0])) << 2) |
                  (spread_bits(quantize(p.y, lo[1], scale[1])) << 1) |
                  spread_bits(quantize(p.z, lo[2], scale[2]));
    }

    // Stable least-significant-digit radix sort on 11-bit digits (the last digit holds bit 30).
    std::vector<uint32_t> order(n), scratch(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    std::vector<size_t> start(2049);
    for (int shift = 0; shift < 33; shift += 11) {
        std::fill(start.begin(), start.end(), 0);
        for (uint32_t i : order) ++start[((code[i] >> shift) & 0x7FFu) + 1];
        for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
        for (uint32_t i : order) scratch[start[(code[i] >> shift) & 0x7FFu]++] = i;
        order.swap(scratch);
    }
    return order;
}

}  // namespace floodfacet
