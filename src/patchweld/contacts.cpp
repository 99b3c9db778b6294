#include "patchweld/contacts.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "common/kdtree.hpp"

namespace patchweld {

namespace {

constexpr int kCellRegions = 4;  // regions kept per cell before it counts as crowded
constexpr int kNearRegions = 8;  // regions kept per 3x3x3 neighbourhood
constexpr int64_t kAxisCells = int64_t(1) << 21;

// A small set of region indices that gives up (overflow) beyond N entries.
template <int N>
struct RegionSet {
    int32_t region[N];
    uint8_t size = 0;
    bool overflow = false;

    void add(int32_t r) {
        if (overflow) return;
        for (int m = 0; m < size; ++m)
            if (region[m] == r) return;
        if (size == N) {
            overflow = true;
            return;
        }
        region[size++] = r;
    }
    template <int M>
    void add_all(const RegionSet<M>& other) {
        if (other.overflow) overflow = true;
        for (int m = 0; m < other.size && !overflow; ++m) add(other.region[m]);
    }
};

// Cubic cells no smaller than the contact radius: every contact partner of a point lies in
// the 3x3x3 cells around it, so a point whose neighbourhood holds no other region (or only
// regions whose contact count with its own is already saturated) needs no search.
class NeighbourhoodGrid {
public:
    NeighbourhoodGrid(const std::vector<Point3f>& points, const std::vector<int32_t>& region_of,
                      float radius)
        : cell_of_(points.size(), 0) {
        double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
        size_t labelled = 0;
        for (size_t i = 0; i < points.size(); ++i) {
            if (!counted(points[i], region_of[i])) continue;
            const double c[3] = {points[i].x, points[i].y, points[i].z};
            for (int d = 0; d < 3; ++d) {
                if (labelled == 0 || c[d] < lo[d]) lo[d] = c[d];
                if (labelled == 0 || c[d] > hi[d]) hi[d] = c[d];
            }
            ++labelled;
        }
        if (labelled == 0) return;
        for (int d = 0; d < 3; ++d) origin_[d] = lo[d];
        // Margin against rounding of the distance test; keys hold 21 bits per axis.
        double size = static_cast<double>(radius) * 1.001 + 1e-30;
        for (int d = 0; d < 3; ++d) size = std::max(size, (hi[d] - lo[d]) / (kAxisCells - 4));
        // Coarser cells until their number stays small next to the point count.
        const size_t max_cells = labelled / 8 + 4096;
        while (!assign_cells(points, region_of, size, max_cells)) size *= 2.0;
        build_neighbourhoods();
    }

    // Whether point i of region r can still change a contact count below cap.
    bool worth_searching(size_t i, int32_t r, const RegionContactMap& contacts,
                         uint32_t cap) const {
        const RegionSet<kNearRegions>& near = near_[cell_of_[i]];
        if (near.overflow) return true;
        for (int m = 0; m < near.size; ++m) {
            const int32_t other = near.region[m];
            if (other == r) continue;
            const uint32_t* count = contacts.find(region_pair_key(r, other));
            if (count == nullptr || *count < cap) return true;
        }
        return false;
    }

private:
    static bool counted(const Point3f& p, int32_t region) {
        return region >= 0 && is_finite_point(p);
    }

    int64_t axis_cell(double v, int d, double size) const {
        const double c = std::floor((v - origin_[d]) / size);
        return static_cast<int64_t>(std::min(std::max(c, 0.0), double(kAxisCells - 1)));
    }

    static uint64_t cell_key(int64_t cx, int64_t cy, int64_t cz) {
        return static_cast<uint64_t>(cx) | (static_cast<uint64_t>(cy) << 21) |
               (static_cast<uint64_t>(cz) << 42);
    }

    // Returns false (and leaves no cells) when more than max_cells cells are occupied.
    bool assign_cells(const std::vector<Point3f>& points, const std::vector<int32_t>& region_of,
                      double size, size_t max_cells) {
        cells_ = U64Map<uint32_t>();
        keys_.clear();
        regions_.clear();
        for (size_t i = 0; i < points.size(); ++i) {
            const Point3f& p = points[i];
            if (!counted(p, region_of[i])) continue;
            const uint64_t key =
                cell_key(axis_cell(p.x, 0, size), axis_cell(p.y, 1, size), axis_cell(p.z, 2, size));
            const uint32_t id = cells_.get_or_insert(key, static_cast<uint32_t>(keys_.size()));
            if (id == keys_.size()) {
                if (keys_.size() == max_cells) {
                    cells_ = U64Map<uint32_t>();
                    keys_.clear();
                    regions_.clear();
                    return false;
                }
                keys_.push_back(key);
                regions_.emplace_back();
            }
            regions_[id].add(region_of[i]);
            cell_of_[i] = id;
        }
        return true;
    }

