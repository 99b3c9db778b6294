#pragma once
// Sequential RANSAC plane search.
//
// Input:  a PointCloud whose points and normals hold N entries, the clamped PlaneSearchParams,
//         a report function and a cancel check.
// Output: PlaneSearchResult: a label per point (plane index or -1) and the planes in the order
//         of detection, each refit by PCA to the largest connected group of its inliers.
// Points with a non-finite coordinate never take part: they keep label -1.
// The normals are read only once the opening report has returned true, so that report may
// complete them.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/point_cloud.hpp"

struct PlaneSearchParams {
    float epsilon = 0.03f;            // inlier distance from the plane, inclusive
    uint64_t min_points = 100;        // fewest active points, inliers and component points
    float normal_cos_threshold = 0;   // |point normal . plane normal| must reach this
    float cluster_epsilon = 0.03f;    // radius value (squared distance) of the connectivity search
    double log_probability = -4.6;    // log of the accepted probability of missing a plane
    uint64_t max_iterations_per_plane = 5000;
    uint32_t seed = 0;
};

// The record handed to each progress report.
struct FlatvoteRuntime {
    std::string stage;
    uint64_t planes_found = 0;
    uint64_t active_points_remaining = 0;
    uint64_t current_best_support = 0;
    uint64_t points_assigned = 0;
    bool finished = false;
};

struct DetectedPlane {
    Point3f centroid;
    Point3f normal;
    float d;                         // normal . x + d = 0 on the plane
    std::vector<uint64_t> members;   // in the order the connectivity search reached them
};

struct PlaneSearchResult {
    std::vector<int32_t> labels;
    std::vector<DetectedPlane> planes;
    bool cancelled = false;
};

// Returns true to go on, false to stop the search.
using PlaneSearchReport = std::function<bool(const FlatvoteRuntime&)>;
// Returns true to go on; consulted at every 100th iteration whose sample was skipped, where no
// report is sent.
using PlaneSearchCancelCheck = std::function<bool()>;

PlaneSearchResult run_plane_search(const PointCloud& cloud,
                                   const PlaneSearchParams& params,
                                   const PlaneSearchReport& report,
                                   const PlaneSearchCancelCheck& keep_going);
