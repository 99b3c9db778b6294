#pragma once
// Segmentation pipeline: the whole-cloud segmentation behind segment_planar_regions, from a
// prepared cloud to per-point labels.
//
// Input:  the cloud's points (prepare_segmentation), provided normals when the mode asks for
//         them (set_provided_normals), SegmentationParams, an optional progress object.
// Output: int32 labels in the input's point order (-1 for points in no region), the counts of
//         the info dictionary, and the Stage 1 (compute mode) to 5 console lines.
// Everything runs without Python; the caller holds no interpreter lock meanwhile.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/kdtree.hpp"
#include "common/neighbor_grid.hpp"
#include "common/point_cloud.hpp"
#include "floodfacet/params.hpp"
#include "floodfacet/progress.hpp"

namespace floodfacet {

// The cloud in the grid's slot order (finite points first), with its search structures.
// The KD-tree refers to the cloud: neither copyable nor movable.
struct PreparedCloud {
    PointCloud cloud;
    std::vector<uint32_t> order;          // slot -> the caller's point index
    std::unique_ptr<NeighborGrid> grid;   // exact searches, numbered by slot
    std::unique_ptr<PointKdTree> tree;    // approximate searches only (search_radius_approx > 0)

    PreparedCloud() = default;
    PreparedCloud(const PreparedCloud&) = delete;
    PreparedCloud& operator=(const PreparedCloud&) = delete;
    ~PreparedCloud() { tree.reset(); }  // the tree goes before the cloud it refers to
};

std::unique_ptr<PreparedCloud> prepare_segmentation(std::vector<Point3f> points,
                                                    const GrowParams& grow);

// Provided normals, one per point in the caller's order.
void set_provided_normals(PreparedCloud& prepared, const std::vector<Point3f>& normals);

struct SegmentationCounts {
    size_t chunks = 0;
    size_t regions_pre_merge = 0;
    size_t regions_post_merge = 0;
    size_t unassigned = 0;
};

// Stages 1 (compute mode) to 5; labels are resized to the point count and written in the
// caller's point order. The prepared cloud is used up.
SegmentationCounts run_segmentation(PreparedCloud& prepared, bool compute_normals,
                                    const SegmentationParams& params, ProgressState* progress,
                                    std::vector<int32_t>& labels);

}  // namespace floodfacet
