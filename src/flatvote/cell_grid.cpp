/*
 * Sorts indexed points into a uniform grid so that the cells around an occupied cell can be found
 * by searching one sorted key list. build sizes the cells from the bounding box, gives each point
 * a key in which z varies fastest, sorts by key and records where each occupied cell starts.
 * neighbour_runs decodes a key and searches the same list, so both must agree on the key layout
 * and dims_.
 */
#include "flatvote/cell_grid.hpp"

#include <algorithm>
#include <cmath>

namespace flatvote {
namespace {

// Sorts (key, id) pairs by key, stable, with 11-bit digits over the given key width.
void radix_sort(std::vector<uint64_t>& keys, std::vector<uint32_t>& ids, int key_bits) {
    const size_t n = keys.size();
    std::vector<uint64_t> k2(n);
    std::vector<uint32_t> i2(n);
    for (int shift = 0; shift < key_bits; shift += 11) {
        size_t count[2049] = {};
        // Counting one place higher makes the running sums give the first output position of each
        // digit: with digits 0, 0, 2, digit 0 starts at 0 and digit 2 at 2.
        for (uint64_t k : keys) ++count[((k >> shift) & 2047) + 1];
        for (int b = 0; b < 2048; ++b) count[b + 1] += count[b];
        for (size_t i = 0; i < n; ++i) {
            const size_t dst = count[(keys[i] >> shift) & 2047]++;
            k2[dst] = keys[i];
            i2[dst] = ids[i];
        }
        keys.swap(k2);
        ids.swap(i2);
    }
}

}  // namespace

bool CellGrid::usable_radius(float radius_value) {
    return radius_value > 0.0f;
}

bool CellGrid::build(const std::vector<Point3f>& points, const uint32_t* ids, size_t count,
                     float radius_value) {
    id_.clear();
    cell_of_.clear();
    cell_start_.clear();
    cell_key_.clear();
    x_.clear();
    y_.clear();
    z_.clear();
    row_start_.clear();
    if (!usable_radius(radius_value)) return false;

    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (size_t i = 0; i < count; ++i) {
        const Point3f& p = points[ids[i]];
        const double c[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], c[a]);
            hi[a] = std::max(hi[a], c[a]);
        }
    }
    // A margin over the radius keeps every single-precision hit within one cell; at most 2^20
    // cells per axis; an infinite radius puts every point in one cell.
    double edge = std::sqrt(double(radius_value)) * (1.0 + 1.0 / 1024);
    // An infinite radius takes an edge of at least twice the largest extent, so each scaled offset
    // is at most 0.5 and floors to 0; the 1.0 covers points that all coincide.
    if (!std::isfinite(edge)) {
        edge = 1.0;
        for (int a = 0; a < 3 && count; ++a) edge = std::max(edge, 2.0 * (hi[a] - lo[a]));
    }
    for (int a = 0; a < 3 && count; ++a) edge = std::max(edge, (hi[a] - lo[a]) / double(1 << 20));
    const double inv = 1.0 / edge;
    int bits = 0;
    for (int a = 0; a < 3; ++a) {
        // An empty list leaves lo and hi infinite, so it takes one cell per axis instead of
        // converting their difference. With sizes 5, 3 and 2 the widths add up to 3 + 2 + 2 = 7
        // bits, enough for the largest key, 29.
        dims_[a] = count ? uint64_t(std::floor((hi[a] - lo[a]) * inv)) + 1 : 1;
        bits += 64 - __builtin_clzll(dims_[a]);
    }

    std::vector<uint64_t> keys(count);
    id_.assign(ids, ids + count);
    for (size_t i = 0; i < count; ++i) {
        const Point3f& p = points[ids[i]];
        uint64_t c[3];
        const double v[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; ++a)
            c[a] = std::min(uint64_t(std::floor((v[a] - lo[a]) * inv)), dims_[a] - 1);
        // With dims_ of 4, 5 and 6, cell (1, 2, 3) gets (1 * 5 + 2) * 6 + 3 = 45, and its z
        // neighbours get 44 and 46.
        keys[i] = (c[0] * dims_[1] + c[1]) * dims_[2] + c[2];
    }
    radix_sort(keys, id_, bits);

    cell_of_.resize(count);
    x_.assign(count + 8, NAN);
    y_.assign(count + 8, NAN);
    z_.assign(count + 8, NAN);
    for (size_t i = 0; i < count; ++i) {
        if (i == 0 || keys[i] != keys[i - 1]) {
            cell_key_.push_back(keys[i]);
            cell_start_.push_back(uint32_t(i));
        }
        cell_of_[i] = uint32_t(cell_key_.size() - 1);
        const Point3f& p = points[id_[i]];
        x_[i] = p.x;
        y_[i] = p.y;
        z_[i] = p.z;
    }
    cell_start_.push_back(uint32_t(count));

    const uint64_t rows = dims_[0] * dims_[1];
    // The row table is built only while its size stays in proportion to the points; otherwise it
    // stays empty and neighbour_runs searches all the keys.
    if (rows <= 4 * uint64_t(count) + 1024) {
        row_start_.assign(rows + 1, 0);
        for (uint64_t key : cell_key_) ++row_start_[key / dims_[2] + 1];
        for (uint64_t r = 0; r < rows; ++r) row_start_[r + 1] += row_start_[r];
    }
    return true;
}

int CellGrid::neighbour_runs(size_t c, Run out[9]) const {
    const uint64_t key = cell_key_[c];
    const uint64_t iz = key % dims_[2], iy = key / dims_[2] % dims_[1];
    const uint64_t ix = key / dims_[2] / dims_[1];
    const uint64_t z0 = iz > 0 ? iz - 1 : 0, z1 = std::min(iz + 1, dims_[2] - 1);
    int runs = 0;
    for (int dx = -1; dx <= 1; ++dx) {
        // Rows outside the grid are skipped before the unsigned arithmetic below, where ix - 1
        // would wrap at 0.
        if ((dx < 0 && ix == 0) || (dx > 0 && ix + 1 >= dims_[0])) continue;
        for (int dy = -1; dy <= 1; ++dy) {
            if ((dy < 0 && iy == 0) || (dy > 0 && iy + 1 >= dims_[1])) continue;
            const uint64_t row = (ix + dx) * dims_[1] + (iy + dy);
            auto lo = cell_key_.begin(), hi = cell_key_.end();
            if (!row_start_.empty()) {
                lo = cell_key_.begin() + row_start_[row];
                hi = cell_key_.begin() + row_start_[row + 1];
            }
            // Empty cells have no key, so the z range is bounded by key value: a cell with key 45
            // and z index 3 looks for keys 44 to 46 in its own row.
            const auto first = std::lower_bound(lo, hi, row * dims_[2] + z0);
            const auto last = std::upper_bound(first, hi, row * dims_[2] + z1);
            if (first == last) continue;
            out[runs++] = {uint32_t(first - cell_key_.begin()), uint32_t(last - cell_key_.begin())};
        }
    }
    return runs;
}

}  // namespace flatvote
