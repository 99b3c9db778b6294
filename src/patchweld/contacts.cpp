#include "patchweld/contacts.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "common/kdtree.hpp"

namespace patchweld {

namespace {

constexpr size_t kNearRegions = 16;  // regions kept per 3x3x3 neighbourhood
constexpr int64_t kAxisCells = int64_t(1) << 21;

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
        U64Map<uint32_t> cells;
        while (!assign_cells(points, region_of, size, max_cells, cells)) size *= 2.0;
        collect_cell_regions(points, region_of);
        build_neighbourhoods(cells, labelled);
    }

    // Whether point i of region r can still change a contact count below cap. Saturation
    // only grows, so a cell found saturated for a region stays so.
    bool worth_searching(size_t i, int32_t r, const RegionContactMap& contacts, uint32_t cap) {
        const uint32_t c = cell_of_[i];
        if (near_overflow_[c]) return true;
        if (saturated_for_[c] == r) return false;
        for (uint32_t m = near_begin_[c]; m < near_begin_[c + 1]; ++m) {
            const int32_t other = near_regions_[m];
            if (other == r) continue;
            const uint32_t* count = contacts.find(region_pair_key(r, other));
            if (count == nullptr || *count < cap) return true;
        }
        saturated_for_[c] = r;
        return false;
    }

    // Whether point i can be a contact partner at all: its cell's neighbourhood holds more
    // than one region (a partner's cell neighbours a cell of the other region).
    bool may_touch(size_t i, const Point3f& p, int32_t region) const {
        if (!counted(p, region)) return false;
        const uint32_t c = cell_of_[i];
        return near_overflow_[c] || near_begin_[c + 1] - near_begin_[c] > 1;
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

    // Numbers the occupied cells; false (nothing kept) when more than max_cells are occupied.
    bool assign_cells(const std::vector<Point3f>& points, const std::vector<int32_t>& region_of,
                      double size, size_t max_cells, U64Map<uint32_t>& cells) {
        cells = U64Map<uint32_t>();
        keys_.clear();
        for (size_t i = 0; i < points.size(); ++i) {
            const Point3f& p = points[i];
            if (!counted(p, region_of[i])) continue;
            const uint64_t key =
                cell_key(axis_cell(p.x, 0, size), axis_cell(p.y, 1, size), axis_cell(p.z, 2, size));
            const uint32_t id = cells.get_or_insert(key, static_cast<uint32_t>(keys_.size()));
            if (id == keys_.size()) {
                if (keys_.size() == max_cells) return false;
                keys_.push_back(key);
            }
            cell_of_[i] = id;
        }
        return true;
    }

    // Per cell, its distinct regions, ascending (flat lists with offsets).
    void collect_cell_regions(const std::vector<Point3f>& points,
                              const std::vector<int32_t>& region_of) {
        U64Map<uint8_t> seen(keys_.size());
        uint64_t last = U64Map<uint8_t>::kEmpty;
        for (size_t i = 0; i < points.size(); ++i) {
            if (!counted(points[i], region_of[i])) continue;
            const uint64_t key = (static_cast<uint64_t>(cell_of_[i]) << 32) |
                                 static_cast<uint32_t>(region_of[i]);
            if (key != last) seen.get_or_insert(key, 0);
            last = key;
        }
        std::vector<uint64_t> pairs;
        pairs.reserve(seen.size());
        seen.for_each([&](uint64_t key, uint8_t) { pairs.push_back(key); });
        seen = U64Map<uint8_t>();
        std::sort(pairs.begin(), pairs.end());
        cell_begin_.assign(keys_.size() + 1, 0);
        cell_regions_.resize(pairs.size());
        for (size_t m = 0; m < pairs.size(); ++m) {
            ++cell_begin_[(pairs[m] >> 32) + 1];
            cell_regions_[m] = static_cast<int32_t>(pairs[m] & 0xffffffffu);
        }
        for (size_t c = 0; c < keys_.size(); ++c) cell_begin_[c + 1] += cell_begin_[c];
    }

    // Per cell, the distinct regions of its 3x3x3 cells, or overflow when there are more
    // than kNearRegions of them (or the lists would outgrow the point count).
    void build_neighbourhoods(const U64Map<uint32_t>& cells, size_t budget) {
        const size_t k = keys_.size();
        near_begin_.assign(k + 1, 0);
        near_overflow_.assign(k, 0);
        saturated_for_.assign(k, -1);
        const int64_t mask = kAxisCells - 1;
        std::vector<int32_t> gathered;
        for (size_t c = 0; c < k; ++c) {
            const int64_t cx = static_cast<int64_t>(keys_[c]) & mask;
            const int64_t cy = static_cast<int64_t>(keys_[c] >> 21) & mask;
            const int64_t cz = static_cast<int64_t>(keys_[c] >> 42) & mask;
            gathered.clear();
            for (int64_t x = cx - 1; x <= cx + 1; ++x)
                for (int64_t y = cy - 1; y <= cy + 1; ++y)
                    for (int64_t z = cz - 1; z <= cz + 1; ++z) {
                        if (x < 0 || y < 0 || z < 0 || x > mask || y > mask || z > mask) continue;
                        const uint32_t* id = cells.find(cell_key(x, y, z));
                        if (!id) continue;
                        gathered.insert(gathered.end(), cell_regions_.begin() + cell_begin_[*id],
                                        cell_regions_.begin() + cell_begin_[*id + 1]);
                    }
            std::sort(gathered.begin(), gathered.end());
            gathered.erase(std::unique(gathered.begin(), gathered.end()), gathered.end());
            if (gathered.size() > kNearRegions || near_regions_.size() + gathered.size() > budget)
                near_overflow_[c] = 1;
            else
                near_regions_.insert(near_regions_.end(), gathered.begin(), gathered.end());
            near_begin_[c + 1] = static_cast<uint32_t>(near_regions_.size());
        }
        keys_ = {};
        cell_begin_ = {};
        cell_regions_ = {};
    }

    double origin_[3] = {0, 0, 0};
    std::vector<uint32_t> cell_of_;  // per counted point: its cell
    std::vector<uint64_t> keys_;     // per cell: its key, while the grid is built
    std::vector<uint32_t> cell_begin_;
    std::vector<int32_t> cell_regions_;
    std::vector<uint32_t> near_begin_;
    std::vector<int32_t> near_regions_;
    std::vector<uint8_t> near_overflow_;
    std::vector<int32_t> saturated_for_;  // per cell: a region known to need no search there
};

// KD-tree over the points that may be contact partners. When they are more than 60 % of the
// cloud, the tree indexes the cloud itself: the copy would cost more memory than it saves.
class ContactTree {
public:
    ContactTree(const PointCloud& cloud, const std::vector<int32_t>& region_of,
                const NeighbourhoodGrid& grid) {
        const std::vector<Point3f>& points = cloud.points;
        size_t m = 0;
        for (size_t i = 0; i < points.size(); ++i) m += grid.may_touch(i, points[i], region_of[i]);
        if (5 * m > 3 * points.size()) {
            region_ = region_of.data();
            tree_ = std::make_unique<PointKdTree>(cloud);
            return;
        }
        subset_.points.reserve(m);
        subset_region_.reserve(m);
        for (size_t i = 0; i < points.size(); ++i) {
            if (!grid.may_touch(i, points[i], region_of[i])) continue;
            subset_.points.push_back(points[i]);
            subset_region_.push_back(region_of[i]);
        }
        region_ = subset_region_.data();
        tree_ = std::make_unique<PointKdTree>(subset_);
    }

