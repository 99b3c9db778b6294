#pragma once
// The active points of the plane search, packed for the inlier pass, and the pass itself.
//
// Input:  the active points (coordinates, normals, point indices) in active-list order and a
//         hypothesis plane n . x = offset.
// Output: the active positions of the points within epsilon of the plane whose normals agree
//         with it, in order; the pass gives up once it can no longer beat a given count.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"

namespace flatvote {

struct ActiveSet {
    std::vector<float> x, y, z;     // coordinates
    std::vector<float> nx, ny, nz;  // normals
    std::vector<uint32_t> index;    // point index of each entry

    size_t size() const { return index.size(); }
    Point3f point(size_t j) const { return {x[j], y[j], z[j]}; }
    Point3f normal(size_t j) const { return {nx[j], ny[j], nz[j]}; }

    // The points with finite coordinates, in index order, without their normals.
    static ActiveSet from_points(const std::vector<Point3f>& points);
    // Fills in the normals of the entries.
    void take_normals(const std::vector<Point3f>& normals);
    // Keeps, in order, the entries whose label is still negative.
    void keep_unlabelled(const std::vector<int32_t>& labels);
};

struct Hypothesis {
    Point3f n;     // unit normal
    float offset;  // n . x on the plane
};

// Writes the inliers of h (|n . p - offset| <= epsilon and |n . normal| >= cos_threshold) into
// out, which holds room for every active entry, and returns their count. Returns 0 early, with
// out incomplete, once the count can no longer exceed beat.
size_t count_inliers(const ActiveSet& active, const Hypothesis& h, float epsilon,
                     float cos_threshold, size_t beat, uint32_t* out);

}  // namespace flatvote
