#include "flatvote/normals.hpp"

#include "flatvote/geometry.hpp"

namespace flatvote {

bool estimate_point_normals(PointCloud& cloud, const PointKdTree& tree, float radius_value,
                            const std::function<bool()>& keep_going) {
    const size_t n = cloud.points.size();
    cloud.normals.assign(n, Point3f{0.0f, 0.0f, 1.0f});
    for (size_t i = 0; i < n; ++i) {
        if ((i & 4095) == 4095 && !keep_going()) return false;
        const Point3f p = cloud.points[i];
        if (!is_finite_point(p)) continue;
        size_t k = 0;
        float xx = 0, xy = 0, xz = 0, yy = 0, yz = 0, zz = 0;
        tree.radius_for_each(p, radius_value, 0.0f, [&](uint32_t j, float) {
            const Point3f& q = cloud.points[j];
            const float dx = q.x - p.x, dy = q.y - p.y, dz = q.z - p.z;
            xx += dx * dx;
            xy += dx * dy;
            xz += dx * dz;
            yy += dy * dy;
            yz += dy * dz;
            zz += dz * dz;
            ++k;
        });
        if (k < 3) continue;
        Eigen::Matrix3f scatter;
        scatter << xx, xy, xz, xy, yy, yz, xz, yz, zz;
        Point3f normal;
        if (normal_from_scatter(scatter, normal)) cloud.normals[i] = normal;
    }
    return true;
}

}  // namespace flatvote
