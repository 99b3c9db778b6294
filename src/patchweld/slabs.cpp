#include "patchweld/slabs.hpp"

#include <algorithm>
#include <cmath>

namespace patchweld {

namespace {

// A cloud of at least kMinSlabbed points that take part is cut into kMinSlabs slabs or more,
// of about kSlabPoints points each, at most kMaxSlabs.
constexpr size_t kMinSlabbed = size_t(1) << 18;
constexpr size_t kMinSlabs = 8;
constexpr size_t kSlabPoints = size_t(1) << 20;
constexpr size_t kMaxSlabs = 16;
constexpr size_t kSamples = 16384;
constexpr double kMinThickness = 2.0;  // reaches between consecutive bounds
constexpr uint32_t kBucketsPerAxis = 32;
constexpr uint32_t kBuckets = kBucketsPerAxis * kBucketsPerAxis * kBucketsPerAxis;

bool takes_part(const Point3f& p, int32_t region) { return region >= 0 && is_finite_point(p); }

float coordinate(const Point3f& p, int axis) { return axis == 0 ? p.x : axis == 1 ? p.y : p.z; }

// How far below a bound the points lie that the slab above must index: the reach, widened far
// above single-precision rounding of a distance below it.
double halo_margin(double reach) { return reach * (1.0 + 1e-3); }

// Samples of the sorted sample v within the margin below b: the points of the slab below b that
// the grid of the slab above also indexes.
size_t below_bound(const std::vector<float>& v, size_t at, double margin) {
    const float from = static_cast<float>(static_cast<double>(v[at]) - margin);
    return at - static_cast<size_t>(std::lower_bound(v.begin(), v.end(), from) - v.begin());
}

// Bounds near the quantiles of the sorted sample v: within a window around each quantile, the
// sample value with the fewest samples within the margin below it, and at least
// kMinThickness reaches above the bound before.
std::vector<float> quantile_bounds(const std::vector<float>& v, size_t slabs, double reach,
                                   double margin) {
    std::vector<float> bounds;
    const size_t window = v.size() / (4 * slabs);
    for (size_t q = 1; q < slabs; ++q) {
        const size_t target = v.size() * q / slabs;
        size_t best = v.size(), best_cost = v.size();
        for (size_t at = target - window; at <= target + window; ++at) {
            if (!bounds.empty() && static_cast<double>(v[at]) - static_cast<double>(bounds.back()) <
                                       kMinThickness * reach)
                continue;
            const size_t cost = below_bound(v, at, margin);
            if (cost < best_cost) best = at, best_cost = cost;
        }
        if (best < v.size()) bounds.push_back(v[best]);
    }
    return bounds;
}

// The most samples any slab's grid would index, its own and those within the margin below it.
size_t largest_slab(const std::vector<float>& v, const std::vector<float>& bounds, double margin) {
    size_t largest = 0, from = 0;
    for (const float b : bounds) {
        const size_t at = static_cast<size_t>(std::lower_bound(v.begin(), v.end(), b) - v.begin());
        largest = std::max(largest, at - from);
        from = at < v.size() ? at - below_bound(v, at, margin) : at;
    }
    return std::max(largest, v.size() - from);
}

}  // namespace

Slabs choose_slabs(const std::vector<Point3f>& points, const std::vector<int32_t>& region_of,
                   double reach) {
    Slabs best;
    if (!(reach > 0.0) || !std::isfinite(reach)) return best;
    const size_t stride = std::max<size_t>(1, points.size() / kSamples);
    std::vector<float> sample[3];
    for (size_t i = 0; i < points.size(); i += stride)
        if (takes_part(points[i], region_of[i]))
            for (int a = 0; a < 3; ++a) sample[a].push_back(coordinate(points[i], a));
    const size_t taking_part = sample[0].size() * stride;
    if (taking_part < kMinSlabbed) return best;
    const size_t slabs = std::min(kMaxSlabs, std::max(kMinSlabs, taking_part / kSlabPoints));
    const double margin = halo_margin(reach);
    size_t best_largest = sample[0].size();
    for (int a = 0; a < 3; ++a) {
        std::sort(sample[a].begin(), sample[a].end());
        std::vector<float> bounds = quantile_bounds(sample[a], slabs, reach, margin);
        const size_t largest = largest_slab(sample[a], bounds, margin);
        if (largest < best_largest) {
            best_largest = largest;
            best.axis = a;
            best.bounds = std::move(bounds);
        }
    }
    return best;
}

SlabMembers slab_members(const std::vector<Point3f>& points,
                         const std::vector<int32_t>& region_of, const Slabs& slabs, double reach) {
    const double margin = halo_margin(reach);
    const std::vector<float>& b = slabs.bounds;
    // The slab of point i, or -1 when it takes no part; below: within reach of the next slab.
    const auto slab_of = [&](size_t i, bool& below) -> int {
        if (!takes_part(points[i], region_of[i])) return -1;
        const float v = coordinate(points[i], slabs.axis);
        size_t j = 0;  // the bounds not above v, counted without branches
        for (const float bound : b) j += bound <= v ? 1 : 0;
        below = j < b.size() && static_cast<double>(v) >= static_cast<double>(b[j]) - margin;
        return static_cast<int>(j);
    };
    SlabMembers out;
    out.start.assign(slabs.count() + 1, 0);
    for (size_t i = 0; i < points.size(); ++i) {
        bool below = false;
        const int j = slab_of(i, below);
        if (j < 0) continue;
        ++out.start[static_cast<size_t>(j) + 1];
        if (below) ++out.start[static_cast<size_t>(j) + 2];
    }
    for (size_t j = 1; j < out.start.size(); ++j) out.start[j] += out.start[j - 1];
    out.entries.resize(out.start.back());
    std::vector<size_t> fill(out.start.begin(), out.start.end() - 1);
    for (size_t i = 0; i < points.size(); ++i) {
        bool below = false;
        const int j = slab_of(i, below);
        if (j < 0) continue;
        const uint32_t id = static_cast<uint32_t>(i);
        out.entries[fill[static_cast<size_t>(j)]++] = id;
        if (below) out.entries[fill[static_cast<size_t>(j) + 1]++] = id | SlabMembers::kBelow;
    }
    return out;
}

SlabPoints gather_slab(const std::vector<Point3f>& points, const std::vector<int32_t>& region_of,
                       const SlabMembers& members, size_t slab, double reach) {
    const uint32_t* const first = members.entries.data() + members.start[slab];
    const size_t n = members.start[slab + 1] - members.start[slab];
    const float inv_edge = static_cast<float>(1.0 / (2.0 * reach));
    const auto axis_bucket = [&](float v) {
        const float t = v * inv_edge;
        if (!(std::fabs(t) < 1e9f)) return uint32_t(0);
        int64_t c = static_cast<int64_t>(t);
        if (static_cast<float>(c) > t) --c;
        return static_cast<uint32_t>(c) & (kBucketsPerAxis - 1);
    };
    // Bucket keys that interleave the bits of the three axes.
    std::vector<uint16_t> key(n);
    std::vector<uint32_t> fill(kBuckets + 1, 0);
    for (size_t m = 0; m < n; ++m) {
        const Point3f& p = points[first[m] & ~SlabMembers::kBelow];
        const uint32_t c[3] = {axis_bucket(p.x), axis_bucket(p.y), axis_bucket(p.z)};
        uint32_t k = 0;
        for (uint32_t bit = 0; (1u << bit) < kBucketsPerAxis; ++bit)
            for (int a = 0; a < 3; ++a) k |= ((c[a] >> bit) & 1u) << (3 * bit + a);
        key[m] = static_cast<uint16_t>(k);
        ++fill[k + 1];
    }
    SlabPoints out;
    for (size_t k = 1; k < fill.size(); ++k) {
        out.buckets += fill[k] != 0 ? 1 : 0;
        fill[k] += fill[k - 1];
    }
    out.points.resize(n);
    out.codes.resize(n);
    for (size_t m = 0; m < n; ++m) {
        const uint32_t i = first[m] & ~SlabMembers::kBelow;
        const uint32_t to = fill[key[m]]++;
        out.points[to] = points[i];
        out.codes[to] = (first[m] & SlabMembers::kBelow) ? ~region_of[i] : region_of[i];
    }
    return out;
}

}  // namespace patchweld
