#pragma once
// Per-stage wall times of segment_planar_regions, for benchmarks: compiled in only with the
// build option FLOODFACET_STAGE_TIMES (CMake -DFLOODFACET_STAGE_TIMES=ON). Each StageTimer adds
// its lifetime to its stage; times of chunks that run at the same time add up. The pipeline
// writes one line to standard error at the end of a call. Without the option StageTimer does
// nothing and no line is written.

#include <cstdio>

#ifdef FLOODFACET_STAGE_TIMES
#include <atomic>
#include <chrono>
#include <cstdint>
#endif

namespace floodfacet {

enum class Stage { normals, growth, absorption, local_reassignment, global_reassignment, count };

#ifdef FLOODFACET_STAGE_TIMES
inline std::atomic<int64_t>* stage_nanoseconds() {
    static std::atomic<int64_t> ns[static_cast<int>(Stage::count)];
    return ns;
}

class StageTimer {
public:
    explicit StageTimer(Stage stage) : stage_(stage), t0_(std::chrono::steady_clock::now()) {}
    ~StageTimer() {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - t0_);
        stage_nanoseconds()[static_cast<int>(stage_)].fetch_add(ns.count());
    }

private:
    Stage stage_;
    std::chrono::steady_clock::time_point t0_;
};

inline void reset_stage_times() {
    for (int s = 0; s < static_cast<int>(Stage::count); ++s) stage_nanoseconds()[s].store(0);
}

inline void report_stage_times() {
    const char* names[] = {"normals", "growth", "absorption", "local_reassignment",
                           "global_reassignment"};
    std::fprintf(stderr, "[floodfacet] stage seconds:");
    for (int s = 0; s < static_cast<int>(Stage::count); ++s)
        std::fprintf(stderr, " %s=%.4f", names[s],
                     static_cast<double>(stage_nanoseconds()[s].load()) / 1e9);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
}
#else
class StageTimer {
public:
    explicit StageTimer(Stage) {}
};
inline void reset_stage_times() {}
inline void report_stage_times() {}
#endif

}  // namespace floodfacet
