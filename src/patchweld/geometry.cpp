/*
 * Turns one label per point into compact region numbers, then fits a plane to the finite points of
 * each region. index_regions measures the span of the non-negative labels and passes it to a table
 * or a hash map numbering, which give the same result. fit_regions needs that index and the points
 * it was built for, read at the same positions. It gathers centroids first and offset products
 * second, and fit_plane turns these into eigenvalues, normal and planarity. No state outlives a
 * call.
 */
#include "patchweld/geometry.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>

#include "patchweld/flat_map.hpp"

namespace patchweld {

namespace {

// Region numbering through a table indexed by label - lo.
void index_dense(const int64_t* labels, size_t n, int64_t lo, size_t range, RegionIndex& out) {
    // -1 marks a label value that does not occur; the first pass sets those that do to 0, and the
    // second replaces the 0 by the region number. Labels 7, -1, 5, 7 with lo 5 give the table 0,
    // -1, 1, the labels 5, 7 and the regions 1, -1, 0, 1.
    std::vector<int32_t> table(range, -1);
    for (size_t i = 0; i < n; ++i)
        if (labels[i] >= 0) table[static_cast<size_t>(labels[i] - lo)] = 0;
    int32_t next = 0;
    for (size_t v = 0; v < range; ++v) {
        if (table[v] < 0) continue;
        table[v] = next++;
        out.labels.push_back(lo + static_cast<int64_t>(v));
    }
    for (size_t i = 0; i < n; ++i)
        out.region_of[i] = labels[i] < 0 ? -1 : table[static_cast<size_t>(labels[i] - lo)];
}

// Region numbering through a hash map from label to region index.
void index_hashed(const int64_t* labels, size_t n, RegionIndex& out) {
    U64Map<int32_t> map;
    for (size_t i = 0; i < n; ++i) {
        if (labels[i] < 0) continue;
        // The cast of a non-negative label never yields the map's reserved key ~0. A slot still at
        // -1 is new, so setting it to 0 lists each label once.
        int32_t& slot = map.get_or_insert(static_cast<uint64_t>(labels[i]), -1);
        if (slot < 0) {
            slot = 0;
            out.labels.push_back(labels[i]);
        }
    }
    std::sort(out.labels.begin(), out.labels.end());
    // Every key is present by now, so the 0 is ignored and the assignment stores the rank in
    // sorted order.
    for (size_t r = 0; r < out.labels.size(); ++r)
        map.get_or_insert(static_cast<uint64_t>(out.labels[r]), 0) = static_cast<int32_t>(r);
    // Runs of equal labels cost one lookup. -1 matches no label that gets this far, so the first
    // one is looked up.
    int64_t last_label = -1;
    int32_t last_region = -1;
    for (size_t i = 0; i < n; ++i) {
        const int64_t l = labels[i];
        if (l < 0) {
            out.region_of[i] = -1;
            continue;
        }
        if (l != last_label) {
            last_label = l;
            last_region = *map.find(static_cast<uint64_t>(l));
        }
        out.region_of[i] = last_region;
    }
}

// Sums of the products of the offsets from a region's centroid: xx, yx, zx, yy, zy, zz.
using OffsetProducts = std::array<float, 6>;

// The plane of a region whose count and centroid are set, from its offset products.
void fit_plane(RegionGeometry& g, const OffsetProducts& sums) {
    const float nf = static_cast<float>(g.count);
    const float xx = sums[0], yx = sums[1], zx = sums[2], yy = sums[3], zy = sums[4],
                zz = sums[5];
    Eigen::Matrix3f cov;
    cov << xx / nf, yx / nf, zx / nf,  //
        yx / nf, yy / nf, zy / nf,     //
        zx / nf, zy / nf, zz / nf;

    // The iterative solver (not the closed-form 3x3 one).
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver;
    solver.compute(cov, Eigen::ComputeEigenvectors);
    // On failure the region keeps its start values for normal, eigenvalues and planarity, and
    // valid stays false.
    if (solver.info() != Eigen::Success) return;

    const Eigen::Vector3f& ev = solver.eigenvalues();
    const float l0 = ev[0], l1 = ev[1], l2 = ev[2];
    g.eigenvalues[0] = l0;
    g.eigenvalues[1] = l1;
    g.eigenvalues[2] = l2;

    // The solver sorts eigenvalues in ascending order, so column 0 is the direction of least
    // spread, the plane's normal. Its sign is left as the solver gives it.
    Eigen::Vector3f v = solver.eigenvectors().col(0);
    const float vv = (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2];
    if (vv > 0.0f) {
        const float len = std::sqrt(vv);
        v[0] /= len;
        v[1] /= len;
        v[2] /= len;
    }
    g.normal[0] = v[0];
    g.normal[1] = v[1];
    g.normal[2] = v[2];

    const float s = (l0 + l1) + l2;
    // Coinciding points have no spread, so this avoids dividing by zero. Otherwise eigenvalues
    // 0.01, 1, 1 give 1 - 0.01 / 2.01, about 0.995.
    if (s <= 1e-8f) {
        g.planarity = 0.0f;
    } else {
        const float p = 1.0f - l0 / s;
        g.planarity = p > 0.0f ? p : 0.0f;
    }
    g.valid = std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]) &&
              std::isfinite(g.planarity);
}

}  // namespace

