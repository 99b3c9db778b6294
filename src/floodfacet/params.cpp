// The normal mode and the point-count limit of floodfacet.

#include "floodfacet/params.hpp"

#include <limits>
#include <stdexcept>

namespace floodfacet {

bool parse_normal_mode(const std::string& normal_mode) {
    if (normal_mode == "compute") return true;
    if (normal_mode == "use_provided" || normal_mode == "use_existing") return false;
    throw std::runtime_error("normal_mode must be 'compute' or 'use_provided'");
}

void require_indexable_cloud(const PointCloud& cloud) {
    // A count of 4294967295 is refused too, so the largest 32-bit value is never a point index and
    // stays free as a marker, as kNone is in NeighborGrid.
    if (cloud.points.size() >= std::numeric_limits<uint32_t>::max())
        throw std::runtime_error("coords has too many points (at most 4294967294)");
}

}  // namespace floodfacet
