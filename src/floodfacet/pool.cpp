// WorkPool: helpers started on demand, a stack of open jobs, and the owner's wait.

#include "floodfacet/pool.hpp"

#include "common/thread_state.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <system_error>

namespace floodfacet {

size_t available_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<size_t>(count);
    }
    return std::max<size_t>(1, std::thread::hardware_concurrency());
}

WorkPool::WorkPool(size_t max_threads)
    : threads_(std::max<size_t>(1, std::min(max_threads, available_threads()))) {
    // Started now, while memory is at hand (each reserves its exception state first).
    reserve_exception_state();
    start_helpers();
}

WorkPool::~WorkPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : helpers_) t.join();
}

void WorkPool::start_helpers() {
    // One at a time, each only while memory for its stack and its thread state is at hand, and
    // each holding its exception state before the next starts or the run allocates: the C
    // library cannot report a failure to allocate a thread's state, it ends the process.
    constexpr size_t kHeadroom = size_t(32) << 20;
    try {
        helpers_.reserve(threads_ - 1);
        for (size_t t = 1; t < threads_; ++t) {
            void* room = std::malloc(kHeadroom);
            if (room == nullptr) break;
            std::free(room);
            helpers_.emplace_back([this, t]() { helper_loop(t); });
            std::unique_lock<std::mutex> lock(mutex_);
            finished_.wait(lock, [&]() { return ready_ == helpers_.size(); });
        }
    } catch (const std::exception&) {
        // Fewer helpers than asked for: the running threads do the rest.
    }
}

WorkPool::Job* WorkPool::open_job(bool nested_only) {
    for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
        Job* job = *it;
        if (nested_only && !job->nested) continue;
        if (job->next.load(std::memory_order_relaxed) < job->count) return job;
    }
    return nullptr;
}

void WorkPool::work_on(Job& job, size_t thread) {
    for (;;) {
        const size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= job.count) return;
        if (!job.failed.load(std::memory_order_relaxed)) {
            try {
                job.call(job.task, i, thread);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!job.error) job.error = std::current_exception();
                job.failed.store(true, std::memory_order_relaxed);
            }
        }
        if (job.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == job.count) {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_.notify_all();
        }
    }
}

void WorkPool::helper_loop(size_t thread) {
    reserve_exception_state();
    std::unique_lock<std::mutex> lock(mutex_);
    ++ready_;
    finished_.notify_all();
    for (;;) {
        Job* job = nullptr;
        wake_.wait(lock, [&]() { return stopping_ || (job = open_job(false)) != nullptr; });
        if (job == nullptr) return;  // stopping, and nothing is open
        ++job->active;
        lock.unlock();
        work_on(*job, thread);
        lock.lock();
        if (--job->active == 0) finished_.notify_all();
    }
}

void WorkPool::run_job(Job& job, size_t thread) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(&job);
    }
    wake_.notify_all();
    if (job.nested) finished_.notify_all();  // a waiting outer owner may help
    work_on(job, thread);
    std::unique_lock<std::mutex> lock(mutex_);
    const auto done = [&]() {
        return job.finished.load(std::memory_order_acquire) == job.count && job.active == 0;
    };
    while (!done()) {
        // The owner of an outer loop helps the nested loops of other tasks while it waits.
        Job* other = job.nested ? nullptr : open_job(true);
        if (other == nullptr) {
            finished_.wait(lock);
            continue;
        }
        ++other->active;
        lock.unlock();
        work_on(*other, thread);
        lock.lock();
        if (--other->active == 0) finished_.notify_all();
    }
    jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace floodfacet
