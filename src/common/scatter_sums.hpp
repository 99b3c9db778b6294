#pragma once
// ScatterSums: the sums of o o^T over a set of offsets o, in double precision (a product of two
// single-precision values is exact there), and their count.

#include <Eigen/Core>

#include <cstddef>

struct ScatterSums {
    double xx = 0.0, xy = 0.0, xz = 0.0, yy = 0.0, yz = 0.0, zz = 0.0;
    size_t count = 0;

    void add(float x, float y, float z) {
        const double dx = x, dy = y, dz = z;
        xx += dx * dx;
        xy += dx * dy;
        xz += dx * dz;
        yy += dy * dy;
        yz += dy * dz;
        zz += dz * dz;
        ++count;
    }

    // The sums rounded once to a single-precision 3x3 matrix (not divided by the count).
    Eigen::Matrix3f matrix() const {
        const float fxx = static_cast<float>(xx), fxy = static_cast<float>(xy),
                    fxz = static_cast<float>(xz), fyy = static_cast<float>(yy),
                    fyz = static_cast<float>(yz), fzz = static_cast<float>(zz);
        Eigen::Matrix3f s;
        s << fxx, fxy, fxz, fxy, fyy, fyz, fxz, fyz, fzz;
        return s;
    }
};
