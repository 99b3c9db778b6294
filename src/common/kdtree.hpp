#pragma once
// PointKdTree: the only place that names nanoflann types.
//
// Input:  a PointCloud that outlives the tree and does not change while it exists.
// Output: radius searches (points with squared distance strictly below a value) and
//         k-nearest searches, both returning indices into cloud.points.
// Points with a non-finite coordinate are not indexed: they are never a result.

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <nanoflann.hpp>

#include "common/point_cloud.hpp"

class PointKdTree {
public:
    using Neighbor = std::pair<uint32_t, float>;  // point index, squared distance

    explicit PointKdTree(const PointCloud& cloud)
        : view_(cloud), index_(3, view_, nanoflann::KDTreeSingleIndexAdaptorParams(10)) {
        // Built over view indices; store cloud indices so searches need no remapping.
        if (!view_.finite.empty()) {
            for (auto& a : index_.vAcc) a = view_.finite[a];
        }
        view_.remapped = true;
    }
    PointKdTree(const PointKdTree&) = delete;
    PointKdTree& operator=(const PointKdTree&) = delete;

    // Points whose squared distance from q is strictly below radius_value.
    void radius_search(const Point3f& q, float radius_value, std::vector<Neighbor>& out,
                       float eps = 0.0f, bool sorted = false) const {
        out.clear();
        if (index_.vAcc.empty()) return;
        const float query[3] = {q.x, q.y, q.z};
        nanoflann::RadiusResultSet<float, uint32_t> result(radius_value, out);
        index_.findNeighbors(result, query, nanoflann::SearchParams(32, eps, sorted));
        if (sorted) std::sort(out.begin(), out.end(), nanoflann::IndexDist_Sorter());
    }

    // Calls f(index, squared distance) for every point strictly below radius_value.
    template <class F>
    void radius_for_each(const Point3f& q, float radius_value, float eps, F&& f) const {
        if (index_.vAcc.empty()) return;
        const float query[3] = {q.x, q.y, q.z};
        CallbackResult<F> result{radius_value, f};
        index_.findNeighbors(result, query, nanoflann::SearchParams(32, eps, false));
    }

    // Up to k nearest points, ascending squared distance; returns how many were found.
    size_t knn_search(const Point3f& q, size_t k, uint32_t* indices, float* dist2) const {
        if (index_.vAcc.empty() || k == 0) return 0;
        const float query[3] = {q.x, q.y, q.z};
        return index_.knnSearch(query, k, indices, dist2);
    }

    // Number of indexed (finite) points.
    size_t size() const { return index_.vAcc.size(); }

private:
    // Dataset seen by nanoflann: the finite points of the cloud.
    struct FiniteView {
        const PointCloud& cloud;
        std::vector<uint32_t> finite;  // view index -> cloud index; empty when all are finite
        size_t count = 0;              // number of finite points
        bool remapped = false;         // after the build, the tree holds cloud indices

        explicit FiniteView(const PointCloud& c) : cloud(c) {
            const auto& pts = cloud.points;
            for (const auto& p : pts) count += is_finite_point(p) ? 1 : 0;
            if (count != pts.size()) {
                finite.reserve(count);
                for (size_t i = 0; i < pts.size(); ++i)
                    if (is_finite_point(pts[i])) finite.push_back(static_cast<uint32_t>(i));
            }
        }
        size_t kdtree_get_point_count() const { return count; }
        float kdtree_get_pt(uint32_t i, size_t d) const {
            const Point3f& p = cloud.points[(remapped || finite.empty()) ? i : finite[i]];
            return d == 0 ? p.x : (d == 1 ? p.y : p.z);
        }
        template <class BBox>
        bool kdtree_get_bbox(BBox&) const {
            return false;
        }
    };

    template <class F>
    struct CallbackResult {
        float radius;
        F& f;
        float worstDist() const { return radius; }
        bool full() const { return true; }
        size_t size() const { return 0; }
        bool addPoint(float dist, uint32_t index) {
            if (dist < radius) f(index, dist);
            return true;
        }
    };

    using Index = nanoflann::KDTreeSingleIndexAdaptor<
        nanoflann::L2_Simple_Adaptor<float, FiniteView, float, uint32_t>, FiniteView, 3, uint32_t>;

    FiniteView view_;
    Index index_;
};
