/*
 * Supplies a progress class with atomic counters and a cancel flag that one thread can update
 * while another polls them, without taking a lock. Cancelling is cooperative: a request only sets
 * the flag, and the working code has to poll it and stop by itself.
 */
#pragma once
// The progress contract shared by the modules' progress classes.
//
// Each class begins with PROGRESS_COMMON_MEMBERS and defines reset_members(), which resets its
// own members under state_mutex (progress_binding.hpp binds them for Python).

#include <atomic>
#include <cstdint>
#include <mutex>

// The relaxed atomics order no other memory, so data published alongside a count needs
// state_mutex. reset() stores the counters and flag before it locks, so a concurrent reader can
// see the new total with the class's old members, and a cancel requested before reset() is lost.
// reset_members() runs with the non-recursive mutex held and must not lock it again. The mutex
// also makes the class non-copyable.
#define PROGRESS_COMMON_MEMBERS                                                     \
    std::atomic<int64_t> done_count{0};                                             \
    std::atomic<int64_t> total_count{0};                                            \
    std::atomic<bool> cancel_requested{false};                                      \
    std::mutex state_mutex;                                                         \
                                                                                    \
    void reset(int64_t total) {                                                     \
        done_count.store(0, std::memory_order_relaxed);                             \
        total_count.store(total, std::memory_order_relaxed);                        \
        cancel_requested.store(false, std::memory_order_relaxed);                   \
        std::lock_guard<std::mutex> lock(state_mutex);                              \
        reset_members();                                                            \
    }                                                                               \
    void request_cancel() { cancel_requested.store(true, std::memory_order_relaxed); } \
    bool cancelled() const { return cancel_requested.load(std::memory_order_relaxed); } \
    int64_t done() const { return done_count.load(std::memory_order_relaxed); }     \
    int64_t total() const { return total_count.load(std::memory_order_relaxed); }
