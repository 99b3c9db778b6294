/*
 * Merges regions by reducing each one to a fitted geometry, finding pairs that touch, and joining
 * compatible pairs in a disjoint-set structure. Labels first become region indices, which address
 * the geometries, the contact keys and the sets alike, so these must all come from the same index.
 * The sets are turned into output labels only after the last pair has been visited. Cancellation
 * is polled between stages, and a cancelled run returns early with the counters filled in so far.
 */
#include "patchweld/merge.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "patchweld/contacts.hpp"

namespace patchweld {

namespace {

// Values above the int32 maximum are capped instead of wrapping: 3000000000 becomes 2147483647.
int32_t saturated_int32(uint64_t v) {
    return static_cast<int32_t>(std::min<uint64_t>(v, std::numeric_limits<int32_t>::max()));
}

bool cancel_seen(const PatchweldProgressState* progress) {
    return progress && progress->cancelled();
}

float dot3(const float* a, const float* b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }

}  // namespace

// Feeds only the planar-region counter; the merge decision repeats these checks in
// regions_compatible. A NaN planarity fails the >= and is not counted.
bool region_is_planar(const RegionGeometry& g, const MergeParams& params) {
    return g.valid && static_cast<int64_t>(g.count) >= params.min_region_size &&
           g.planarity >= params.planarity_threshold;
}

bool regions_compatible(const RegionGeometry& a, const RegionGeometry& b,
                        const MergeParams& params) {
    if (!a.valid || !b.valid) return false;
    if (static_cast<int64_t>(a.count) < params.min_region_size ||
        static_cast<int64_t>(b.count) < params.min_region_size)
        return false;
    // Ordered comparisons: a NaN threshold rejects nothing here.
    if (a.planarity < params.planarity_threshold || b.planarity < params.planarity_threshold)
        return false;
    // The absolute value ignores which way a normal points: (0,0,1) and (0,0,-1) give 1, an angle
    // of 0.
    float c = std::fabs(dot3(a.normal, b.normal));
    // Rounding can push the dot product of unit normals just above 1, where acos would return NaN.
    if (!(c <= 1.0f)) c = 1.0f;  // also a NaN dot
    const float angle = std::acos(c) * 180.0f / 3.1415927f;
    // With a limit of 10 degrees, c = 0.99 gives about 8.1 and passes, while c = 0.98 gives about
    // 11.5 and is rejected.
    if (angle > params.normal_angle_deg) return false;
    const float ab[3] = {b.centroid[0] - a.centroid[0], b.centroid[1] - a.centroid[1],
                         b.centroid[2] - a.centroid[2]};
    const float ba[3] = {a.centroid[0] - b.centroid[0], a.centroid[1] - b.centroid[1],
                         a.centroid[2] - b.centroid[2]};
    // Both directions are needed because tilted planes disagree. With a's normal along z and b's
    // centroid 1 away along x, da is 0, but a 5 degree tilt of b towards x makes db about 0.087,
    // over a threshold of 0.03.
    const float da = std::fabs(dot3(a.normal, ab));
    const float db = std::fabs(dot3(b.normal, ba));
    // Fails when either distance exceeds the threshold or is NaN.
    return da <= params.plane_distance_threshold && db <= params.plane_distance_threshold;
}

// The caller must size out to region_of.size(), since entries are written by index. With regions 0
// and 2 united, region_of {2,-1,0,2} gives {0,-1,0,0} and returns 1.
int32_t relabel_compact(const std::vector<int32_t>& region_of, RegionSets& sets,
                        std::vector<int32_t>& out) {
    std::vector<int32_t> id_of_root(sets.size(), -1);
    int32_t next = 0;
    for (size_t i = 0; i < region_of.size(); ++i) {
        const int32_t r = region_of[i];
        if (r < 0) {
            out[i] = -1;
            continue;
        }
        const int32_t root = sets.find(r);
        if (id_of_root[root] < 0) id_of_root[root] = next++;
        out[i] = id_of_root[root];
    }
    return next;
}

MergeResult merge_planar_regions_core(const PointCloud& cloud, const std::vector<int64_t>& labels,
                                      const MergeParams& params,
                                      PatchweldProgressState* progress) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point t0 = Clock::now();
    const size_t n = cloud.points.size();
    if (labels.size() != n) throw std::runtime_error("labels length does not match point count");

    MergeResult result;
    result.num_points = saturated_int32(n);
    if (progress) {
        progress->reset(4);
        progress->report(0, "Computing region geometry...");
    }

    RegionIndex index = index_regions(labels.data(), n);
    const size_t k = index.labels.size();
    result.num_input_regions = saturated_int32(k);
    std::vector<RegionGeometry> regions = fit_regions(cloud.points, index);
    // Swapping with a temporary frees the memory, which clear() would not; k was taken beforehand.
    std::vector<int64_t>().swap(index.labels);
    uint64_t planar = 0;
    for (const RegionGeometry& g : regions) planar += region_is_planar(g, params) ? 1 : 0;
    result.num_planar_regions = saturated_int32(planar);
    if (cancel_seen(progress)) {
        result.cancelled = true;
        return result;
    }
    if (progress) progress->report(1, "Building adjacency graph...");

    RegionSets sets(k);
    {
        RegionContactMap contacts;
        // The cast relies on min_contact_points being clamped to at least 1: -1 would turn into
        // 4294967295.
        const uint32_t cap = static_cast<uint32_t>(params.min_contact_points);
        if (!count_region_contacts(cloud, index.region_of, params.neighbor_radius, cap, progress,
                                   contacts)) {
            result.cancelled = true;
            return result;
        }
        result.num_adjacency_pairs = saturated_int32(contacts.size());
        if (cancel_seen(progress)) {
            result.cancelled = true;
            return result;
        }
        if (progress) progress->report(2, "Merging compatible planar regions...");

        uint64_t candidates = 0;
        // Pairs are tested on the original geometries, which are not refitted after a union, so
        // the visiting order cannot change the final sets. Joining is transitive: A-B and B-C at 8
        // degrees each put A and C together even if they differ by 16. The counter counts pairs,
        // not unions, so three mutually compatible regions add 3.
        contacts.for_each([&](uint64_t key, uint32_t count) {
            if (count < cap) return;
            const int32_t a = pair_first(key), b = pair_second(key);
            if (!regions_compatible(regions[a], regions[b], params)) return;
            ++candidates;
            sets.unite(a, b);
        });
        result.num_merge_candidates = saturated_int32(candidates);
    }
    std::vector<RegionGeometry>().swap(regions);
    if (cancel_seen(progress)) {
        result.cancelled = true;
        return result;
    }
    if (progress) progress->report(3, "Writing merged labels...");

    // relabel_compact writes by index, so the labels need their full length first.
    result.labels.resize(n);
    result.num_output_regions = relabel_compact(index.region_of, sets, result.labels);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0);
    result.elapsed_seconds = static_cast<double>(ns.count()) / 1e9;
    if (progress) progress->report(4, "Done");
    return result;
}

}  // namespace patchweld
