#pragma once
// FlatIndexSet: a hash set of 32-bit point indices for the hot loops of region growth
// (open addressing, linear probing, backward-shift erase); no allocation per insert once it has
// grown, clear() keeps the storage. PointMarks: marked points of a growth, sparse or dense.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace floodfacet {

class FlatIndexSet {
public:
    static constexpr uint32_t kEmpty = 0xFFFFFFFFu;  // never a point index

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    void clear() {
        if (count_ == 0) return;
        for (auto& s : slots_) s = kEmpty;
        count_ = 0;
    }

    void reserve(size_t n) {
        size_t cap = 16;
        while (cap < 2 * n) cap *= 2;
        if (cap > slots_.size()) rehash(cap);
    }

    bool contains(uint32_t key) const {
        if (count_ == 0) return false;
        for (size_t i = home(key);; i = (i + 1) & mask_) {
            const uint32_t s = slots_[i];
            if (s == key) return true;
            if (s == kEmpty) return false;
        }
    }

    // Returns true when the key was not in the set.
    bool insert(uint32_t key) {
        if (2 * (count_ + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
        for (size_t i = home(key);; i = (i + 1) & mask_) {
            uint32_t& s = slots_[i];
            if (s == key) return false;
            if (s == kEmpty) {
                s = key;
                ++count_;
                return true;
            }
        }
    }

    // Returns true when the key was in the set.
    bool erase(uint32_t key) {
        if (count_ == 0) return false;
        size_t i = home(key);
        while (slots_[i] != key) {
            if (slots_[i] == kEmpty) return false;
            i = (i + 1) & mask_;
        }
        // Backward shift: move later entries of the probe run into the hole when allowed.
        for (size_t j = (i + 1) & mask_; slots_[j] != kEmpty; j = (j + 1) & mask_) {
            const size_t k = home(slots_[j]);
            const bool stays = (i <= j) ? (i < k && k <= j) : (i < k || k <= j);
            if (!stays) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = kEmpty;
        --count_;
        return true;
    }

    template <class F>
    void for_each(F&& f) const {
        for (uint32_t s : slots_)
            if (s != kEmpty) f(s);
    }

private:
    size_t home(uint32_t key) const {
        return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> 32) &
               mask_;
    }

    void rehash(size_t cap) {
        std::vector<uint32_t> old;
        old.swap(slots_);
        slots_.assign(cap, kEmpty);
        mask_ = cap - 1;
        count_ = 0;
        for (uint32_t s : old)
            if (s != kEmpty) insert(s);
    }

    std::vector<uint32_t> slots_;
    size_t mask_ = 0;
    size_t count_ = 0;
};

// PointMarks: a set of marked cloud points. The marks sit in a hash set while they are few and
// move to a bitmap over the cloud once they are many (or when asked to from the start), so a
// small growth on a large cloud costs what it marks; the bitmap keeps the list of marked points,
// so clearing it costs what was marked. After use_bitmap, bits() gives the bitmap: bit p of
// word p / 64, with one zero word after the last point's; summary() has bit w set for every
// word w of bits() that holds a mark.
class PointMarks {
public:
    // The number of cloud points; call before marking.
    void set_universe(size_t universe) {
        if (universe != universe_ && !bits_.empty()) {
            bits_ = std::vector<uint64_t>();
            summary_ = std::vector<uint64_t>();
        }
        universe_ = universe;
    }
    void use_bitmap(size_t universe) {
        set_universe(universe);
        if (bits_.empty()) to_bitmap();
    }
    bool dense() const { return !bits_.empty(); }
    const uint64_t* bits() const { return bits_.data(); }
    const uint64_t* summary() const { return summary_.data(); }

    bool test(uint32_t p) const {
        if (bits_.empty()) return sparse_.contains(p);
        return (bits_[p >> 6] >> (p & 63)) & 1u;
    }
    void mark(uint32_t p) {
        if (bits_.empty()) {
            sparse_.insert(p);
            if (sparse_.size() > std::max<size_t>(1024, universe_ / 512)) to_bitmap();
            return;
        }
        if (test(p)) return;
        set_dense(p);
        marked_.push_back(p);
    }
    void clear() {
        sparse_.clear();
        for (uint32_t p : marked_) {
            bits_[p >> 6] = 0;
            summary_[p >> 12] = 0;
        }
        marked_.clear();
    }

private:
    void set_dense(uint32_t p) {
        bits_[p >> 6] |= uint64_t(1) << (p & 63);
        summary_[p >> 12] |= uint64_t(1) << ((p >> 6) & 63);
    }
    // Allocates everything before it changes anything, so a failed allocation keeps the set.
    void to_bitmap() {
        std::vector<uint64_t> bits((universe_ + 63) / 64 + 1, 0);
        std::vector<uint64_t> summary(bits.size() / 64 + 2, 0);
        marked_.reserve(marked_.size() + sparse_.size());
        bits_.swap(bits);
        summary_.swap(summary);
        sparse_.for_each([this](uint32_t p) {
            set_dense(p);
            marked_.push_back(p);
        });
        sparse_.clear();
    }

    size_t universe_ = 0;
    FlatIndexSet sparse_;
    std::vector<uint64_t> bits_;
    std::vector<uint64_t> summary_;
    std::vector<uint32_t> marked_;
};

}  // namespace floodfacet
