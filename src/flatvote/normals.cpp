#include "flatvote/normals.hpp"

#include <cstring>
#include <vector>

#include "flatvote/cell_grid.hpp"
#include "flatvote/geometry.hpp"

namespace flatvote {
namespace {

// Sums of the products of the neighbour offsets from a point, and the neighbour count.
struct Scatter {
    float xx = 0, xy = 0, xz = 0, yy = 0, yz = 0, zz = 0;
    uint32_t k = 0;
};

void set_normal(const Scatter& s, Point3f& normal) {
    if (s.k < 3) return;
    Eigen::Matrix3f scatter;
    scatter << s.xx, s.xy, s.xz, s.xy, s.yy, s.yz, s.xz, s.yz, s.zz;
    Point3f v;
    if (normal_from_scatter(scatter, v)) normal = v;
}

using v8f = float __attribute__((vector_size(32)));
using v8i = int32_t __attribute__((vector_size(32)));

__attribute__((always_inline)) inline void load8(v8f& v, const float* p) {
    std::memcpy(&v, p, sizeof v);
}

__attribute__((always_inline)) inline float lane_sum(const v8f& v) {
    return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
}

// Scatter of the grid points within the radius of (px, py, pz), over the given runs; eight
// candidates at a time (lanes past a run's end masked), each lane summing its own share.
__attribute__((always_inline)) inline Scatter scatter_in_runs(const CellGrid& g,
                                                              const CellGrid::Run* runs, int nr,
                                                              float px, float py, float pz,
                                                              float r2) {
    const float* X = g.xs();
    const float* Y = g.ys();
    const float* Z = g.zs();
    const v8f zero = {};
    const v8f vx = zero + px, vy = zero + py, vz = zero + pz, vr2 = zero + r2;
    v8f axx = zero, axy = zero, axz = zero, ayy = zero, ayz = zero, azz = zero;
    v8i cnt = {};
    const v8i lane = {0, 1, 2, 3, 4, 5, 6, 7};
    for (int r = 0; r < nr; ++r) {
        const CellGrid::Run run = g.positions(runs[r]);
        for (uint32_t j = run.begin; j < run.end; j += 8) {
            v8f dx, dy, dz;
            load8(dx, X + j);
            load8(dy, Y + j);
            load8(dz, Z + j);
            dx -= vx;
            dy -= vy;
            dz -= vz;
            v8i in = (dx * dx + dy * dy) + dz * dz < vr2;
            if (j + 8 > run.end) in &= lane < static_cast<int32_t>(run.end - j);
            dx = (v8f)((v8i)dx & in);
            dy = (v8f)((v8i)dy & in);
            dz = (v8f)((v8i)dz & in);
            axx += dx * dx;
            axy += dx * dy;
            axz += dx * dz;
            ayy += dy * dy;
            ayz += dy * dz;
            azz += dz * dz;
            cnt -= in;
        }
    }
    Scatter s;
    s.xx = lane_sum(axx);
    s.xy = lane_sum(axy);
    s.xz = lane_sum(axz);
    s.yy = lane_sum(ayy);
    s.yz = lane_sum(ayz);
    s.zz = lane_sum(azz);
    for (int l = 0; l < 8; ++l) s.k += static_cast<uint32_t>(cnt[l]);
    return s;
}

// Scatters of the points of cell c, in sorted order.
__attribute__((always_inline)) inline void scatter_cell_impl(const CellGrid& g, size_t c,
                                                             float r2, std::vector<Scatter>& out) {
    CellGrid::Run runs[9];
    const int nr = g.neighbour_runs(c, runs);
    const CellGrid::Run own = g.cell(c);
    out.resize(own.end - own.begin);
    for (uint32_t pos = own.begin; pos < own.end; ++pos)
        out[pos - own.begin] =
            scatter_in_runs(g, runs, nr, g.xs()[pos], g.ys()[pos], g.zs()[pos], r2);
}

void scatter_cell_generic(const CellGrid& g, size_t c, float r2, std::vector<Scatter>& out) {
    scatter_cell_impl(g, c, r2, out);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void scatter_cell_avx2(const CellGrid& g, size_t c, float r2,
                                                       std::vector<Scatter>& out) {
    scatter_cell_impl(g, c, r2, out);
}
bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }
#else
void scatter_cell_avx2(const CellGrid& g, size_t c, float r2, std::vector<Scatter>& out) {
    scatter_cell_impl(g, c, r2, out);
}
bool cpu_has_avx2() { return false; }
#endif

}  // namespace

bool estimate_point_normals(PointCloud& cloud, float radius_value,
                            const std::function<bool()>& keep_going) {
    const size_t n = cloud.points.size();
    cloud.normals.assign(n, Point3f{0.0f, 0.0f, 1.0f});
    std::vector<uint32_t> ids;
    ids.reserve(n);
    for (size_t i = 0; i < n; ++i)
        if (is_finite_point(cloud.points[i])) ids.push_back(static_cast<uint32_t>(i));
    CellGrid grid;
    if (!grid.build(cloud.points, ids.data(), ids.size(), radius_value)) return true;
    ids = std::vector<uint32_t>();

    const bool avx2 = cpu_has_avx2();
    std::vector<Scatter> scatters;
    size_t since_check = 0;
    for (size_t c = 0; c < grid.num_cells(); ++c) {
        const CellGrid::Run own = grid.cell(c);
        since_check += own.end - own.begin;
        if (since_check >= 4096) {
            since_check = 0;
            if (!keep_going()) return false;
        }
        if (avx2)
            scatter_cell_avx2(grid, c, radius_value, scatters);
        else
            scatter_cell_generic(grid, c, radius_value, scatters);
        for (uint32_t pos = own.begin; pos < own.end; ++pos)
            set_normal(scatters[pos - own.begin], cloud.normals[grid.id(pos)]);
    }
    return true;
}

}  // namespace flatvote
