#pragma once
// Points bucketed into cubic cells whose edge is at least a search radius, for batches of
// fixed-radius neighbour scans: every point closer than the radius to a point lies in the 27
// cells around that point's cell, and those cells form at most 9 runs of consecutive cells.
//
// Input:  the cloud's points, a list of point indices with finite coordinates, and a radius
//         value compared with squared distances: neighbours are strictly below it.
// Output: the indexed points sorted by cell (coordinates packed per axis) and, per cell, the
//         position runs of its neighbourhood.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"

namespace flatvote {

class CellGrid {
public:
    struct Run {
        uint32_t begin, end;  // half-open range of sorted positions or of cells
    };

    // Whether any point can be within the radius value of another: it is above 0.
    static bool usable_radius(float radius_value);

    // False (and no grid) when no point can be a neighbour.
    bool build(const std::vector<Point3f>& points, const uint32_t* ids, size_t count,
               float radius_value);

    size_t size() const { return id_.size(); }
    size_t num_cells() const { return cell_key_.size(); }
    uint32_t id(size_t pos) const { return id_[pos]; }
    uint32_t cell_of(size_t pos) const { return cell_of_[pos]; }
    Run cell(size_t c) const { return {cell_start_[c], cell_start_[c + 1]}; }
    // Sorted coordinates, followed by 8 NaN entries so that 8-wide loads may run past the end.
    const float* xs() const { return x_.data(); }
    const float* ys() const { return y_.data(); }
    const float* zs() const { return z_.data(); }

    // Fills out with the cell runs covering the 27 cells around cell c; returns their number.
    int neighbour_runs(size_t c, Run out[9]) const;
    // The sorted positions of a run of cells.
    Run positions(const Run& cells) const {
        return {cell_start_[cells.begin], cell_start_[cells.end]};
    }

private:
    uint64_t dims_[3] = {1, 1, 1};
    std::vector<uint32_t> id_, cell_of_, cell_start_;
    std::vector<uint64_t> cell_key_;
    std::vector<uint32_t> row_start_;  // first cell of each (x, y) row; empty when too sparse
    std::vector<float> x_, y_, z_;
};

}  // namespace flatvote