    void build_neighbourhoods() {
        near_.resize(keys_.size());
        const int64_t mask = kAxisCells - 1;
        for (size_t c = 0; c < keys_.size(); ++c) {
            const int64_t cx = static_cast<int64_t>(keys_[c]) & mask;
            const int64_t cy = static_cast<int64_t>(keys_[c] >> 21) & mask;
            const int64_t cz = static_cast<int64_t>(keys_[c] >> 42) & mask;
            RegionSet<kNearRegions>& near = near_[c];
            for (int64_t x = cx - 1; x <= cx + 1; ++x)
                for (int64_t y = cy - 1; y <= cy + 1; ++y)
                    for (int64_t z = cz - 1; z <= cz + 1; ++z) {
                        if (x < 0 || y < 0 || z < 0 || x > mask || y > mask || z > mask) continue;
                        const uint32_t* id = cells_.find(cell_key(x, y, z));
                        if (id) near.add_all(regions_[*id]);
                    }
        }
        keys_ = {};
        regions_ = {};
        cells_ = U64Map<uint32_t>();
    }

    double origin_[3] = {0, 0, 0};
    std::vector<uint32_t> cell_of_;  // per counted point: its cell
    U64Map<uint32_t> cells_;         // cell key -> cell id, while the grid is built
    std::vector<uint64_t> keys_;
    std::vector<RegionSet<kCellRegions>> regions_;
    std::vector<RegionSet<kNearRegions>> near_;  // per cell: regions of its 3x3x3 cells
};

// Contacts of one query point, tallied per neighbouring region before the map is touched.
class ContactTally {
public:
    ContactTally(RegionContactMap& contacts, uint32_t cap) : contacts_(contacts), cap_(cap) {}

    void add(int32_t region) {
        for (int m = 0; m < size_; ++m)
            if (region_[m] == region) {
                ++count_[m];
                return;
            }
        if (size_ == kSlots) flush();
        region_[size_] = region;
        count_[size_] = 1;
        ++size_;
    }

    // Adds the tallied counts of the pairs (own, region) to the map, saturating at the cap.
    void flush() {
        for (int m = 0; m < size_; ++m) {
            uint32_t& count = contacts_.get_or_insert(region_pair_key(own, region_[m]), 0);
            const uint64_t sum = static_cast<uint64_t>(count) + count_[m];
            count = static_cast<uint32_t>(std::min<uint64_t>(sum, cap_));
        }
        size_ = 0;
    }

    int32_t own = -1;

private:
    static constexpr int kSlots = 16;
    RegionContactMap& contacts_;
    uint32_t cap_;
    int size_ = 0;
    int32_t region_[kSlots];
    uint32_t count_[kSlots];
};

}  // namespace

bool count_region_contacts(const PointCloud& cloud, const std::vector<int32_t>& region_of,
                           float radius, uint32_t cap, PatchweldProgressState* progress,
                           RegionContactMap& contacts) {
    const std::vector<Point3f>& points = cloud.points;
    const float r2 = radius * radius;
    std::unique_ptr<PointKdTree> tree;  // built at the first point that needs a search
    NeighbourhoodGrid grid(points, region_of, radius);
    ContactTally tally(contacts, cap);
    for (size_t i = 0; i < points.size(); ++i) {
        if (progress && i % 10000 == 0 && progress->cancelled()) return false;
        const int32_t ri = region_of[i];
        if (ri < 0 || !is_finite_point(points[i])) continue;
        if (!grid.worth_searching(i, ri, contacts, cap)) continue;
        if (!tree) tree = std::make_unique<PointKdTree>(cloud);
        tally.own = ri;
        tree->radius_for_each(points[i], r2, 0.0f, [&](uint32_t j, float) {
            const int32_t rj = region_of[j];
            if (rj >= 0 && rj != ri) tally.add(rj);
        });
        tally.flush();
    }
    return true;
}

}  // namespace patchweld
