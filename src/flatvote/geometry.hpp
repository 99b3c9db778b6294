#pragma once
// Small single-precision helpers shared by the normal estimation and the plane search.

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <cmath>

#include "common/point_cloud.hpp"

namespace flatvote {

// (x*x' + y*y') with z*z' added by one fused multiply-add.
inline float dot_fma(const Point3f& a, const Point3f& b) {
    return std::fma(a.z, b.z, a.x * b.x + a.y * b.y);
}

inline float length3(float x, float y, float z) { return std::sqrt((x * x + y * y) + z * z); }

// Unit eigenvector of the smallest eigenvalue of a scatter matrix (iterative solver).
// False when the solver fails or the vector is degenerate.
inline bool normal_from_scatter(const Eigen::Matrix3f& scatter, Point3f& out) {
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(scatter, Eigen::ComputeEigenvectors);
    if (solver.info() != Eigen::Success) return false;
    const Eigen::Vector3f v = solver.eigenvectors().col(0);
    const float len = length3(v.x(), v.y(), v.z());
    if (!(len >= 1e-8f)) return false;
    out = {v.x() / len, v.y() / len, v.z() / len};
    return true;
}

}  // namespace flatvote
