// Grid-connected components: the points sorted by cell, union-find over the occupied cells in
// that order, each cell joined with its 13 forward neighbours by one sweep per direction.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/radix_order.hpp"
#include "common/union_find.hpp"
#include "floodfacet/geometry.hpp"

namespace floodfacet {
namespace {

// Cells along one axis: ceil(extent / edge), at least 1, saturated far below int64 overflow.
int64_t axis_cells(float lo, float hi, float edge) {
    const float q = std::ceil((hi - lo) / edge);
    if (!(q >= 1.0f)) return 1;
    if (q >= 4.0e18f) return static_cast<int64_t>(4.0e18);
    return static_cast<int64_t>(q);
}

int64_t axis_index(float v, float lo, float edge, int64_t count) {
    const float q = (v - lo) / edge;
    int64_t i = 0;
    if (q >= 9.0e18f)
        i = count - 1;
    else if (q > 0.0f)
        i = static_cast<int64_t>(q);
    if (i > count - 1) i = count - 1;
    if (i < 0) i = 0;
    return i;
}

struct Cell {
    int64_t x, y, z;
    bool operator<(const Cell& o) const {
        if (x != o.x) return x < o.x;
        if (y != o.y) return y < o.y;
        return z < o.z;
    }
    bool operator==(const Cell& o) const { return x == o.x && y == o.y && z == o.z; }
};

}  // namespace

std::vector<std::vector<uint32_t>> split_connected_components(
    const PointCloud& cloud, const std::vector<uint32_t>& indices, float d) {
    std::vector<std::vector<uint32_t>> components;
    const float edge = static_cast<float>(static_cast<double>(d) * 1.1547);
    if (indices.empty()) return components;
    // A zero, negative or non-finite edge cannot cut the box into cells: one cell.
    if (!(edge > 0.0f) || !std::isfinite(edge)) {
        components.push_back(indices);
        return components;
    }
    const std::vector<Point3f>& pts = cloud.points;
    Point3f lo = pts[indices[0]], hi = lo;
    for (uint32_t i : indices) {
        const Point3f& p = pts[i];
        lo.x = std::fmin(lo.x, p.x), lo.y = std::fmin(lo.y, p.y), lo.z = std::fmin(lo.z, p.z);
        hi.x = std::fmax(hi.x, p.x), hi.y = std::fmax(hi.y, p.y), hi.z = std::fmax(hi.z, p.z);
    }
    lo = Point3f{lo.x - 0.001f, lo.y - 0.001f, lo.z - 0.001f};
    hi = Point3f{hi.x + 0.001f, hi.y + 0.001f, hi.z + 0.001f};
    const int64_t n[3] = {axis_cells(lo.x, hi.x, edge), axis_cells(lo.y, hi.y, edge),
                          axis_cells(lo.z, hi.z, edge)};

    // The points in cell order (x, then y, then z), each cell's points in input order.
    const size_t m = indices.size();
    std::vector<Cell> cell_of(m);
    for (size_t k = 0; k < m; ++k) {
        const Point3f& p = pts[indices[k]];
        cell_of[k] = Cell{axis_index(p.x, lo.x, edge, n[0]), axis_index(p.y, lo.y, edge, n[1]),
                          axis_index(p.z, lo.z, edge, n[2])};
    }
    std::vector<uint32_t> order;
    const long double cells = static_cast<long double>(n[0]) * n[1] * n[2];
    if (cells < 18446744073709551616.0L) {
        // Packed keys (x * ny + y) * nz + z, sorted by their significant bits only.
        std::vector<uint64_t> key(m);
        uint64_t top = 0;
        for (size_t k = 0; k < m; ++k) {
            const Cell& c = cell_of[k];
            key[k] = (static_cast<uint64_t>(c.x) * static_cast<uint64_t>(n[1]) +
                      static_cast<uint64_t>(c.y)) * static_cast<uint64_t>(n[2]) +
                     static_cast<uint64_t>(c.z);
            top |= key[k];
        }
        order = radix_order(key, top == 0 ? 0 : 64 - __builtin_clzll(top));
    } else {
        order.resize(m);
        for (size_t k = 0; k < m; ++k) order[k] = static_cast<uint32_t>(k);
        std::stable_sort(order.begin(), order.end(),
                         [&](uint32_t a, uint32_t b) { return cell_of[a] < cell_of[b]; });
    }
    // Occupied cells, ascending, and the first position of each in `order`.
    std::vector<Cell> occupied;
    std::vector<uint32_t> first;
    for (size_t k = 0; k < m; ++k) {
        const Cell& c = cell_of[order[k]];
        if (occupied.empty() || !(occupied.back() == c)) {
            occupied.push_back(c);
            first.push_back(static_cast<uint32_t>(k));
        }
    }
    first.push_back(static_cast<uint32_t>(m));

    // Each cell with its forward neighbours (the 13 of the 26 that come after it): translation
    // keeps the order of cells, so one cursor per direction sweeps the sorted cells once.
    const size_t count = occupied.size();
    UnionFind<uint32_t> sets(count);
    for (int dx = 0; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dz = -1; dz <= 1; ++dz) {
                if (dx == 0 && (dy < 0 || (dy == 0 && dz <= 0))) continue;
                size_t cursor = 0;
                for (size_t c = 0; c < count; ++c) {
                    const Cell t{occupied[c].x + dx, occupied[c].y + dy, occupied[c].z + dz};
                    if (t.y < 0 || t.y >= n[1] || t.z < 0 || t.z >= n[2] || t.x >= n[0]) continue;
                    while (cursor < count && occupied[cursor] < t) ++cursor;
                    if (cursor < count && occupied[cursor] == t)
                        sets.unite(static_cast<uint32_t>(c), static_cast<uint32_t>(cursor));
                }
            }

    // Components in order of their first cell.
    std::vector<uint32_t> component_of(count, UINT32_MAX);
    std::vector<uint32_t> sizes;
    for (size_t c = 0; c < count; ++c) {
        const uint32_t r = sets.find(static_cast<uint32_t>(c));
        if (component_of[r] == UINT32_MAX) {
            component_of[r] = static_cast<uint32_t>(sizes.size());
            sizes.push_back(0);
        }
        sizes[component_of[r]] += first[c + 1] - first[c];
    }
    components.resize(sizes.size());
    for (size_t c = 0; c < sizes.size(); ++c) components[c].reserve(sizes[c]);
    for (size_t c = 0; c < count; ++c) {
        std::vector<uint32_t>& out = components[component_of[sets.find(static_cast<uint32_t>(c))]];
        for (uint32_t k = first[c]; k < first[c + 1]; ++k) out.push_back(indices[order[k]]);
    }
    return components;
}

}  // namespace floodfacet
