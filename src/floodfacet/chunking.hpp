#pragma once
// Grid chunk planning: cuts the cloud's bounding box into a grid of cells; every finite point is
// owned by its own cell and is a member of every cell its halo box (half-width epsilon x
// overlap_factor) touches.
//
// Input:  cloud points, ChunkingOptions, the clamped epsilon.
// Output: the chunks in ascending key order (at least one), and the Stage 2 console line.
// Non-finite points are in no chunk and do not widen the box. Each axis keeps a cell edge of at
// least the halo margin, so a point lies in at most 27 chunks.

#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"
#include "floodfacet/params.hpp"

namespace floodfacet {

struct GridChunk {
    uint64_t key = 0;             // (ny * ix + iy) * nz + iz
    std::vector<uint32_t> owned;  // points whose own cell this is, ascending
    std::vector<uint32_t> points; // every point whose halo touches the cell, ascending
};

struct GridCounts {
    uint64_t nx = 1, ny = 1, nz = 1;
};

// Cell counts per axis for the widened extents (after the margin clamp).
GridCounts plan_grid_counts(const float extent[3], uint64_t finite_points,
                            const ChunkingOptions& chunking, float margin);

std::vector<GridChunk> plan_grid_chunks(const std::vector<Point3f>& points,
                                        const ChunkingOptions& chunking, float epsilon);

}  // namespace floodfacet
