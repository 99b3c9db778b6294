#pragma once
// Region growth from a seed, in breadth-first waves with scheduled plane refits.
//
// Input:  seed index (already taken out of the pool and gated by the caller), a pool of the
//         points that may still join, cloud, the thread's search (GridSearch or TreeSearch),
//         GrowParams, cos(alpha), a normal lookup, per-thread scratch.
// Output: the grown PlanarRegion (members and current plane); the pool loses the admitted points
//         and gets released ones back.
//
// A Pool offers: bool available(uint32_t) const; void take(uint32_t); void give_back(uint32_t).
// NormalOf is callable as Point3f(uint32_t).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/point_cloud.hpp"
#include "floodfacet/geometry.hpp"
#include "floodfacet/params.hpp"
#include "floodfacet/phase_threads.hpp"
#include "floodfacet/point_sets.hpp"
#include "floodfacet/remaining.hpp"
#include "floodfacet/search.hpp"

namespace floodfacet {

// Buffers of one thread's growths, reused from call to call.
struct GrowScratch {
    std::vector<uint32_t> frontier;
    std::vector<uint32_t> next;
    PointMarks failed;  // points that failed the test against the current plane
    std::vector<std::vector<uint32_t>> passed, failing;  // per block of a parallel wave
    std::vector<uint8_t> stays;                           // per member after a refit
};

// A wave or a refit check parallel on the threads of a phase once it has this many points.
constexpr size_t kParallelWave = 256;
constexpr size_t kWaveBlock = 64;

// Angle and plane-distance test of point p (normal nq) against the plane (c, n).
inline bool passes_point_test(const Point3f& p, const Point3f& nq, const Point3f& c,
                              const Point3f& n, const GrowParams& params, float cos_alpha) {
    const float s = nq.x * n.x + nq.y * n.y + nq.z * n.z;
    const float dx = p.x - c.x, dy = p.y - c.y, dz = p.z - c.z;
    float t = std::sqrt(dx * dx + dy * dy + dz * dz) / params.max_dist_from_cent;
    if (t > 1.0f) t = 1.0f;
    if (t < 0.0f) t = 0.0f;
    const float threshold = cos_alpha + (1.0f - cos_alpha) * t;
    const bool angle_ok = params.oriented_normals ? (s > threshold) : (std::fabs(s) > threshold);
    if (!angle_ok) return false;
    const float dist = std::fabs(n.x * dx + n.y * dy + n.z * dz);
    return dist <= params.epsilon * params.epsilon_multiplier;
}

// The refit normal n turned, if need be, to agree with the normal it replaces: the solver's sign
// is arbitrary, and the signed test of oriented normals depends on it.
inline Point3f oriented_like(const Point3f& n, const Point3f& before) {
    const float s = n.x * before.x + n.y * before.y + n.z * before.z;
    return s < 0.0f ? Point3f{-n.x, -n.y, -n.z} : n;
}

// Next refit size: max(r + 1, ceil(r x multiplier)); NaN or negative products count as 0,
// products of 2^64 or more (or +inf) saturate.
inline uint64_t next_refit_size(uint64_t r, float multiplier) {
    const uint64_t plus_one = r == std::numeric_limits<uint64_t>::max() ? r : r + 1;
    const double product = std::ceil(static_cast<double>(r) * static_cast<double>(multiplier));
    uint64_t scaled = 0;
    if (product >= 18446744073709551616.0)
        scaled = std::numeric_limits<uint64_t>::max();
    else if (product > 0.0)
        scaled = static_cast<uint64_t>(product);
    return scaled > plus_one ? scaled : plus_one;
}

// Pool of every cloud point except the ones taken. The taken points sit in a hash set while they
// are few and move to a bitmap over the cloud once they are many enough to pay for it, so the
// cost of a growth follows its region, not the cloud.
class AllButTakenPool {
public:
    explicit AllButTakenPool(size_t universe)
        : universe_(universe), switch_at_(universe / 512 > 1024 ? universe / 512 : 1024) {}

