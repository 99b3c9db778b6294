#pragma once
// A bounded pool for per-chunk tasks: min(count, hardware threads) threads, the calling thread
// among them, take task indices in ascending order from one atomic counter.
//
// Input:  the number of tasks and a task callable as task(index); tasks must not throw.
// Output: returns when every task has run and every started thread has been joined. A thread
//         the system refuses to start leaves its share to the threads already running.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace floodfacet {

inline size_t pool_size(size_t task_count) {
    const size_t hardware = std::max<size_t>(1, std::thread::hardware_concurrency());
    return std::max<size_t>(1, std::min(task_count, hardware));
}

template <class Task>
void run_on_pool(size_t task_count, const Task& task) {
    std::atomic<size_t> next{0};
    const auto drain = [&]() {
        for (size_t i = next.fetch_add(1, std::memory_order_relaxed); i < task_count;
             i = next.fetch_add(1, std::memory_order_relaxed))
            task(i);
    };
    std::vector<std::thread> threads;
    const size_t helpers = pool_size(task_count) - 1;
    try {
        threads.reserve(helpers);
        for (size_t t = 0; t < helpers; ++t) threads.emplace_back(drain);
    } catch (const std::exception&) {
        // Fewer helpers than asked for: the running threads and the caller do the rest.
    }
    drain();
    for (auto& t : threads) t.join();
}

}  // namespace floodfacet
