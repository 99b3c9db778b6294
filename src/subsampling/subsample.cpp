#include "subsampling/subsample.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

// The cell grid indexes points whose shifted coordinates are all finite. Its edge is at least
// the largest offset that can pass the distance test, so the 27 cells around a point hold every
// candidate; a coarser edge only adds candidates, never changes the mask.
constexpr int kAxisBits = 42;
constexpr uint64_t kAxisMaxIndex = (uint64_t(1) << kAxisBits) - 4;

using CellKey = unsigned __int128;  // (ix+1) << 84 | (iy+1) << 42 | (iz+1); 0 is never a key

struct Shifted {
    float x, y, z;
};

// The input read in place, shifted by the per-axis minimum on access.
struct ShiftedInput {
    const float* xyz;
    size_t n;
    float lo[3];
    Shifted operator[](size_t i) const {
        return {xyz[3 * i] - lo[0], xyz[3 * i + 1] - lo[1], xyz[3 * i + 2] - lo[2]};
    }
    size_t size() const { return n; }
};

struct Slot {
    uint64_t lo = 0;  // key, low and high half; both 0 for an empty slot
    uint64_t hi = 0;
    uint32_t start = 0;  // cell id while counting; then first position in the sorted order
    uint32_t count = 0;
};

// Open-addressed map from cell key to its slot, linear probing.
class CellTable {
public:
    explicit CellTable(size_t expected) {
        size_t cap = 64;
        while (cap * 3 < expected * 4) cap <<= 1;
        rehash(cap);
    }

    Slot& insert(CellKey key) {
        if ((used_ + 1) * 4 > slots_.size() * 3) rehash(slots_.size() * 2);
        const uint64_t lo = uint64_t(key), hi = uint64_t(key >> 64);
        for (size_t i = index_of(lo, hi);; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.lo == lo && s.hi == hi) return s;
            if (s.lo == 0 && s.hi == 0) {
                s.lo = lo;
                s.hi = hi;
                s.start = uint32_t(used_++);
                return s;
            }
        }
    }

    const Slot* find(CellKey key) const { return find_from(key, home(key)); }

    // The home slot of a key, for prefetching ahead of find_from.
    size_t home(CellKey key) const { return index_of(uint64_t(key), uint64_t(key >> 64)); }
    void prefetch(size_t i) const { __builtin_prefetch(&slots_[i]); }

    const Slot* find_from(CellKey key, size_t i) const {
        const uint64_t lo = uint64_t(key), hi = uint64_t(key >> 64);
        for (;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.lo == lo && s.hi == hi) return &s;
            if (s.lo == 0 && s.hi == 0) return nullptr;
        }
    }

    std::vector<Slot>& slots() { return slots_; }
    size_t size() const { return used_; }

private:
    size_t index_of(uint64_t lo, uint64_t hi) const {
        uint64_t h = lo * 0x9e3779b97f4a7c15ULL ^ (hi + 0x632be59bd9b4e019ULL) * 0xbf58476d1ce4e5b9ULL;
        h ^= h >> 31;
        return size_t(h * 0x94d049bb133111ebULL >> shift_);
    }

    void rehash(size_t cap) {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(cap, Slot{});
        mask_ = cap - 1;
        shift_ = 64 - __builtin_ctzll(cap);
        for (const Slot& s : old) {
            if (s.lo == 0 && s.hi == 0) continue;
            size_t i = index_of(s.lo, s.hi);
            while (slots_[i].lo != 0 || slots_[i].hi != 0) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    int shift_ = 0;
    size_t used_ = 0;
};

// The distance test: dy*dy, then + dx*dx and + dz*dz, each addition fused with its product.
template <class Fma>
__attribute__((always_inline)) inline bool within(const Shifted& a, const Shifted& b, float r2, Fma fma) {
    const float dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
    const float d2 = fma(dz, dz, fma(dx, dx, dy * dy));
    return d2 <= r2;
}

inline bool finite3(const Shifted& s) {
    return std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.z);
}

struct Grid {
    double inv_edge;
    CellKey key(const Shifted& s) const {
        auto axis = [this](float v) {
            const double c = std::floor(double(v) * inv_edge);
            return CellKey(std::min<uint64_t>(uint64_t(c), kAxisMaxIndex) + 1);
        };
        return axis(s.x) << (2 * kAxisBits) | axis(s.y) << kAxisBits | axis(s.z);
    }
};

Grid make_grid(const ShiftedInput& s, float r) {
    // Largest offset that can pass d2 <= r*r in single precision, with margin.
    double edge = r >= 1e-20f ? double(r) * (1.0 + 1.0 / 1024) : 1.01e-20;
    double extent = 0.0;
    for (size_t i = 0; i < s.size(); ++i) {
        const Shifted p = s[i];
        if (finite3(p)) extent = std::max({extent, double(p.x), double(p.y), double(p.z)});
    }
    edge = std::max(edge, extent / double(kAxisMaxIndex));
    return Grid{1.0 / edge};
}

