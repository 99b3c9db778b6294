#pragma once
// Chunk leftover absorption: after a chunk's attempt loop, gives its leftover points to the
// regions it found: first small connected groups by their mean plane distance, then single
// points by a score of neighbour distance and plane distance.
//
// Input:  the chunk's regions, its remaining set, cloud, the phase's threads and searches,
//         GrowParams (epsilon, epsilon_multiplier, tau), a map over the chunk's points, and
//         scratch marks over the cloud.
// Output: the map filled from the region members and every absorbed point; absorbed points
//         join their region's members and leave the remaining set; regions that absorbed a
//         group are refit.

#include <vector>

#include "common/point_cloud.hpp"
#include "floodfacet/geometry.hpp"
#include "floodfacet/params.hpp"
#include "floodfacet/phase_threads.hpp"
#include "floodfacet/point_sets.hpp"
#include "floodfacet/region_maps.hpp"
#include "floodfacet/remaining.hpp"
#include "floodfacet/search.hpp"

namespace floodfacet {

// Search is GridSearch or TreeSearch.
template <class Search>
void absorb_chunk_leftovers(std::vector<PlanarRegion>& regions, RemainingSet& remaining,
                            const PointCloud& cloud, PhaseThreads<Search>& threads,
                            const GrowParams& params, ChunkRegionMap& point_to_region,
                            PointMarks& joined);

}  // namespace floodfacet
