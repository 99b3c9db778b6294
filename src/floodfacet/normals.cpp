// Point normals over blocks of consecutive slots, one search (and column cache) per thread.

#include "floodfacet/normals.hpp"

#include <algorithm>

#include "floodfacet/geometry.hpp"
#include "floodfacet/search.hpp"

namespace floodfacet {

std::vector<Point3f> estimate_normals(WorkPool& pool, const std::vector<Point3f>& points,
                                      const NeighborGrid& grid, float epsilon) {
    // The loop below reaches only points that have a slot, so this fill is the final value for the
    // rest.
    std::vector<Point3f> normals(points.size(), Point3f{0.0f, 0.0f, 1.0f});
    std::vector<GridSearch> searches(pool.threads(), GridSearch(grid));
    constexpr size_t kBlock = 2048;
    const size_t slots = grid.size();
    // Rounded up so that a last, shorter block is kept: 5000 slots give 3 blocks, the third
    // covering slots 4096 to 4999.
    pool.run((slots + kBlock - 1) / kBlock, [&](size_t b, size_t thread) {
        GridSearch& search = searches[thread];
        const size_t end = std::min(slots, (b + 1) * kBlock);
        for (size_t s = b * kBlock; s < end; ++s) {
            const uint32_t i = grid.index(s);
            // Slots name distinct points, so threads write different elements and need no lock.
            normals[i] = estimate_point_normal(points, search, i, epsilon);
        }
    });
    return normals;
}

}  // namespace floodfacet
