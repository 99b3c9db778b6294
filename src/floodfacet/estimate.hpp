#pragma once
// Parameter estimation: a radius value (the form of "epsilon"), a minimum region size and an
// angle in degrees, from a seeded random sample of the points.
//
// Input:  the points (input order), the sample size and a 32-bit seed.
// Output: EstimateResult; the same input and seed give the same result. Only finite points are
//         sampled and measured; a cloud without any is empty.
// No Python here and no threads: the binding holds the interpreter lock throughout.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"

namespace floodfacet {

struct EstimateResult {
    bool empty = true;  // no finite point: the fixed defaults apply
    float radius = 0.03f;
    uint64_t tau = 80;
    float angle_deg = 29.0f;
    size_t sample_size_used = 0;
    float tau0 = 0.0f;
    float base_spacing = 0.0f;
    double seconds = 0.0;
};

EstimateResult estimate_growth_parameters(std::vector<Point3f> points, uint64_t sample_size,
                                          uint32_t seed);

}  // namespace floodfacet
