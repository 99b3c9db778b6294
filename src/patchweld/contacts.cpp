#include "patchweld/contacts.hpp"

#include <algorithm>
#include <vector>

#include "common/neighbor_grid.hpp"
#include "patchweld/near_slots.hpp"
#include "patchweld/slabs.hpp"

namespace patchweld {

namespace {

constexpr uint64_t kCancelStride = 10000;  // points between two reads of the cancel flag
// Grid cells of the reach, or of half the reach where the points are dense (at least
// kDenseBucket points per occupied bucket of the slab copy): smaller cells then leave out
// more candidates than their lookups cost.
constexpr size_t kDenseBucket = 256;
constexpr size_t kTestedRegions = 8;  // regions of a cell tested for saturation

// The regions of a grid's cells. A plain cell, whose points all share one region and lie in
// the slab, holds that region; any other holds the negative ~offset of its entry in `lists`:
// the number of its distinct regions, then those, ascending.
struct CellRegions {
    std::vector<int32_t> of_cell;
    std::vector<int32_t> lists;

    bool plain(size_t c) const { return of_cell[c] >= 0; }

    // The distinct regions of cell c; n = their number.
    const int32_t* regions(size_t c, size_t& n) const {
        const int32_t& r = of_cell[c];
        if (r >= 0) {
            n = 1;
            return &r;
        }
        const int32_t* entry = lists.data() + ~r;
        n = static_cast<size_t>(entry[0]);
        return entry + 1;
    }
};

// One slab's share of the search: a grid over its points and those of the slab before that lie
// within reach of it, the region of each slot (~region for the points of the slab before,
// whose contacts with each other count there) and the regions of the cells.
struct SlabIndex {
    NeighborGrid grid;
    std::vector<int32_t> slot_code;
    CellRegions cells;
};

int32_t region_of_code(int32_t code) { return code < 0 ? ~code : code; }

CellRegions cell_regions(const NeighborGrid& grid, const std::vector<int32_t>& slot_code) {
    CellRegions out;
    out.of_cell.resize(grid.num_cells());
    std::vector<int32_t> scratch;
    for (size_t c = 0; c < grid.num_cells(); ++c) {
        const NeighborGrid::Run run = grid.cell(c);
        const int32_t first = slot_code[run.begin];
        uint32_t s = run.begin + 1;
        while (s < run.end && slot_code[s] == first) ++s;
        if (s == run.end && first >= 0) {
            out.of_cell[c] = first;
            continue;
        }
        scratch.clear();
        for (s = run.begin; s < run.end; ++s) scratch.push_back(region_of_code(slot_code[s]));
        std::sort(scratch.begin(), scratch.end());
        scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
        out.of_cell[c] = ~static_cast<int32_t>(out.lists.size());
        out.lists.push_back(static_cast<int32_t>(scratch.size()));
        out.lists.insert(out.lists.end(), scratch.begin(), scratch.end());
    }
    return out;
}

SlabIndex index_slab(const std::vector<Point3f>& points, const std::vector<int32_t>& region_of,
                     const SlabMembers& members, size_t slab, double reach) {
    SlabIndex out;
    SlabPoints local = gather_slab(points, region_of, members, slab, reach);
    if (local.points.empty()) return out;  // (null ids would index every point)
    const int cells_per_reach = local.points.size() >= kDenseBucket * local.buckets ? 2 : 1;
    out.grid = NeighborGrid(local.points.data(), local.points.size(), nullptr, 0, reach,
                            cells_per_reach);
    std::vector<Point3f>().swap(local.points);
    out.slot_code.resize(out.grid.size());
    for (size_t s = 0; s < out.grid.size(); ++s) out.slot_code[s] = local.codes[out.grid.index(s)];
    std::vector<int32_t>().swap(local.codes);
    out.cells = cell_regions(out.grid, out.slot_code);
    return out;
}

bool pair_saturated(const RegionContactMap& contacts, int32_t a, int32_t b, uint32_t cap) {
    const uint32_t* count = contacts.find(region_pair_key(a, b));
    return count != nullptr && *count >= cap;
}

// Whether a point of cell a and a later point of cell b (b >= a) can still add to a count
// below the cap: they may carry different regions whose count is not yet saturated.
bool cells_may_count(const CellRegions& cells, size_t a, size_t b,
                     const RegionContactMap& contacts, uint32_t cap) {
    size_t na, nb;
    const int32_t* ra = cells.regions(a, na);
    const int32_t* rb = cells.regions(b, nb);
    if (na > kTestedRegions || nb > kTestedRegions) return true;
    for (size_t i = 0; i < na; ++i)
        for (size_t j = 0; j < nb; ++j)
            if (ra[i] != rb[j] && !pair_saturated(contacts, ra[i], rb[j], cap)) return true;
    return false;
}

// Contacts of one query point, tallied per neighbouring region before the map is touched;
// each pair's count is looked up once per query, so that saturated pairs are passed over.
class ContactTally {
public:
    ContactTally(RegionContactMap& contacts, uint32_t cap) : contacts_(contacts), cap_(cap) {}

    void start(int32_t own) {
        own_ = own;
        size_ = 0;
    }

    // Whether the pair (own, region) counts cap already, this query's contacts included.
    bool saturated(int32_t region) {
        const Entry& e = entry(region);
        return static_cast<uint64_t>(e.base) + e.pending >= cap_;
    }

    void add(int32_t region, uint64_t amount) {
        Entry& e = entry(region);
        e.pending = static_cast<uint32_t>(std::min<uint64_t>(e.pending + amount, cap_));
    }

