#pragma once
// Axis-aligned bounds of the finite points of a cloud (points with a NaN or infinite coordinate
// are left out): all of them, those of their bulk, and the box the chunk grid is planned over.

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

// Per axis, the range that holds all but the outermost 0.1 % of a fixed stride sample of the
// finite points (0 to 0 when there is none); `finite` is the sample's size.
inline FiniteBounds bulk_bounds(const std::vector<Point3f>& points) {
    FiniteBounds b;
    std::vector<float> v[3];
    const size_t step = std::max<size_t>(1, points.size() / 65536);
    for (size_t i = 0; i < points.size(); i += step) {
        const Point3f& p = points[i];
        if (!is_finite_point(p)) continue;
        v[0].push_back(p.x);
        v[1].push_back(p.y);
        v[2].push_back(p.z);
    }
    b.finite = v[0].size();
    for (int a = 0; a < 3 && b.finite > 0; ++a) {
        const size_t cut = v[a].size() / 1000;
        auto first = v[a].begin() + static_cast<std::ptrdiff_t>(cut);
        auto last = v[a].end() - 1 - static_cast<std::ptrdiff_t>(cut);
        std::nth_element(v[a].begin(), first, v[a].end());
        b.lo[a] = *first;
        std::nth_element(v[a].begin(), last, v[a].end());
        b.hi[a] = *last;
    }
    return b;
}

// The box that the chunk grid is planned over: the finite bounds, narrowed on an axis where
// points lie farther beyond the bulk than the bulk's own extent there, to the bounds of the
// points within that reach. So a few far points cannot leave the bulk in one cell; points
// outside the box fall into its border cells.
inline FiniteBounds planning_bounds(const std::vector<Point3f>& points) {
    FiniteBounds b = finite_bounds(points);
    const FiniteBounds bulk = bulk_bounds(points);
    if (bulk.finite < 2) return b;
    const auto coordinate = [](const Point3f& p, int a) { return a == 0 ? p.x : a == 1 ? p.y : p.z; };
    for (int a = 0; a < 3; ++a) {
        const double spread = static_cast<double>(bulk.hi[a]) - bulk.lo[a];
        const double from = bulk.lo[a] - spread, to = bulk.hi[a] + spread;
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
