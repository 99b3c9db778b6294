#pragma once
// NeighborGrid construction: cell coordinates of the finite points, columns hashed by their
// (x, y) cell coordinates and ordered along a Z-curve of their low bits (so that near columns
// are near in memory), points ordered by column and then by z cell.
// Included by neighbor_grid.hpp only.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/radix_order.hpp"

namespace neighbor_grid_detail {

// Frees a vector's storage (assigning {} would keep it).
template <class T>
void release(std::vector<T>& v) {
    std::vector<T>().swap(v);
}

// Interleaves the low 24 bits of x and y (x in the odd bits).
inline uint64_t column_curve(int64_t x, int64_t y) {
    uint64_t key = 0;
    const uint64_t ux = static_cast<uint64_t>(x), uy = static_cast<uint64_t>(y);
    for (int b = 0; b < 24; ++b) {
        key |= ((ux >> b) & 1u) << (2 * b + 1);
        key |= ((uy >> b) & 1u) << (2 * b);
    }
    return key;
}

}  // namespace neighbor_grid_detail

// With two cells per reach a query visits up to 25 columns, with one cell 9 columns of larger
// cells; two pay off where the cells hold enough points to trim.
constexpr size_t kPointsPerCellForTwo = 16;

inline void NeighborGrid::build(const Point3f* points, size_t count, const uint32_t* ids,
                                double reach, int cells_per_reach) {
    std::vector<uint32_t> members;
    members.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t id = ids ? ids[i] : static_cast<uint32_t>(i);
        if (is_finite_point(points[id])) members.push_back(id);
    }
    if (cells_per_reach > 0) {
        build_cells(points, std::move(members), reach, std::min(cells_per_reach, 2));
        return;
    }
    if (!build_cells(points, members, reach, 2, kPointsPerCellForTwo) ||
        size() < kPointsPerCellForTwo * num_cells())
        build_cells(points, std::move(members), reach, 1);
}

