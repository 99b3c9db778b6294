#pragma once
// Region geometry of a label field.
//
// Input:  the cloud's points and one int64 label per point (negative = no region).
// Output: RegionIndex (sorted distinct labels, region index per point) and one RegionGeometry
//         per region: population covariance of its finite points, its eigen decomposition,
//         normal, planarity and validity.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"

namespace patchweld {

struct RegionGeometry {
    int64_t label = -1;
    uint64_t count = 0;  // member points with finite coordinates
    float centroid[3] = {0.0f, 0.0f, 0.0f};
    float normal[3] = {0.0f, 0.0f, 1.0f};
    float eigenvalues[3] = {0.0f, 0.0f, 0.0f};  // ascending
    float planarity = 0.0f;                      // 1 - l0 / (l0 + l1 + l2), at least 0
    bool valid = false;                          // converged, finite normal and planarity
};

// Regions of a label field: region r holds the points labelled labels[r].
struct RegionIndex {
    std::vector<int64_t> labels;     // distinct non-negative labels, ascending
    std::vector<int32_t> region_of;  // per point: its region index, -1 for a negative label
};

// Numbers the distinct non-negative labels in ascending order. Label ranges much wider than
// the point count go through a hash map, so extreme label values allocate nothing large.
RegionIndex index_regions(const int64_t* labels, size_t n);

// Fits every region of index: the centroid and covariance of its finite points, summed in
// point order in single precision, and the plane of the covariance's eigen decomposition.
// Points with a non-finite coordinate belong to no fit; a region without finite points keeps
// the start values but for its label.
std::vector<RegionGeometry> fit_regions(const std::vector<Point3f>& points,
                                        const RegionIndex& index);

}  // namespace patchweld
