#pragma once
// Point-to-region maps for leftover handling.
//
// ChunkRegionMap: the regions of one chunk's points; a dense array over the chunk's point list
//                 with an open-addressing index from cloud point to list position.
// LabelMap:       the whole cloud's labels as the map (label >= 0 means mapped).
// Both offer region_of(point) (kNoRegion when unmapped), assign(point, region) and empty().

#include <cstddef>
#include <cstdint>
#include <vector>

namespace floodfacet {

constexpr uint32_t kNoRegion = 0xFFFFFFFFu;

// Cloud point -> position in a chunk's ascending point list: a direct table over the list's
// span of point indices where that span is at most a few times the list (points of one chunk
// lie close together in index order), an open-addressing table otherwise.
class LocalIndex {
public:
    void build(const std::vector<uint32_t>& points) {
        keys_.clear();
        direct_.clear();
        if (points.empty()) {
            first_ = 1;
            last_ = 0;
            return;
        }
        first_ = points.front();
        last_ = points.back();
        const uint64_t span = uint64_t(last_) - first_ + 1;
        if (span <= 4 * uint64_t(points.size()) + 4096) {
            direct_.assign(span, kNoRegion);
            for (size_t i = 0; i < points.size(); ++i)
                direct_[points[i] - first_] = static_cast<uint32_t>(i);
            return;
        }
        size_t cap = 16;
        shift_ = 60;
        while (cap < 2 * points.size()) cap *= 2, --shift_;
        keys_.assign(cap, kNoRegion);
        values_.resize(cap);
        mask_ = cap - 1;
        for (size_t i = 0; i < points.size(); ++i) {
            size_t s = home(points[i]);
            while (keys_[s] != kNoRegion) s = (s + 1) & mask_;
            keys_[s] = points[i];
            values_[s] = static_cast<uint32_t>(i);
        }
    }

    // Position of p in the list, or kNoRegion when p is not a point of the chunk.
    uint32_t find(uint32_t p) const {
        if (p < first_ || p > last_) return kNoRegion;
        if (!direct_.empty()) return direct_[p - first_];
        for (size_t s = home(p);; s = (s + 1) & mask_) {
            const uint32_t k = keys_[s];
            if (k == p) return values_[s];
            if (k == kNoRegion) return kNoRegion;
        }
    }

private:
    size_t home(uint32_t p) const {
        return static_cast<size_t>((static_cast<uint64_t>(p) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    uint32_t first_ = 1, last_ = 0;  // the list's smallest and largest index
    std::vector<uint32_t> direct_;   // position per index - first_, when dense enough
    std::vector<uint32_t> keys_;
    std::vector<uint32_t> values_;
    size_t mask_ = 0;
    unsigned shift_ = 60;  // keeps the top log2(capacity) bits of the product
};

class ChunkRegionMap {
public:
    ChunkRegionMap(const LocalIndex& index, std::vector<uint32_t>& region_of)
        : index_(index), region_of_(region_of) {}

    uint32_t region_of(uint32_t p) const {
        const uint32_t local = index_.find(p);
        return local == kNoRegion ? kNoRegion : region_of_[local];
    }
    void assign(uint32_t p, uint32_t region) {
        uint32_t& slot = region_of_[index_.find(p)];
        if (slot == kNoRegion) ++mapped_;
        slot = region;
    }
    bool empty() const { return mapped_ == 0; }

private:
    const LocalIndex& index_;
    std::vector<uint32_t>& region_of_;  // per chunk list position
    size_t mapped_ = 0;
};

class LabelMap {
public:
    explicit LabelMap(std::vector<int32_t>& labels) : labels_(labels) {
        for (int32_t l : labels) mapped_ += l >= 0 ? 1 : 0;
    }
    uint32_t region_of(uint32_t p) const {
        const int32_t l = labels_[p];
        return l >= 0 ? static_cast<uint32_t>(l) : kNoRegion;
    }
    void assign(uint32_t p, uint32_t region) {
        if (labels_[p] < 0) ++mapped_;
        labels_[p] = static_cast<int32_t>(region);
    }
    bool empty() const { return mapped_ == 0; }

private:
    std::vector<int32_t>& labels_;
    size_t mapped_ = 0;
};

}  // namespace floodfacet