inline bool NeighborGrid::build_cells(const Point3f* points, std::vector<uint32_t> members,
                                      double reach, int k, size_t min_points_per_cell) {
    using namespace neighbor_grid_detail;
    *this = NeighborGrid();
    k_ = k;
    const size_t m = (reach > 0.0) ? members.size() : 0;  // no reach: nothing is a neighbour
    // The slots' point indices given, their coordinates copied.
    const auto finish_slots = [&](std::vector<uint32_t> slot_order) {
        index_ = std::move(slot_order);
        xs_.assign(m + kPad, NAN);
        ys_.assign(m + kPad, NAN);
        zs_.assign(m + kPad, NAN);
        for (size_t s = 0; s < m; ++s) {
            const Point3f& p = points[index_[s]];
            xs_[s] = p.x;
            ys_[s] = p.y;
            zs_[s] = p.z;
        }
    };
    if (m == 0) {
        finish_slots({});
        cell_start_.assign(1, 0);
        column_first_.assign(1, 0);
        return true;
    }
    if (!std::isfinite(reach)) {
        // Every point is a neighbour of every other: one cell holds them all.
        one_cell_ = true;
        finish_slots(std::move(members));
        cell_of_.assign(m, 0);
        cell_start_ = {0, static_cast<uint32_t>(m)};
        cell_z_ = {0};
        cell_column_ = {0};
        column_x_ = {0};
        column_y_ = {0};
        column_first_ = {0, 1};
        column_table_.assign(2, ColumnSlot{0, 0, kNone});
        column_table_[0] = ColumnSlot{0, 0, 0};
        column_mask_ = 1;
        column_shift_ = 63;
        return true;
    }
    // A margin over the reach keeps every single-precision hit within k cells.
    const double edge = std::max(reach * (1.0 + 1.0 / 1024.0) / k_, 1e-300);
    inv_edge_ = 1.0 / edge;

    // Cell coordinates; columns numbered in order of first occurrence.
    std::vector<int64_t> cz(m);
    std::vector<uint32_t> column_of(m);
    std::vector<uint32_t> column_size;
    size_t capacity = 1024;
    column_table_.assign(capacity, ColumnSlot{0, 0, kNone});
    column_mask_ = capacity - 1;
    column_shift_ = 64 - 10;
    const auto insert_column = [&](int64_t x, int64_t y) -> uint32_t {
        for (size_t i = column_home(x, y);; i = (i + 1) & column_mask_) {
            ColumnSlot& s = column_table_[i];
            if (s.column != kNone && s.x == x && s.y == y) return s.column;
            if (s.column != kNone) continue;
            const uint32_t id = static_cast<uint32_t>(column_x_.size());
            s = ColumnSlot{x, y, id};
            column_x_.push_back(x);
            column_y_.push_back(y);
            column_size.push_back(0);
            if (2 * column_x_.size() > capacity) {
                capacity *= 2;
                std::vector<ColumnSlot> old(capacity, ColumnSlot{0, 0, kNone});
                old.swap(column_table_);
                column_mask_ = capacity - 1;
                --column_shift_;
                for (const ColumnSlot& o : old) {
                    if (o.column == kNone) continue;
                    size_t j = column_home(o.x, o.y);
                    while (column_table_[j].column != kNone) j = (j + 1) & column_mask_;
                    column_table_[j] = o;
                }
            }
            return id;
        }
    };
    int64_t last_x = 0, last_y = 0;
    uint32_t last_column = kNone;
    for (size_t j = 0; j < m; ++j) {
        const Point3f& p = points[members[j]];
        const int64_t x = axis_cell(p.x, inv_edge_), y = axis_cell(p.y, inv_edge_);
        cz[j] = axis_cell(p.z, inv_edge_);
        if (last_column == kNone || x != last_x || y != last_y) {
            last_column = insert_column(x, y);
            last_x = x;
            last_y = y;
            // Every column holds at least one cell.
            if (m < min_points_per_cell * column_x_.size()) return false;
        }
        column_of[j] = last_column;
        ++column_size[last_column];
    }

    const size_t columns = column_x_.size();
    // Columns along the curve; their points in input order, then by z cell.
    std::vector<uint64_t> curve(columns);
    for (size_t c = 0; c < columns; ++c) curve[c] = column_curve(column_x_[c], column_y_[c]);
    const std::vector<uint32_t> column_order = radix_order(curve, 48);
    release(curve);
    std::vector<uint32_t> rank(columns);
    for (size_t r = 0; r < columns; ++r) rank[column_order[r]] = static_cast<uint32_t>(r);
    std::vector<uint32_t> first(columns + 1, 0);
    for (size_t c = 0; c < columns; ++c) first[rank[c] + 1] = column_size[c];
    for (size_t r = 0; r < columns; ++r) first[r + 1] += first[r];
    std::vector<uint32_t> order(m);  // positions j, by column rank
    {
        std::vector<uint32_t> fill(first.begin(), first.end() - 1);
        for (size_t j = 0; j < m; ++j) order[fill[rank[column_of[j]]]++] = static_cast<uint32_t>(j);
    }
    release(column_of);
    std::vector<uint32_t> scratch;
    for (size_t r = 0; r < columns; ++r) {
        uint32_t* const b = order.data() + first[r];
        uint32_t* const e = order.data() + first[r + 1];
        bool sorted = true;
        int64_t zmin = cz[*b], zmax = cz[*b];
        for (uint32_t* it = b + 1; it < e; ++it) {
            sorted = sorted && cz[*(it - 1)] <= cz[*it];
            zmin = std::min(zmin, cz[*it]);
            zmax = std::max(zmax, cz[*it]);
        }
        if (sorted) continue;
        const size_t n = static_cast<size_t>(e - b);
        const uint64_t range = static_cast<uint64_t>(zmax) - static_cast<uint64_t>(zmin);
        if (range < 4 * n + 64) {
            std::vector<uint32_t> start(range + 2, 0);
            for (uint32_t* it = b; it < e; ++it) ++start[static_cast<uint64_t>(cz[*it] - zmin) + 1];
            for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
            scratch.resize(n);
            for (uint32_t* it = b; it < e; ++it)
                scratch[start[static_cast<uint64_t>(cz[*it] - zmin)]++] = *it;
            std::copy(scratch.begin(), scratch.end(), b);
        } else {
            std::stable_sort(b, e, [&](uint32_t u, uint32_t v) { return cz[u] < cz[v]; });
        }
    }

    // Cells and columns in slot order, then the slots themselves (the working arrays go as soon
    // as they are used up, so that the build needs little beyond what the grid keeps).
    cell_of_.resize(m);
    cell_start_.clear();
    cell_z_.clear();
    cell_column_.clear();
    column_first_.assign(columns + 1, 0);
    for (size_t r = 0; r < columns; ++r) {
        column_first_[r] = static_cast<uint32_t>(cell_z_.size());
        for (uint32_t s = first[r]; s < first[r + 1]; ++s) {
            const int64_t z = cz[order[s]];
            if (s == first[r] || z != cell_z_.back()) {
                cell_start_.push_back(s);
                cell_z_.push_back(z);
                cell_column_.push_back(static_cast<uint32_t>(r));
            }
            cell_of_[s] = static_cast<uint32_t>(cell_z_.size() - 1);
        }
    }
    column_first_[columns] = static_cast<uint32_t>(cell_z_.size());
    cell_start_.push_back(static_cast<uint32_t>(m));
    release(cz);
    for (uint32_t& j : order) j = members[j];  // now the point index of each slot
    release(members);
    finish_slots(std::move(order));
    std::vector<int64_t> x(columns), y(columns);
    for (size_t c = 0; c < columns; ++c) x[rank[c]] = column_x_[c], y[rank[c]] = column_y_[c];
    column_x_.swap(x);
    column_y_.swap(y);
    for (ColumnSlot& s : column_table_)
        if (s.column != kNone) s.column = rank[s.column];
    return true;
}
