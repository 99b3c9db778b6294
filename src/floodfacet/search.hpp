#pragma once
// The radius searches of one thread: exact ones through the shared cell grid (with the thread's
// column cache), approximate ones (search_radius_approx > 0) through the KD-tree.
//
// Both offer radius_for_each(q, value, f) with f(index, d2) for every point whose squared
// distance d2 from q is below value (the approximate search may miss some), and scatter(q,
// value), the ScatterSums of the offsets of those points from q.

#include <cstdint>

#include "common/grid_scatter.hpp"
#include "common/kdtree.hpp"
#include "common/neighbor_grid.hpp"
#include "common/scatter_sums.hpp"

namespace floodfacet {

class GridSearch {
public:
    explicit GridSearch(const NeighborGrid& grid) : grid_(&grid) {}

    template <class F>
    void radius_for_each(const Point3f& q, float value, F&& f) {
        grid_->radius_for_each(q, value, f, &cache_);
    }
    ScatterSums scatter(const Point3f& q, float value) {
        return grid_scatter(*grid_, q, value, &cache_);
    }
    // Like radius_for_each over the points whose bit is set in `bits` and clear in `skip`
    // (slot-numbered grids only; see NeighborGrid::available_for_each for the summary).
    template <class F>
    void available_for_each(const Point3f& q, float value, const uint64_t* bits,
                            const uint64_t* summary, const uint64_t* skip, F&& f,
                            const uint64_t* skip2 = nullptr) {
        grid_->available_for_each(q, value, bits, summary, skip, f, &cache_, skip2);
    }
    const NeighborGrid& grid() const { return *grid_; }

private:
    const NeighborGrid* grid_;
    NeighborGrid::ColumnCache cache_;
};

class TreeSearch {
public:
    TreeSearch(const PointKdTree& tree, const std::vector<Point3f>& points, float approx)
        : tree_(&tree), points_(&points), approx_(approx) {}

    template <class F>
    void radius_for_each(const Point3f& q, float value, F&& f) {
        tree_->radius_for_each(q, value, approx_, f);
    }
    ScatterSums scatter(const Point3f& q, float value) {
        ScatterSums sums;
        const std::vector<Point3f>& pts = *points_;
        tree_->radius_for_each(q, value, approx_, [&](uint32_t j, float) {
            sums.add(pts[j].x - q.x, pts[j].y - q.y, pts[j].z - q.z);
        });
        return sums;
    }

private:
    const PointKdTree* tree_;
    const std::vector<Point3f>* points_;
    float approx_;
};

}  // namespace floodfacet
