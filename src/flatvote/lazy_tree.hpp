#pragma once
// The KD-tree over a cloud's points, built on first use: the cell-grid paths of the normal
// estimation and the connectivity filter serve every finite radius without it.

#include <memory>

#include "common/kdtree.hpp"
#include "common/point_cloud.hpp"

namespace flatvote {

class LazyKdTree {
public:
    explicit LazyKdTree(const PointCloud& cloud) : cloud_(cloud) {}

    const PointKdTree& get() const {
        if (!tree_) tree_ = std::make_unique<PointKdTree>(cloud_);
        return *tree_;
    }

private:
    const PointCloud& cloud_;
    mutable std::unique_ptr<PointKdTree> tree_;
};

}  // namespace flatvote