    // Calls f(region) for every point of another region closer than sqrt(r2) to q.
    template <class F>
    void for_each_contact(const Point3f& q, float r2, int32_t own, F&& f) const {
        tree_->radius_for_each(q, r2, 0.0f, [&](uint32_t j, float) {
            const int32_t rj = region_[j];
            if (rj >= 0 && rj != own) f(rj);
        });
    }

private:
    PointCloud subset_;
    std::vector<int32_t> subset_region_;
    const int32_t* region_ = nullptr;  // region per tree point
    std::unique_ptr<PointKdTree> tree_;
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
    NeighbourhoodGrid grid(points, region_of, radius);
    std::unique_ptr<ContactTree> tree;  // built at the first point that needs a search
    ContactTally tally(contacts, cap);
    for (size_t i = 0; i < points.size(); ++i) {
        if (progress && i % 10000 == 0 && progress->cancelled()) return false;
        const int32_t ri = region_of[i];
        if (ri < 0 || !is_finite_point(points[i])) continue;
        if (!grid.worth_searching(i, ri, contacts, cap)) continue;
        if (!tree) tree = std::make_unique<ContactTree>(cloud, region_of, grid);
        tally.own = ri;
        tree->for_each_contact(points[i], r2, ri, [&](int32_t rj) { tally.add(rj); });
        tally.flush();
    }
    return true;
}

}  // namespace patchweld
