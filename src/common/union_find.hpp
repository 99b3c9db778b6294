#pragma once
// Disjoint sets over dense ids 0..n-1: union by rank, full path compression.

#include <cstddef>
#include <cstdint>
#include <vector>

template <class Index>
class UnionFind {
public:
    explicit UnionFind(size_t n) : parent_(n), rank_(n, 0) {
        for (size_t i = 0; i < n; ++i) parent_[i] = static_cast<Index>(i);
    }

    Index find(Index x) {
        Index root = x;
        while (parent_[root] != root) root = parent_[root];
        while (parent_[x] != root) {
            const Index up = parent_[x];
            parent_[x] = root;
            x = up;
        }
        return root;
    }

    // Union by rank; on equal ranks the root of a stays root.
    void unite(Index a, Index b) {
        const Index ra = find(a), rb = find(b);
        if (ra == rb) return;
        if (rank_[ra] < rank_[rb]) {
            parent_[ra] = rb;
        } else {
            parent_[rb] = ra;
            if (rank_[ra] == rank_[rb]) ++rank_[ra];
        }
    }

    size_t size() const { return parent_.size(); }

private:
    std::vector<Index> parent_;
    std::vector<Index> rank_;
};
