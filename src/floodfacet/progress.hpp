#pragma once
// Progress state of floodfacet: the common prefix plus one status slot per chunk.
// Writers (pipeline and chunk workers) take state_mutex briefly and never wait for the
// interpreter lock while holding it; the Python reader only tries the mutex.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/progress.hpp"

namespace floodfacet {

struct ProgressState {
    PROGRESS_COMMON_MEMBERS

    std::vector<int64_t> attempts;
    std::vector<int64_t> regions;
    std::vector<int64_t> remaining;
    std::vector<double> fail_rate;
    std::vector<double> fail_threshold;
    std::vector<uint8_t> phase;  // 0 growing, 1 growing loop finished, 2 chunk finished

    // Called with state_mutex held.
    void reset_members() {
        attempts.clear();
        regions.clear();
        remaining.clear();
        fail_rate.clear();
        fail_threshold.clear();
        phase.clear();
    }

    // Start of the chunk stage: reset(total), then one slot per chunk at its starting values.
    void begin_chunks(int64_t total, size_t chunk_count) {
        reset(total);
        std::lock_guard<std::mutex> lock(state_mutex);
        attempts.assign(chunk_count, 0);
        regions.assign(chunk_count, 0);
        remaining.assign(chunk_count, 0);
        fail_rate.assign(chunk_count, 0.0);
        fail_threshold.assign(chunk_count, 0.9);
        phase.assign(chunk_count, 0);
    }

    // A chunk's report; slots that no longer exist (reset from Python) are skipped.
    void report_chunk(size_t chunk, int64_t attempt_count, int64_t region_count,
                      int64_t remaining_count, float rate, float threshold, bool growing_finished) {
        std::lock_guard<std::mutex> lock(state_mutex);
        if (chunk >= attempts.size()) return;
        attempts[chunk] = attempt_count;
        regions[chunk] = region_count;
        remaining[chunk] = remaining_count;
        fail_rate[chunk] = static_cast<double>(rate);
        fail_threshold[chunk] = static_cast<double>(threshold);
        if (growing_finished) phase[chunk] = 1;
    }

    // A chunk's end: phase 2 under the mutex, then done + 1 outside it.
    void finish_chunk(size_t chunk) {
        {
            std::lock_guard<std::mutex> lock(state_mutex);
            if (chunk < phase.size()) phase[chunk] = 2;
        }
        advance();
    }

    void advance() { done_count.fetch_add(1, std::memory_order_relaxed); }
};

}  // namespace floodfacet
