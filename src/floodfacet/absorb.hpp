#pragma once
// Chunk leftover absorption: after a chunk's attempt loop, gives its leftover points to the
// regions it found: first small connected groups by their mean plane distance, then single
// points by a score of neighbour distance and plane distance.
//
// Input:  the chunk's regions, its remaining set, cloud, KD-tree, GrowParams (epsilon,
//         search_radius_approx, epsilon_multiplier, tau), and a map over the chunk's points.
// Output: the map filled from the region members and every absorbed point; absorbed points
//         join their region's members and leave the remaining set; regions that absorbed a
//         group are refit.

#include <vector>

#include "common/kdtree.hpp"
#include "common/point_cloud.hpp"
#include "floodfacet/geometry.hpp"
#include "floodfacet/neighbor_grid.hpp"
#include "floodfacet/params.hpp"
#include "floodfacet/region_maps.hpp"
#include "floodfacet/remaining.hpp"

namespace floodfacet {

// Tree is PointKdTree or NeighborGrid.
template <class Tree>
void absorb_chunk_leftovers(std::vector<PlanarRegion>& regions, RemainingSet& remaining,
                            const PointCloud& cloud, const Tree& tree,
                            const GrowParams& params, ChunkRegionMap& point_to_region);

}  // namespace floodfacet
