// Z-order permutation: 10 bits per axis over the box of the bulk of the points, radix passes.

#include "floodfacet/spatial_order.hpp"

#include <algorithm>
#include <cmath>

#include "common/radix_order.hpp"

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

// Per axis, the box that holds all but the outermost 0.1 % of (a sample of) the finite points,
// so that a few far points do not squeeze the bulk into a handful of codes.
void bulk_box(const std::vector<Point3f>& points, float lo[3], float hi[3]) {
    std::vector<float> v[3];
    const size_t step = std::max<size_t>(1, points.size() / 65536);
    for (size_t i = 0; i < points.size(); i += step) {
        const Point3f& p = points[i];
        if (!is_finite_point(p)) continue;
        v[0].push_back(p.x);
        v[1].push_back(p.y);
        v[2].push_back(p.z);
    }
    for (int a = 0; a < 3; ++a) {
        lo[a] = hi[a] = 0.0f;
        if (v[a].empty()) continue;
        const size_t cut = v[a].size() / 1000;
        auto first = v[a].begin() + static_cast<std::ptrdiff_t>(cut);
        auto last = v[a].end() - 1 - static_cast<std::ptrdiff_t>(cut);
        std::nth_element(v[a].begin(), first, v[a].end());
        lo[a] = *first;
        std::nth_element(v[a].begin(), last, v[a].end());
        hi[a] = *last;
    }
}

}  // namespace

std::vector<uint32_t> spatial_order(const std::vector<Point3f>& points) {
    const size_t n = points.size();
    float lo[3], hi[3], scale[3];
    bulk_box(points, lo, hi);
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
