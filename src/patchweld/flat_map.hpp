#pragma once
// U64Map: open-addressing hash map from uint64 keys to small values, linear probing.
// The key ~0 is reserved as the empty marker. Used for label lookups and region pairs.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace patchweld {

template <class V>
class U64Map {
public:
    static constexpr uint64_t kEmpty = ~uint64_t(0);

    explicit U64Map(size_t expected = 0) { rehash(capacity_for(expected)); }

    size_t size() const { return size_; }

    // Value slot of key, inserted with init when absent.
    V& get_or_insert(uint64_t key, V init) {
        if ((size_ + 1) * 2 > keys_.size()) rehash(keys_.size() * 2);
        size_t i = slot_of(key);
        if (keys_[i] == kEmpty) {
            keys_[i] = key;
            values_[i] = init;
            ++size_;
        }
        return values_[i];
    }

    // Pointer to the value of key, or null when absent.
    const V* find(uint64_t key) const {
        const size_t i = slot_of(key);
        return keys_[i] == kEmpty ? nullptr : &values_[i];
    }

    // Calls f(key, value) for every entry, in table order.
    template <class F>
    void for_each(F&& f) const {
        for (size_t i = 0; i < keys_.size(); ++i)
            if (keys_[i] != kEmpty) f(keys_[i], values_[i]);
    }

private:
    static size_t capacity_for(size_t n) {
        size_t cap = 16;
        while (cap < n * 2) cap *= 2;
        return cap;
    }

    static uint64_t mix(uint64_t k) {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdULL;
        k ^= k >> 33;
        return k;
    }

    size_t slot_of(uint64_t key) const {
        const size_t mask = keys_.size() - 1;
        size_t i = static_cast<size_t>(mix(key)) & mask;
        while (keys_[i] != kEmpty && keys_[i] != key) i = (i + 1) & mask;
        return i;
    }

    void rehash(size_t cap) {
        std::vector<uint64_t> old_keys(cap, kEmpty);
        std::vector<V> old_values(cap);
        old_keys.swap(keys_);
        old_values.swap(values_);
        for (size_t i = 0; i < old_keys.size(); ++i) {
            if (old_keys[i] == kEmpty) continue;
            const size_t j = slot_of(old_keys[i]);
            keys_[j] = old_keys[i];
            values_[j] = old_values[i];
        }
    }

    std::vector<uint64_t> keys_;
    std::vector<V> values_;
    size_t size_ = 0;
};

}  // namespace patchweld
