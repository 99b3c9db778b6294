#pragma once
// Minimum-distance subsampling.
//
// Input:  xyz, n packed (x, y, z) float triples; r, the minimum distance (> 0).
// Output: keep, n bytes: keep[i] = 1 iff no earlier kept point j lies within r of point i,
//         the distance taken on coordinates shifted by the per-axis minimum.

#include <cstddef>
#include <cstdint>
#include <vector>

std::vector<uint8_t> spatial_subsample_keep(const float* xyz, size_t n, float r);
