#pragma once
// Points and normals as packed float triples; row i of the input is element i.

#include <cmath>
#include <vector>

struct Point3f {
    float x;
    float y;
    float z;
};

inline bool is_finite_point(const Point3f& p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

struct PointCloud {
    std::vector<Point3f> points;
    std::vector<Point3f> normals;  // empty, or index-aligned with points
};
