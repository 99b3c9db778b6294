#pragma once
// Axis-aligned bounds of the finite points of a cloud (points with a NaN or infinite coordinate
// are left out).

#include <algorithm>
#include <cstddef>
#include <vector>

#include "common/point_cloud.hpp"

namespace floodfacet {

struct FiniteBounds {
    float lo[3] = {0, 0, 0};
    float hi[3] = {0, 0, 0};
    size_t finite = 0;  // number of finite points; lo and hi are 0 when there is none
};

inline FiniteBounds finite_bounds(const std::vector<Point3f>& points) {
    FiniteBounds b;
    for (const Point3f& p : points) {
        if (!is_finite_point(p)) continue;
        const float v[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; ++a) {
            if (b.finite == 0 || v[a] < b.lo[a]) b.lo[a] = v[a];
            if (b.finite == 0 || v[a] > b.hi[a]) b.hi[a] = v[a];
        }
        ++b.finite;
    }
    return b;
}

// The box that the chunk grid is planned over: the finite bounds, narrowed on an axis where a
// few points (at most about one in a thousand) lie farther beyond the bulk than the bulk's own
// extent there, to the bounds of the points within that reach. So far points cannot leave the
// bulk in one cell; points outside the box fall into its border cells. The bulk is read from a
// fixed stride sample of the points.
inline FiniteBounds planning_bounds(const std::vector<Point3f>& points) {
    FiniteBounds b = finite_bounds(points);
    if (b.finite < 2) return b;
    const auto coordinate = [](const Point3f& p, int a) { return a == 0 ? p.x : a == 1 ? p.y : p.z; };
    constexpr size_t kSample = 65536;
    const size_t stride = std::max<size_t>(1, points.size() / kSample);
    std::vector<float> v;
    v.reserve(points.size() / stride + 1);
    for (int a = 0; a < 3; ++a) {
        v.clear();
        for (size_t i = 0; i < points.size(); i += stride)
            if (is_finite_point(points[i])) v.push_back(coordinate(points[i], a));
        if (v.size() < 2) continue;
        std::sort(v.begin(), v.end());
        const size_t cut = v.size() / 1000;
        const double spread = static_cast<double>(v[v.size() - 1 - cut]) - v[cut];
        const double from = v[cut] - spread, to = v[v.size() - 1 - cut] + spread;
        if (b.lo[a] >= from && b.hi[a] <= to) continue;
        bool any = false;
        float lo = 0.0f, hi = 0.0f;
        for (const Point3f& p : points) {
            const float c = coordinate(p, a);
            if (!is_finite_point(p) || c < from || c > to) continue;
            if (!any || c < lo) lo = c;
            if (!any || c > hi) hi = c;
            any = true;
        }
        b.lo[a] = lo;
        b.hi[a] = hi;
    }
    return b;
}

}  // namespace floodfacet
