#pragma once
// WorkPool: the threads of one floodfacet call: the calling thread and up to (threads this
// process may run on - 1) helpers, started with the pool.
//
// run(count, task) calls task(i, t) for every i in [0, count), on the calling thread (index 0,
// the thread that made the pool) and on any helper that is idle; t is the index, in
// [0, threads()), of the thread that runs the call, so tasks can use per-thread state that the
// caller allocated for threads() threads. Inside a task, run_nested(count, t, task) runs a loop
// of its own (one level deep): the task's thread takes part only in that loop, idle helpers
// and the waiting thread 0 in any. A thread therefore runs at most one task of each level at a
// time: per-thread state of the outer level and of the nested level stay apart.
// Both return when every task of the loop has finished and rethrow the first exception one
// threw (tasks not begun by then are skipped). A helper the system refuses to start leaves its
// share to the others; no thread outlives the pool.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace floodfacet {

// Threads this process may run on (its CPU affinity), at least 1.
size_t available_threads();

class WorkPool {
public:
    explicit WorkPool(size_t max_threads);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // The number of thread indices tasks may see.
    size_t threads() const { return threads_; }

    template <class Task>
    void run(size_t count, const Task& task) {
        loop(count, 0, false, task);
    }
    template <class Task>
    void run_nested(size_t count, size_t thread, const Task& task) {
        loop(count, thread, true, task);
    }

private:
    template <class Task>
    void loop(size_t count, size_t thread, bool nested, const Task& task) {
        if (count == 0) return;
        if (count == 1 || threads_ == 1) {
            for (size_t i = 0; i < count; ++i) task(i, thread);
            return;
        }
        Job job;
        job.count = count;
        job.nested = nested;
        job.call = [](const void* t, size_t i, size_t th) {
            (*static_cast<const Task*>(t))(i, th);
        };
        job.task = &task;
        run_job(job, thread);
    }

    struct Job {
        size_t count = 0;
        bool nested = false;
        void (*call)(const void*, size_t, size_t) = nullptr;
        const void* task = nullptr;
        std::atomic<size_t> next{0};
        std::atomic<size_t> finished{0};
        size_t active = 0;  // helpers inside the job; guarded by the pool mutex
        std::atomic<bool> failed{false};
        std::exception_ptr error;  // guarded by the pool mutex
    };

    void run_job(Job& job, size_t thread);
    void work_on(Job& job, size_t thread);
    void helper_loop(size_t thread);
    void start_helpers();
    // The latest job with tasks not yet taken (only nested ones when asked); pool mutex held.
    Job* open_job(bool nested_only);

    size_t threads_;
    bool stopping_ = false;
    size_t ready_ = 0;  // helpers whose exception state is reserved
    std::mutex mutex_;
    std::condition_variable wake_;      // helpers: a job was posted, or stop
    std::condition_variable finished_;  // owners: a job's last task or last helper is done
    std::vector<Job*> jobs_;
    std::vector<std::thread> helpers_;
};

}  // namespace floodfacet
