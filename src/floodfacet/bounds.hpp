#pragma once
// Axis-aligned bounds of the finite points of a cloud (points with a NaN or infinite coordinate
// are left out).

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

}  // namespace floodfacet
