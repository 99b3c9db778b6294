#pragma once
// RemainingSet: the points of one chunk that may still join a region, as a chunk worker holds
// them. Membership is a bit per cloud point, with a summary bit per word of members that is not
// zero (so searches pass over consumed stretches 64 words at a time); a list that holds every
// member (and possibly stale entries) gives uniform draws in expected O(1) by rejection.
//
// Input:  the chunk's point indices and the cloud size.
// Output: available/take/give_back for region growth, uniform seed draws, the member list.
// One instance per thread, reused across chunks: storage is kept, bits are cleared by end().

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace floodfacet {

class RemainingSet {
public:
    // Starts the set as `points` (distinct indices below cloud_size).
    void begin(const std::vector<uint32_t>& points, size_t cloud_size) {
        const size_t words = (cloud_size + 63) / 64 + 1;  // a padding word for bit-run reads
        const size_t summary_words = (words + 63) / 64 + 1;
        const bool fresh = dirty_ || in_set_.size() < words || listed_.size() < words ||
                           summary_.size() < summary_words;
        // Set first, so that storage a failed allocation left half prepared is prepared afresh.
        dirty_ = true;
        if (fresh) {
            in_set_.assign(words, 0);
            listed_.assign(words, 0);
            summary_.assign(summary_words, 0);
        }
        list_ = points;
        for (uint32_t p : points) {
            set(in_set_, p);
            set(listed_, p);
            set(summary_, p >> 6);
        }
        count_ = points.size();
    }

    // Clears every bit this chunk set; the storage stays for the next chunk.
    void end() {
        for (uint32_t p : list_) {
            clear(in_set_, p);
            clear(listed_, p);
            clear(summary_, p >> 6);
        }
        list_.clear();
        count_ = 0;
        dirty_ = false;
    }

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    bool available(uint32_t p) const { return test(in_set_, p); }
    // The membership bits: bit p of word p / 64, and one zero word past the last point's.
    const uint64_t* bits() const { return in_set_.data(); }
    // Bit w set for every word w of bits() that holds a member.
    const uint64_t* summary() const { return summary_.data(); }

    void take(uint32_t p) {
        if (!test(in_set_, p)) return;
        remove(p);
    }

    void give_back(uint32_t p) {
        if (test(in_set_, p)) return;
        set(in_set_, p);
        set(summary_, p >> 6);
        ++count_;
        if (!test(listed_, p)) {
            set(listed_, p);
            list_.push_back(p);
        }
    }

    // Draws a member uniformly and takes it out of the set. The set must not be empty.
    template <class Generator>
    uint32_t draw_and_take(Generator& gen) {
        for (;;) {
            std::uniform_int_distribution<size_t> pick(0, list_.size() - 1);
            const size_t r = pick(gen);
            const uint32_t p = list_[r];
            list_[r] = list_.back();
            list_.pop_back();
            clear(listed_, p);
            if (test(in_set_, p)) {
                remove(p);
                return p;
            }
        }
    }

    // The members, with stale list entries dropped.
    const std::vector<uint32_t>& members() {
        size_t kept = 0;
        for (uint32_t p : list_) {
            if (test(in_set_, p))
                list_[kept++] = p;
            else
                clear(listed_, p);
        }
        list_.resize(kept);
        return list_;
    }

private:
    void remove(uint32_t p) {
        clear(in_set_, p);
        if (in_set_[p >> 6] == 0) clear(summary_, p >> 6);
        --count_;
    }

    static bool test(const std::vector<uint64_t>& bits, uint32_t p) {
        return (bits[p >> 6] >> (p & 63)) & 1u;
    }
    static void set(std::vector<uint64_t>& bits, uint32_t p) {
        bits[p >> 6] |= uint64_t(1) << (p & 63);
    }
    static void clear(std::vector<uint64_t>& bits, uint32_t p) {
        bits[p >> 6] &= ~(uint64_t(1) << (p & 63));
    }

    std::vector<uint64_t> in_set_;
    std::vector<uint64_t> listed_;
    std::vector<uint64_t> summary_;
    std::vector<uint32_t> list_;
    size_t count_ = 0;
    bool dirty_ = false;
};

}  // namespace floodfacet