    // Adds the tallied contacts to the map, saturating at the cap.
    void flush() {
        for (int m = 0; m < size_; ++m) {
            if (entries_[m].pending == 0) continue;
            uint32_t& count = contacts_.get_or_insert(region_pair_key(own_, entries_[m].region), 0);
            count = static_cast<uint32_t>(
                std::min<uint64_t>(static_cast<uint64_t>(count) + entries_[m].pending, cap_));
        }
        size_ = 0;
    }

private:
    struct Entry {
        int32_t region;
        uint32_t base;     // the map's count when the entry was made
        uint32_t pending;  // this query's contacts, at most the cap
    };

    Entry& entry(int32_t region) {
        for (int m = 0; m < size_; ++m)
            if (entries_[m].region == region) return entries_[m];
        if (size_ == kSlots) flush();
        const uint32_t* count = contacts_.find(region_pair_key(own_, region));
        entries_[size_] = Entry{region, count ? *count : 0u, 0u};
        return entries_[size_++];
    }

    static constexpr int kSlots = 16;
    RegionContactMap& contacts_;
    uint32_t cap_;
    int32_t own_ = -1;
    int size_ = 0;
    Entry entries_[kSlots];
};

// Contacts of slot s with the later slots of the cells `near` (cells at or after its own cell
// c), two per close pair: each close pair is met once, from its earlier slot. Pairs of two
// points of the slab before are left to that slab.
void count_from_slot(const SlabIndex& slab, const SlotCoords& xyz,
                     const std::vector<uint32_t>& near, size_t c, uint32_t s, float r2,
                     ContactTally& tally) {
    const std::vector<int32_t>& code = slab.slot_code;
    const bool own_below = code[s] < 0;
    const int32_t own = region_of_code(code[s]);
    const NearTest test(Point3f{xyz.xs[s], xyz.ys[s], xyz.zs[s]}, r2);
    tally.start(own);
    for (const uint32_t cc : near) {
        const NeighborGrid::Run run = slab.grid.cell(cc);
        const uint32_t from = cc == c ? s + 1 : run.begin;
        if (from >= run.end) continue;
        size_t n;
        const int32_t* regions = slab.cells.regions(cc, n);
        if (slab.cells.plain(cc)) {
            if (regions[0] == own || tally.saturated(regions[0])) continue;
            const uint32_t hits = count_near(xyz, test, from, run.end);
            if (hits != 0) tally.add(regions[0], 2 * static_cast<uint64_t>(hits));
            continue;
        }
        if (n <= kTestedRegions &&
            std::all_of(regions, regions + n,
                        [&](int32_t r) { return r == own || tally.saturated(r); }))
            continue;
        for_each_near(xyz, test, from, run.end, [&](uint32_t t) {
            if (own_below && code[t] < 0) return;
            const int32_t other = region_of_code(code[t]);
            if (other != own) tally.add(other, 2);
        });
    }
    tally.flush();
}

// Counts the contacts of one slab, walking its cells in grid order. `done` counts the points
// walked before, and the cancel flag is read whenever the count reaches a multiple of
// kCancelStride. Returns false when cancelled.
bool count_slab(const SlabIndex& slab, float r2, uint32_t cap, PatchweldProgressState* progress,
                RegionContactMap& contacts, uint64_t& done) {
    const NeighborGrid& grid = slab.grid;
    const SlotCoords xyz{grid.xs(), grid.ys(), grid.zs()};
    ContactTally tally(contacts, cap);
    std::vector<uint32_t> near;
    NeighborGrid::Run runs[NeighborGrid::kMaxRuns];
    for (size_t c = 0; c < grid.num_cells(); ++c) {
        const NeighborGrid::Run own = grid.cell(c);
        near.clear();
        const int count = grid.neighbour_cells(c, runs);
        for (int r = 0; r < count; ++r)
            for (uint32_t cc = std::max(runs[r].begin, static_cast<uint32_t>(c));
                 cc < runs[r].end; ++cc)
                if (cells_may_count(slab.cells, c, cc, contacts, cap)) near.push_back(cc);
        // Points with no search: one read of the flag for any multiple of the stride passed.
        if (near.empty()) {
            const uint64_t end = done + (own.end - own.begin);
            if (progress && (done + kCancelStride - 1) / kCancelStride * kCancelStride < end &&
                progress->cancelled())
                return false;
            done = end;
            continue;
        }
        for (uint32_t s = own.begin; s < own.end; ++s, ++done) {
            if (progress && done % kCancelStride == 0 && progress->cancelled()) return false;
            count_from_slot(slab, xyz, near, c, s, r2, tally);
        }
    }
    return true;
}

}  // namespace

bool count_region_contacts(const PointCloud& cloud, const std::vector<int32_t>& region_of,
                           float radius, uint32_t cap, PatchweldProgressState* progress,
                           RegionContactMap& contacts) {
    const std::vector<Point3f>& points = cloud.points;
    const float r2 = radius * radius;
    const double reach = NeighborGrid::reach_of_value(r2);
    const Slabs slabs = choose_slabs(points, region_of, reach);
    const SlabMembers members = slab_members(points, region_of, slabs, reach);
    uint64_t done = 0;
    for (size_t j = 0; j < slabs.count(); ++j) {
        const SlabIndex slab = index_slab(points, region_of, members, j, reach);
        if (progress && progress->cancelled()) return false;
        if (!count_slab(slab, r2, cap, progress, contacts, done)) return false;
    }
    return true;
}

}  // namespace patchweld
