// Scatter eigen-decomposition, plane refit, point normals and grid-connected components.

#include "floodfacet/geometry.hpp"

#include <Eigen/Eigenvalues>

#include <cmath>
#include <cstring>
#include <limits>

#include "common/union_find.hpp"

namespace floodfacet {
ScatterEigenResult scatter_eigen(const ScatterSums& sums) {
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(sums.matrix(),
                                                          Eigen::ComputeEigenvectors);
    ScatterEigenResult r;
    r.values = solver.eigenvalues();
    r.vectors = solver.eigenvectors();
    r.converged = solver.info() == Eigen::Success;
    return r;
}

Eigen::Vector3f scatter_eigenvalues(const ScatterSums& sums) {
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(sums.matrix(), Eigen::EigenvaluesOnly);
    return solver.eigenvalues();
}

Point3f smallest_eigenvector(const ScatterSums& sums) {
    const Eigen::Matrix3f v = scatter_eigen(sums).vectors;
    return Point3f{v(0, 0), v(1, 0), v(2, 0)};
}

void refit_region_plane(PlanarRegion& region, const std::vector<Point3f>& points) {
    const size_t n = region.members.size();
    if (n == 0) {
        region.centroid = Point3f{0.0f, 0.0f, 0.0f};
        region.normal = Point3f{0.0f, 0.0f, 1.0f};
        return;
    }
    float sx = 0.0f, sy = 0.0f, sz = 0.0f;
    for (uint32_t m : region.members) {
        const Point3f& p = points[m];
        sx += p.x;
        sy += p.y;
        sz += p.z;
    }
    const float count = static_cast<float>(n);
    const Point3f mean{sx / count, sy / count, sz / count};
    ScatterSums sums;
    for (uint32_t m : region.members) {
        const Point3f& p = points[m];
        sums.add(p.x - mean.x, p.y - mean.y, p.z - mean.z);
    }
    region.normal = smallest_eigenvector(sums);
    region.centroid = mean;
}

namespace {

// Integer cell triple -> dense cell id, open addressing sized once for the point count.
class CellTable {
public:
    explicit CellTable(size_t max_cells) {
        size_t cap = 16;
        while (cap < 2 * max_cells) cap *= 2;
        slots_.assign(cap, Slot{});
        mask_ = cap - 1;
    }

    // Dense id of the cell, inserting it when new.
    uint32_t id_of(int64_t x, int64_t y, int64_t z) {
        for (size_t i = home(x, y, z);; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.id == kNone) {
                s = Slot{x, y, z, static_cast<uint32_t>(cells.size())};
                cells.push_back({x, y, z});
                return s.id;
            }
            if (s.x == x && s.y == y && s.z == z) return s.id;
        }
    }

    uint32_t find(int64_t x, int64_t y, int64_t z) const {
        for (size_t i = home(x, y, z);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.id == kNone) return kNone;
            if (s.x == x && s.y == y && s.z == z) return s.id;
        }
    }

    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    struct Triple {
        int64_t x, y, z;
    };
    std::vector<Triple> cells;

private:
    struct Slot {
        int64_t x = 0, y = 0, z = 0;
        uint32_t id = kNone;
    };
    size_t home(int64_t x, int64_t y, int64_t z) const {
        uint64_t h = static_cast<uint64_t>(x) * 0x9E3779B97F4A7C15ull;
        h ^= static_cast<uint64_t>(y) * 0xC2B2AE3D27D4EB4Full + (h >> 29);
        h ^= static_cast<uint64_t>(z) * 0x165667B19E3779F9ull + (h >> 32);
        h ^= h >> 31;
        return static_cast<size_t>(h) & mask_;
    }
    std::vector<Slot> slots_;
    size_t mask_ = 0;
};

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
    const int64_t nx = axis_cells(lo.x, hi.x, edge);
    const int64_t ny = axis_cells(lo.y, hi.y, edge);
    const int64_t nz = axis_cells(lo.z, hi.z, edge);

    CellTable table(indices.size());
    std::vector<uint32_t> cell_of(indices.size());
    for (size_t k = 0; k < indices.size(); ++k) {
        const Point3f& p = pts[indices[k]];
        cell_of[k] = table.id_of(axis_index(p.x, lo.x, edge, nx), axis_index(p.y, lo.y, edge, ny),
                                 axis_index(p.z, lo.z, edge, nz));
    }

    const size_t cells = table.cells.size();
    UnionFind<uint32_t> sets(cells);
    for (size_t c = 0; c < cells; ++c) {
        const auto t = table.cells[c];
        for (int dx = -1; dx <= 1; ++dx) {
            const int64_t x = t.x + dx;
            if (x < 0 || x >= nx) continue;
            for (int dy = -1; dy <= 1; ++dy) {
                const int64_t y = t.y + dy;
                if (y < 0 || y >= ny) continue;
                for (int dz = -1; dz <= 1; ++dz) {
                    const int64_t z = t.z + dz;
                    if (z < 0 || z >= nz || (dx == 0 && dy == 0 && dz == 0)) continue;
                    const uint32_t other = table.find(x, y, z);
                    if (other != CellTable::kNone) sets.unite(static_cast<uint32_t>(c), other);
                }
            }
        }
    }

    // Component number per root cell, in order of first appearance.
    std::vector<uint32_t> component_of(cells, CellTable::kNone);
    std::vector<uint32_t> sizes;
    for (size_t k = 0; k < indices.size(); ++k) {
        const uint32_t r = sets.find(cell_of[k]);
        if (component_of[r] == CellTable::kNone) {
            component_of[r] = static_cast<uint32_t>(sizes.size());
            sizes.push_back(0);
        }
        ++sizes[component_of[r]];
    }
    components.resize(sizes.size());
    for (size_t c = 0; c < sizes.size(); ++c) components[c].reserve(sizes[c]);
    for (size_t k = 0; k < indices.size(); ++k)
        components[component_of[sets.find(cell_of[k])]].push_back(indices[k]);
    return components;
}

}  // namespace floodfacet
