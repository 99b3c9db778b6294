// Cross-chunk reconciliation: shared-point pairs, plane agreement, union-find, rebuild.

#include "floodfacet/reconcile.hpp"

#include <algorithm>
#include <cmath>

#include "common/console.hpp"
#include "floodfacet/region_maps.hpp"
#include "common/union_find.hpp"

namespace floodfacet {
namespace {

// A zero or NaN squared length fails the negated test, so such a normal comes back unchanged
// instead of being divided by zero.
Point3f unit_or_raw(const Point3f& n) {
    const float len2 = n.x * n.x + n.y * n.y + n.z * n.z;
    if (!(len2 > 0.0f)) return n;
    const float len = std::sqrt(len2);
    return Point3f{n.x / len, n.y / len, n.z / len};
}

float dot(const Point3f& a, const Point3f& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Normals within angle_deg (either sign) and each centroid within tol of the other's plane.
bool planes_agree(const PlanarRegion& a, const PlanarRegion& b, float angle_deg, float tol) {
    const Point3f na = unit_or_raw(a.normal), nb = unit_or_raw(b.normal);
    float d = std::fabs(dot(na, nb));
    // Rounding can lift the dot product of two unit vectors slightly above 1, where acos returns
    // NaN, and a NaN angle would slip past the comparison below.
    if (d > 1.0f) d = 1.0f;
    // The absolute value limits the angle to 0 to 90 degrees, so opposite normals count as
    // parallel; d = 0.5 gives 60 degrees.
    const float angle = std::acos(d) * 180.0f / 3.1415927f;
    if (angle > angle_deg) return false;
    const Point3f ab{b.centroid.x - a.centroid.x, b.centroid.y - a.centroid.y,
                     b.centroid.z - a.centroid.z};
    const Point3f ba{-ab.x, -ab.y, -ab.z};
    const float da = std::fabs(dot(na, ab));
    const float db = std::fabs(dot(nb, ba));
    // Both offsets are needed: a centroid 10 units along a's plane has da = 0, yet with b tilted
    // by 10 degrees db is about 1.74. A NaN offset fails here.
    return da <= tol && db <= tol;
}

// Distinct pairs (a < b, packed a << 32 | b) of regions that share at least one point.
std::vector<uint64_t> shared_pairs(ClaimTable& claims) {
    // Sorting brings all further claims of a point into one run, which the inner loop below
    // consumes whole.
    std::sort(claims.further.begin(), claims.further.end());
    std::vector<uint64_t> pairs;
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < claims.further.size();) {
        const uint32_t p = claims.further[i].first;
        // A point reaches further only after its first slot is filled, so this id is a real
        // region. With first[7] = 2 and further (7,5), (7,3), the ids become 2, 3, 5 and the pairs
        // (2,3), (2,5), (3,5).
        ids.assign(1, claims.first[p]);
        for (; i < claims.further.size() && claims.further[i].first == p; ++i)
            ids.push_back(claims.further[i].second);
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        for (size_t x = 0; x < ids.size(); ++x)
            for (size_t y = x + 1; y < ids.size(); ++y)
                pairs.push_back((static_cast<uint64_t>(ids[x]) << 32) | ids[y]);
    }
    // Regions that share many points yield the same pair once per point; removing repeats leaves
    // one plane test per pair.
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    return pairs;
}

}  // namespace

ClaimTable::ClaimTable(size_t points) : first(points, kNoRegion) {}

// Only second and later claims go to further, so shared_pairs never visits points held once.
void ClaimTable::add(uint32_t point, uint32_t region) {
    uint32_t& slot = first[point];
    if (slot == kNoRegion)
        slot = region;
    else
        further.emplace_back(point, region);
}

std::vector<PlanarRegion> reconcile_regions(const std::vector<PlanarRegion>& regions,
                                            ClaimTable& claims, std::vector<int32_t>& labels,
                                            const MergeOptions& merge, float epsilon,
                                            const std::vector<Point3f>& points, WorkPool& pool) {
    write_console_line(std::string("[floodfacet] Stage 4/6: reconciliation ") +
                       (merge.enabled ? "enabled" : "disabled"));
    const size_t count = regions.size();
    UnionFind<uint32_t> groups(count);
    if (merge.enabled) {
        // A negative or NaN factor becomes 0, which leaves only centroids lying exactly in the
        // other plane.
        const float factor = merge.distance_factor > 0.0f ? merge.distance_factor : 0.0f;
        const float tol = factor * epsilon;
        for (uint64_t pair : shared_pairs(claims)) {
            const uint32_t a = static_cast<uint32_t>(pair >> 32);
            const uint32_t b = static_cast<uint32_t>(pair & 0xFFFFFFFFu);
            // Grouping is transitive: if a agrees with b and b with c, all three join even when a
            // and c would fail. The planes tested are those from before merging, so the order of
            // pairs does not affect who ends up together.
            if (planes_agree(regions[a], regions[b], merge.angle_deg, tol)) groups.unite(a, b);
        }
    }
    // The claims are used up, so the caller's table is emptied before the rebuild allocates its
    // own storage.
    claims = ClaimTable(0);

    std::vector<uint32_t> group_of(count, kNoRegion);
    uint32_t group_count = 0;
    for (size_t j = 0; j < count; ++j) {
        const uint32_t r = groups.find(static_cast<uint32_t>(j));
        // The root's entry holds the group number, given out at the group's lowest region id. With
        // four regions and 0 and 2 united, the numbers are 0, 1, 0, 2; with no unions every id
        // stays as it was.
        if (group_of[r] == kNoRegion) group_of[r] = group_count++;
        group_of[j] = group_of[r];
    }

    std::vector<PlanarRegion> merged(group_count);
    std::vector<uint32_t> sizes(group_count, 0);
    for (int32_t& l : labels)
        if (l >= 0) {
            l = static_cast<int32_t>(group_of[static_cast<size_t>(l)]);
            ++sizes[static_cast<size_t>(l)];
        }
    for (size_t g = 0; g < group_count; ++g) merged[g].members.reserve(sizes[g]);
    // Each point has one label, so a point claimed by several regions enters one group once, and
    // members come out in ascending order.
    for (size_t p = 0; p < labels.size(); ++p)
        if (labels[p] >= 0)
            merged[static_cast<size_t>(labels[p])].members.push_back(static_cast<uint32_t>(p));
    pool.run(merged.size(), [&](size_t g, size_t) { refit_region_plane(merged[g], points); });
    return merged;
}

}  // namespace floodfacet
