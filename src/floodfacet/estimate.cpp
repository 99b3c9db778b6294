// Parameter estimation from a seeded sample: base spacing from 8-nearest distances (KD-tree),
// the smallest planar candidate radius per sampled point and the median neighbour count at the
// chosen radius value (cell grids, the scatter straight from the grid's kernel), and an angle
// derived from it. Only finite points are sampled and measured.

#include "floodfacet/estimate.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "common/grid_scatter.hpp"
#include "common/kdtree.hpp"
#include "common/neighbor_grid.hpp"
#include "floodfacet/geometry.hpp"
#include "floodfacet/spatial_order.hpp"

namespace floodfacet {
namespace {

// v[(n-1)/2] for odd n, the mean of the two middle values for even n, 0 when empty.
float median(std::vector<float>& v) {
    const size_t n = v.size();
    if (n == 0) return 0.0f;
    auto mid = v.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(v.begin(), mid, v.end());
    const float upper = *mid;
    if (n % 2 == 1) return upper;
    const float lower = *std::max_element(v.begin(), mid);
    return (lower + upper) * 0.5f;
}

// Uniform draw from [0, range) by masked rejection on 32-bit outputs (range <= 2^32).
uint64_t draw_below(std::mt19937& gen, uint64_t range) {
    const uint64_t top = range - 1;
    int bits = 0;
    while (bits < 64 && (top >> bits) != 0) ++bits;
    const uint64_t mask = bits >= 64 ? ~0ull : ((1ull << bits) - 1);
    uint64_t u;
    do {
        u = static_cast<uint64_t>(gen()) & mask;
    } while (u >= range);
    return u;
}

// The first m positions of a full Fisher-Yates shuffle, drawn as that shuffle draws them. Later
// steps only swap positions at or beyond their own, so they cannot change idx[0..m-1].
void shuffle_indices(std::vector<uint32_t>& idx, size_t m, uint32_t seed) {
    std::mt19937 gen(seed);
    const size_t n = idx.size();
    for (size_t i = 0; n >= 2 && i + 1 < n && i < m; ++i) {
        const uint64_t u = draw_below(gen, n - i);
        if (u != 0) std::swap(idx[i], idx[i + u]);
    }
}

const float kRadiusFactors[8] = {1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f, 8.0f, 10.0f};

// The radius searches: a grid for the smallest candidate, where nearly every sampled point
// finds its plane, and one built on first need for the larger ones, each with its column cache.
class CandidateSearch {
public:
    CandidateSearch(const std::vector<Point3f>& points, const float candidates[8])
        : points_(points), small_reach_(candidates[0]), large_reach_(candidates[7]),
          small_(points, candidates[0]) {}