// Greedy suppression over the points with finite shifted coordinates; the others suppress
// nothing and are never suppressed, since their distances are infinite or NaN.
// Always inlined, so that the instance inside the FMA-enabled function uses the instruction.
template <class Fma>
__attribute__((always_inline)) inline void suppress_finite(const ShiftedInput& s, float r, std::vector<uint8_t>& keep, Fma fma) {
    const size_t n = s.size();
    const float r2 = r * r;
    const Grid grid = make_grid(s, r);
    constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

    // Count the points of each cell; pos_of holds each point's cell id for now.
    CellTable table(n / 8 + 16);
    std::vector<uint32_t> pos_of(n, kNone);
    for (size_t i = 0; i < n; ++i) {
        const Shifted p = s[i];
        if (!finite3(p)) continue;
        Slot& slot = table.insert(grid.key(p));
        ++slot.count;
        pos_of[i] = slot.start;
    }
    // Cells take consecutive ranges of the sorted order, in order of first occurrence.
    std::vector<uint32_t> cursor(table.size());
    for (const Slot& slot : table.slots())
        if (slot.count) cursor[slot.start] = slot.count;
    uint32_t next = 0;
    for (uint32_t& c : cursor) {
        const uint32_t count = c;
        c = next;
        next += count;
    }
    for (Slot& slot : table.slots())
        if (slot.count) slot.start = cursor[slot.start];

    std::vector<Shifted> sorted(next);
    for (size_t i = 0; i < n; ++i) {
        if (pos_of[i] == kNone) continue;
        const uint32_t pos = cursor[pos_of[i]]++;
        sorted[pos] = s[i];
        pos_of[i] = pos;
    }
    std::vector<uint32_t>().swap(cursor);

    std::vector<uint8_t> alive(next, 1);
    CellKey offsets[27];
    int m = 0;
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dz = -1; dz <= 1; ++dz)
                offsets[m++] = CellKey(dx * (__int128(1) << (2 * kAxisBits)) +
                                       dy * (__int128(1) << kAxisBits) + dz);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t pi = pos_of[i];
        if (pi == kNone) {
            keep[i] = 1;
            continue;
        }
        if (!alive[pi]) continue;
        keep[i] = 1;
        const Shifted& p = sorted[pi];
        const CellKey center = grid.key(p);
        size_t homes[27];
        for (int k = 0; k < 27; ++k) {
            homes[k] = table.home(center + offsets[k]);
            table.prefetch(homes[k]);
        }
        for (int k = 0; k < 27; ++k) {
            const Slot* slot = table.find_from(center + offsets[k], homes[k]);
            if (!slot) continue;
            const uint32_t end = slot->start + slot->count;
            for (uint32_t q = slot->start; q < end; ++q) {
                if (q != pi && alive[q] && within(p, sorted[q], r2, fma)) alive[q] = 0;
            }
        }
    }
}

// With r*r infinite, a pair suppresses unless its squared distance is NaN: some coordinate is
// NaN, or both points are infinite with the same sign on one axis. Only the per-axis pattern
// (finite, +inf, -inf) of the kept points matters.
void suppress_unbounded(const ShiftedInput& s, std::vector<uint8_t>& keep) {
    auto state = [](float v) { return std::isnan(v) ? 3 : std::isinf(v) ? (v > 0 ? 1 : 2) : 0; };
    bool kept_pattern[27] = {};
    for (size_t i = 0; i < s.size(); ++i) {
        const Shifted p = s[i];
        const int a[3] = {state(p.x), state(p.y), state(p.z)};
        if (a[0] == 3 || a[1] == 3 || a[2] == 3) {
            keep[i] = 1;
            continue;
        }
        bool suppressed = false;
        for (int p = 0; p < 27 && !suppressed; ++p) {
            if (!kept_pattern[p]) continue;
            const int b[3] = {p / 9, p / 3 % 3, p % 3};
            suppressed = !((a[0] && a[0] == b[0]) || (a[1] && a[1] == b[1]) || (a[2] && a[2] == b[2]));
        }
        if (suppressed) continue;
        keep[i] = 1;
        kept_pattern[a[0] * 9 + a[1] * 3 + a[2]] = true;
    }
}

struct LibFma {
    float operator()(float a, float b, float c) const { return std::fma(a, b, c); }
};

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("fma"))) void suppress_finite_fma(const ShiftedInput& s, float r,
                                                         std::vector<uint8_t>& keep) {
    suppress_finite(s, r, keep, [](float a, float b, float c) { return __builtin_fmaf(a, b, c); });
}
bool cpu_has_fma() { return __builtin_cpu_supports("fma"); }
#else
void suppress_finite_fma(const ShiftedInput& s, float r, std::vector<uint8_t>& keep) {
    suppress_finite(s, r, keep, LibFma{});
}
bool cpu_has_fma() { return true; }
#endif

}  // namespace

std::vector<uint8_t> spatial_subsample_keep(const float* xyz, size_t n, float r) {
    if (!(r > 0.0f)) throw std::runtime_error("min_distance must be > 0");
    std::vector<uint8_t> keep(n, 0);
    if (n == 0) return keep;
    if (n >= std::numeric_limits<uint32_t>::max())
        throw std::runtime_error("coords has too many points");

    // Per-axis minimum over the non-NaN values; NaN coordinates stay NaN after the shift.
    ShiftedInput s{xyz, n, {INFINITY, INFINITY, INFINITY}};
    for (size_t i = 0; i < n; ++i)
        for (int a = 0; a < 3; ++a) {
            const float v = xyz[3 * i + a];
            if (v < s.lo[a]) s.lo[a] = v;  // NaN never compares below
        }

    if (std::isinf(r * r))
        suppress_unbounded(s, keep);
    else if (cpu_has_fma())
        suppress_finite_fma(s, r, keep);
    else
        suppress_finite(s, r, keep, LibFma{});
    return keep;
}
