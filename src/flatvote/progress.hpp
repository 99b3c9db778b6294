#pragma once
// Progress object of flatvote: the common prefix, then the stage text and three counters of the
// plane search, all four guarded by state_mutex.

#include <cstdint>
#include <mutex>
#include <string>

#include "common/progress.hpp"

namespace flatvote {

struct ProgressState {
    PROGRESS_COMMON_MEMBERS

    std::string stage = "Idle";
    int64_t planes_found = 0;
    int64_t active_points_remaining = 0;
    int64_t current_best_support = 0;

    // Called with state_mutex held, after total_count has been stored.
    void reset_members() {
        stage = "Idle";
        planes_found = 0;
        active_points_remaining = total_count.load(std::memory_order_relaxed);
        current_best_support = 0;
    }

    // Assigns the four own members in one critical section.
    void set_state(const std::string& text, int64_t planes, int64_t remaining, int64_t support) {
        std::lock_guard<std::mutex> lock(state_mutex);
        stage = text;
        planes_found = planes;
        active_points_remaining = remaining;
        current_best_support = support;
    }

    std::string get_stage() {
        std::lock_guard<std::mutex> lock(state_mutex);
        return stage;
    }
    int64_t get_planes_found() {
        std::lock_guard<std::mutex> lock(state_mutex);
        return planes_found;
    }
    int64_t get_active_points_remaining() {
        std::lock_guard<std::mutex> lock(state_mutex);
        return active_points_remaining;
    }
    int64_t get_current_best_support() {
        std::lock_guard<std::mutex> lock(state_mutex);
        return current_best_support;
    }
};

}  // namespace flatvote