    bool available(uint32_t i) const {
        if (bits_.empty()) return !taken_.contains(i);
        return ((bits_[i >> 6] >> (i & 63)) & 1u) == 0;
    }
    void take(uint32_t i) {
        if (!bits_.empty()) {
            bits_[i >> 6] |= uint64_t{1} << (i & 63);
            return;
        }
        taken_.insert(i);
        if (taken_.size() > switch_at_) to_bitmap();
    }
    void give_back(uint32_t i) {
        if (bits_.empty())
            taken_.erase(i);
        else
            bits_[i >> 6] &= ~(uint64_t{1} << (i & 63));
    }

private:
    void to_bitmap() {
        bits_.assign((universe_ + 63) / 64, 0);
        taken_.for_each([this](uint32_t i) { bits_[i >> 6] |= uint64_t{1} << (i & 63); });
        taken_ = FlatIndexSet();
    }

    size_t universe_;
    size_t switch_at_;
    FlatIndexSet taken_;
    std::vector<uint64_t> bits_;
};

// Calls f(q) for every point of the pool, marked neither in `skip` nor in `also` (when given),
// that a radius search at p returns. Pool and marks are read as the search meets each point.
template <class Search, class Pool, class F>
void available_for_each(Search& search, const Pool& pool, const PointMarks& skip,
                        const PointMarks* also, const Point3f& p, float value, F&& f) {
    search.radius_for_each(p, value, [&](uint32_t q, float) {
        if (pool.available(q) && !skip.test(q) && !(also && also->test(q))) f(q);
    });
}

// A grid numbered by slot tests the remaining set's bits and the marks before any distance.
template <class F>
void available_for_each(GridSearch& search, const RemainingSet& pool, const PointMarks& skip,
                        const PointMarks* also, const Point3f& p, float value, F&& f) {
    if (!search.grid().slots_are_indices() || !skip.dense() || (also && !also->dense()))
        return available_for_each<GridSearch, RemainingSet, F&>(search, pool, skip, also, p,
                                                               value, f);
    search.available_for_each(p, value, pool.bits(), pool.summary(), skip.bits(),
                              [&](uint32_t q, float) { f(q); }, also ? also->bits() : nullptr);
}

// One wave on the threads of a phase: each block of the frontier collects, in the order the
// serial wave meets them, the available points that pass the test against the plane (as the
// remaining set and the marks stood when the wave began) and those that fail; then, in block
// order, every collected point still available is admitted. Admitted points, their order and
// the next frontier are exactly the serial wave's: the test depends only on the point and the
// plane, and a point reached twice is admitted the first time.
template <class Pool, class NormalOf, class Search>
void parallel_wave(Pool& pool, const std::vector<Point3f>& pts, PhaseThreads<Search>& threads,
                   const GrowParams& params, float cos_alpha, const NormalOf& normal_of,
                   const Point3f& c, const Point3f& n, GrowScratch& scratch, PlanarRegion& region) {
    const std::vector<uint32_t>& frontier = scratch.frontier;
    const size_t blocks = (frontier.size() + kWaveBlock - 1) / kWaveBlock;
    if (scratch.passed.size() < blocks) {
        scratch.passed.resize(blocks);
        scratch.failing.resize(blocks);
    }
    const PointMarks& failed = scratch.failed;
    threads.run_marked(blocks, [&](size_t b, Search& search, PointMarks& seen) {
        std::vector<uint32_t>& passed = scratch.passed[b];
        std::vector<uint32_t>& failing = scratch.failing[b];
        passed.clear();
        failing.clear();
        // Within the block a point met again is passed over, as the serial wave would.
        const size_t end = std::min(frontier.size(), (b + 1) * kWaveBlock);
        for (size_t i = b * kWaveBlock; i < end; ++i)
            available_for_each(search, pool, failed, &seen, pts[frontier[i]], params.epsilon,
                               [&](uint32_t q) {
                                   seen.mark(q);
                                   if (passes_point_test(pts[q], normal_of(q), c, n, params,
                                                         cos_alpha))
                                       passed.push_back(q);
                                   else
                                       failing.push_back(q);
                               });
        seen.clear();
    });
    for (size_t b = 0; b < blocks; ++b) {
        for (uint32_t q : scratch.failing[b]) scratch.failed.mark(q);
        for (uint32_t q : scratch.passed[b]) {
            if (!pool.available(q)) continue;
            pool.take(q);
            region.members.push_back(q);
            scratch.next.push_back(q);
        }
    }
}

// Grows a region from `seed`. With keep_seed the seed is never released by a refit (the
// seeded grower); otherwise any failing member is (the chunk workers). With `threads`, large
// waves and refit checks run on them.
template <class Pool, class NormalOf, class Search>
PlanarRegion grow_region(uint32_t seed, Pool& pool, const PointCloud& cloud, Search& search,
                         const GrowParams& params, float cos_alpha, const NormalOf& normal_of,
                         GrowScratch& scratch, bool keep_seed = false,
                         PhaseThreads<Search>* threads = nullptr) {
    const std::vector<Point3f>& pts = cloud.points;
    PlanarRegion region;
    region.members.push_back(seed);
    region.centroid = pts[seed];
    region.normal = normal_of(seed);

    std::vector<uint32_t>& frontier = scratch.frontier;
    std::vector<uint32_t>& next = scratch.next;
    PointMarks& failed = scratch.failed;
    failed.set_universe(pts.size());
    failed.clear();  // nothing is marked unless an earlier growth was cut short by an error
    frontier.clear();
    frontier.push_back(seed);
    uint64_t refit_at = params.first_refit;

    while (!frontier.empty()) {
        // The test depends only on the point and the plane, so a point that failed against
        // this plane is not tested again until a refit; admitted points are no longer
        // available.
        next.clear();
        const Point3f c = region.centroid;
        const Point3f n = region.normal;
        if (threads && frontier.size() >= kParallelWave) {
            parallel_wave(pool, pts, *threads, params, cos_alpha, normal_of, c, n, scratch,
                          region);
        } else {
            for (uint32_t f : frontier) {
                available_for_each(search, pool, failed, nullptr, pts[f], params.epsilon,
                                   [&](uint32_t q) {
                    if (!passes_point_test(pts[q], normal_of(q), c, n, params, cos_alpha)) {
                        failed.mark(q);
                        return;
                    }
                    pool.take(q);
                    region.members.push_back(q);
                    next.push_back(q);
                });
            }
        }
        // The wave's outcome does not depend on the order of its searches: in slot order,
        // consecutive searches share their cells.
        std::sort(next.begin(), next.end());
        frontier.swap(next);

        if (region.members.size() >= refit_at) {
            failed.clear();
            refit_at = next_refit_size(refit_at, params.refit_multiplier);
            const Point3f before = region.normal;
            refit_region_plane(region, pts);
            region.normal = oriented_like(region.normal, before);
            std::vector<uint8_t>& stays = scratch.stays;
            stays.resize(region.members.size());
            const auto check = [&](size_t begin, size_t end) {
                for (size_t i = begin; i < end; ++i) {
                    const uint32_t m = region.members[i];
                    stays[i] = (keep_seed && m == seed) ||
                               passes_point_test(pts[m], normal_of(m), region.centroid,
                                                 region.normal, params, cos_alpha);
                }
            };
            if (threads && stays.size() >= kParallelWave)
                threads->blocks(stays.size(), 4096,
                                [&](size_t b, size_t e, Search&) { check(b, e); });
            else
                check(0, stays.size());
            size_t kept = 0;
            for (size_t i = 0; i < stays.size(); ++i) {
                const uint32_t m = region.members[i];
                if (stays[i])
                    region.members[kept++] = m;
                else
                    pool.give_back(m);
            }
            region.members.resize(kept);
        }
    }
    failed.clear();
    return region;
}

}  // namespace floodfacet
