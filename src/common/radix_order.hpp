#pragma once
// The positions 0..n-1 of a list of keys in ascending key order, ties in position order (a
// stable sort): least-significant-digit radix passes of 16 bits over the keys' low `bits`
// bits, or a comparison sort for short lists.

#include <algorithm>
#include <cstdint>
#include <vector>

inline std::vector<uint32_t> radix_order(const std::vector<uint64_t>& key, int bits) {
    const size_t n = key.size();
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    if (n < 4096) {
        std::stable_sort(order.begin(), order.end(),
                         [&](uint32_t a, uint32_t b) { return key[a] < key[b]; });
        return order;
    }
    std::vector<uint32_t> scratch(n);
    std::vector<uint32_t> start(65537);
    for (int shift = 0; shift < bits; shift += 16) {
        std::fill(start.begin(), start.end(), 0);
        for (uint32_t i : order) ++start[((key[i] >> shift) & 0xFFFFu) + 1];
        for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
        for (uint32_t i : order) scratch[start[(key[i] >> shift) & 0xFFFFu]++] = i;
        order.swap(scratch);
    }
    return order;
}