RegionIndex index_regions(const int64_t* labels, size_t n) {
    RegionIndex out;
    // Both numberings write region_of by position, so it needs its full size first.
    out.region_of.assign(n, -1);
    int64_t lo = -1, hi = -1;
    for (size_t i = 0; i < n; ++i) {
        const int64_t l = labels[i];
        if (l < 0) continue;
        if (lo < 0 || l < lo) lo = l;
        if (l > hi) hi = l;
    }
    if (lo < 0) return out;
    const size_t range = static_cast<size_t>(hi - lo) + 1;
    // With 1000 points the table serves ranges up to 6096, so its memory stays proportional to the
    // point count.
    if (range <= 2 * n + 4096)
        index_dense(labels, n, lo, range, out);
    else
        index_hashed(labels, n, out);
    return out;
}

std::vector<RegionGeometry> fit_regions(const std::vector<Point3f>& points,
                                        const RegionIndex& index) {
    const size_t k = index.labels.size();
    const size_t n = index.region_of.size();
    std::vector<RegionGeometry> table(k);
    for (size_t r = 0; r < k; ++r) table[r].label = index.labels[r];
    if (k == 0) return table;

    // Two passes in point order, so that each region's sums take its members in ascending
    // order whatever the order of the cloud: first the coordinate sums (in the centroids) and
    // counts, then the offset products.
    for (size_t i = 0; i < n; ++i) {
        const int32_t r = index.region_of[i];
        if (r < 0 || !is_finite_point(points[i])) continue;
        RegionGeometry& g = table[static_cast<size_t>(r)];
        g.centroid[0] += points[i].x;
        g.centroid[1] += points[i].y;
        g.centroid[2] += points[i].z;
        ++g.count;
    }
    for (RegionGeometry& g : table) {
        // A region without finite points would divide 0 by 0 here.
        if (g.count == 0) continue;
        const float nf = static_cast<float>(g.count);
        for (float& c : g.centroid) c /= nf;
    }
    std::vector<OffsetProducts> sums(k, OffsetProducts{});
    for (size_t i = 0; i < n; ++i) {
        const int32_t r = index.region_of[i];
        // This must skip the same points as the first pass, or the products would not match the
        // count they are divided by.
        if (r < 0 || !is_finite_point(points[i])) continue;
        const float* c = table[static_cast<size_t>(r)].centroid;
        const float dx = points[i].x - c[0], dy = points[i].y - c[1], dz = points[i].z - c[2];
        OffsetProducts& a = sums[static_cast<size_t>(r)];
        a[0] += dx * dx;
        a[1] += dy * dx;
        a[2] += dz * dx;
        a[3] += dy * dy;
        a[4] += dz * dy;
        a[5] += dz * dz;
    }
    for (size_t r = 0; r < k; ++r)
        if (table[r].count > 0) fit_plane(table[r], sums[r]);
    return table;
}

}  // namespace patchweld