    // Scatter about p of the points closer than sqrt(value), value at most the largest candidate.
    ScatterSums scatter(const Point3f& p, float value) {
        if (value <= small_reach_) return grid_scatter(small_, p, value, &small_cache_);
        if (!large_) large_ = std::make_unique<NeighborGrid>(points_, large_reach_);
        return grid_scatter(*large_, p, value, &large_cache_);
    }

private:
    const std::vector<Point3f>& points_;
    float small_reach_, large_reach_;
    NeighborGrid small_;
    NeighborGrid::ColumnCache small_cache_;
    std::unique_ptr<NeighborGrid> large_;
    NeighborGrid::ColumnCache large_cache_;
};

}  // namespace

EstimateResult estimate_growth_parameters(std::vector<Point3f> points, uint64_t sample_size,
                                          uint32_t seed) {
    EstimateResult result;
    std::vector<uint32_t> idx;
    idx.reserve(points.size());
    for (size_t i = 0; i < points.size(); ++i)
        if (is_finite_point(points[i])) idx.push_back(static_cast<uint32_t>(i));
    if (idx.empty()) return result;
    result.empty = false;

    const auto start = std::chrono::steady_clock::now();
    const size_t n = idx.size();
    const size_t m = std::max<uint64_t>(1, std::min<uint64_t>(sample_size, n));
    shuffle_indices(idx, m, seed);
    idx.resize(m);

    // Search a copy in spatial order (same neighbour sets, fewer cache misses). Only the set of
    // sampled points matters (every list is reduced by its median), so they are visited in that
    // order too.
    PointCloud cloud;
    {
        const std::vector<uint32_t> order = spatial_order(points);
        std::vector<uint32_t> position(order.size());
        for (size_t k = 0; k < order.size(); ++k) position[order[k]] = static_cast<uint32_t>(k);
        for (uint32_t& s : idx) s = position[s];
        cloud.points = permuted(points, order);
        std::vector<Point3f>().swap(points);
    }
    std::sort(idx.begin(), idx.end());
    const std::vector<Point3f>& pts = cloud.points;

    // Base spacing: median distance to the 8th nearest point (itself included).
    std::vector<float> values;
    values.reserve(m);
    {
        const PointKdTree tree(cloud);
        uint32_t knn_idx[8];
        float knn_d2[8];
        for (uint32_t s : idx)
            if (tree.knn_search(pts[s], 8, knn_idx, knn_d2) == 8)
                values.push_back(std::sqrt(knn_d2[7]));
    }
    float b = median(values);
    if (!(b > 0.0f)) b = 0.05f;

    float candidates[8];
    for (int j = 0; j < 8; ++j) candidates[j] = std::max(b * kRadiusFactors[j], 1e-4f);
    CandidateSearch search(pts, candidates);

    // Planar scale: the smallest candidate whose neighbourhood has >= 6 points and l1/l0 >= 3.
    // The counts of the searched candidates are kept, in sample order, for the count step below.
    values.clear();
    std::vector<uint32_t> counts;
    std::vector<uint8_t> searched(m, 0);
    counts.reserve(m);
    for (size_t s = 0; s < m; ++s) {
        const Point3f p = pts[idx[s]];
        float choice = candidates[7];
        for (int j = 0; j < 8; ++j) {
            const ScatterSums sums = search.scatter(p, candidates[j]);
            counts.push_back(static_cast<uint32_t>(sums.count));
            ++searched[s];
            if (sums.count < 6) continue;
            const Eigen::Vector3f l = scatter_eigenvalues(sums);
            if (l(1) / std::fmax(l(0), 1e-12f) >= 3.0f) {
                choice = candidates[j];
                break;
            }
        }
        values.push_back(choice);
    }
    const float radius = std::max(median(values), 1e-4f);

    // Region size and angle from the median neighbour count at that radius value. A sample
    // point searched at a candidate equal to it already has its count.
    int same = 8;
    for (int j = 0; j < 8 && same == 8; ++j)
        if (candidates[j] == radius) same = j;
    values.clear();
    size_t first = 0;  // the sample's first kept count
    for (size_t s = 0; s < m; ++s) {
        size_t count = 0;
        if (same < searched[s])
            count = counts[first + static_cast<size_t>(same)];
        else
            count = search.scatter(pts[idx[s]], radius).count;
        first += searched[s];
        values.push_back(static_cast<float>(count));
    }
    const float tau0 = std::max(median(values), 3.0f);
    const uint64_t tau = static_cast<uint64_t>(std::round(tau0));
    const float q = static_cast<float>(tau) / std::max(tau0, 1.0f);
    float c = 1.0f + (-0.125f * q);
    if (c < -1.0f) c = -1.0f;
    if (c > 1.0f) c = 1.0f;

    const auto elapsed = std::chrono::steady_clock::now() - start;
    result.radius = radius;
    result.tau = tau;
    result.angle_deg = (std::acos(c) * 180.0f) / 3.1415927f;
    result.sample_size_used = m;
    result.tau0 = tau0;
    result.base_spacing = b;
    result.seconds =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
        1e9;
    return result;
}

}  // namespace floodfacet
