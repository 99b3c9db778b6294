#pragma once
// Progress object of merge_planar_regions: the common prefix plus the stage text.

#include <cstdint>
#include <mutex>
#include <string>

#include "common/progress.hpp"

namespace patchweld {

struct PatchweldProgressState {
    PROGRESS_COMMON_MEMBERS
    std::string stage = "Idle";  // guarded by state_mutex

    void reset_members() { stage = "Idle"; }

    // Stores done first, then the stage text under the mutex.
    void report(int64_t done, const char* text) {
        done_count.store(done, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(state_mutex);
        stage = text;
    }

    std::string stage_text() {
        std::lock_guard<std::mutex> lock(state_mutex);
        return stage;
    }
};

}  // namespace patchweld
