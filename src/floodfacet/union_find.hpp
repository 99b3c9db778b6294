#pragma once
// Disjoint sets over dense ids: union by rank, full path compression.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace floodfacet {

class UnionFind {
public:
    explicit UnionFind(size_t n) : parent_(n), rank_(n, 0) {
        for (size_t i = 0; i < n; ++i) parent_[i] = static_cast<uint32_t>(i);
    }

    uint32_t find(uint32_t x) {
        uint32_t root = x;
        while (parent_[root] != root) root = parent_[root];
        while (parent_[x] != root) {
            const uint32_t up = parent_[x];
            parent_[x] = root;
            x = up;
        }
        return root;
    }

    // Union by rank; on equal ranks the root of a stays root.
    void unite(uint32_t a, uint32_t b) {
        const uint32_t ra = find(a), rb = find(b);
        if (ra == rb) return;
        if (rank_[ra] < rank_[rb]) {
            parent_[ra] = rb;
        } else {
            parent_[rb] = ra;
            if (rank_[ra] == rank_[rb]) ++rank_[ra];
        }
    }

private:
    std::vector<uint32_t> parent_;
    std::vector<uint32_t> rank_;
};

}  // namespace floodfacet
