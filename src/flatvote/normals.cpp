#include "flatvote/normals.hpp"

#include <algorithm>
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

// Scatters of the points at sorted positions [begin, end) of one cell, whose neighbourhood is
// the given runs.
__attribute__((always_inline)) inline void scatter_points_impl(const CellGrid& g,
                                                               const CellGrid::Run* runs, int nr,
                                                               uint32_t begin, uint32_t end,
                                                               float r2, Scatter* out) {
    for (uint32_t pos = begin; pos < end; ++pos)
        out[pos - begin] = scatter_in_runs(g, runs, nr, g.xs()[pos], g.ys()[pos], g.zs()[pos], r2);
}

void scatter_points_generic(const CellGrid& g, const CellGrid::Run* runs, int nr, uint32_t begin,
                            uint32_t end, float r2, Scatter* out) {
    scatter_points_impl(g, runs, nr, begin, end, r2, out);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void scatter_points_avx2(const CellGrid& g,
                                                         const CellGrid::Run* runs, int nr,
                                                         uint32_t begin, uint32_t end, float r2,
                                                         Scatter* out) {
    scatter_points_impl(g, runs, nr, begin, end, r2, out);
}
bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }
#else
void scatter_points_avx2(const CellGrid& g, const CellGrid::Run* runs, int nr, uint32_t begin,
                         uint32_t end, float r2, Scatter* out) {
    scatter_points_impl(g, runs, nr, begin, end, r2, out);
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

    // The cancel check comes after a bounded amount of work, however crowded the cells are.
    constexpr uint64_t kWorkPerCheck = uint64_t(1) << 22;  // candidate distances
    const auto scatter_points = cpu_has_avx2() ? scatter_points_avx2 : scatter_points_generic;
    std::vector<Scatter> scatters;
    uint64_t work = 0;
    for (size_t c = 0; c < grid.num_cells(); ++c) {
        CellGrid::Run runs[9];
        const int nr = grid.neighbour_runs(c, runs);
        uint64_t candidates = 0;
        for (int r = 0; r < nr; ++r) {
            const CellGrid::Run span = grid.positions(runs[r]);
            candidates += span.end - span.begin;
        }
        const CellGrid::Run own = grid.cell(c);
        const uint64_t per_check = kWorkPerCheck / std::max<uint64_t>(candidates, 1);
        const uint32_t step =
            uint32_t(std::max<uint64_t>(1, std::min<uint64_t>(own.end - own.begin, per_check)));
        for (uint32_t begin = own.begin; begin < own.end; begin += step) {
            const uint32_t end = std::min(own.end, begin + step);
            work += uint64_t(end - begin) * candidates;
            if (work >= kWorkPerCheck) {
                work = 0;
                if (!keep_going()) return false;
            }
            scatters.resize(end - begin);
            scatter_points(grid, runs, nr, begin, end, radius_value, scatters.data());
            for (uint32_t pos = begin; pos < end; ++pos)
                set_normal(scatters[pos - begin], cloud.normals[grid.id(pos)]);
        }
    }
    return true;
}

}  // namespace flatvote
