#pragma once
// PhaseThreads: where the parallel parts of a phase run: on the pool (nested inside the calling
// chunk task, or at the top level of the call), or on the calling thread alone. Each thread
// gets its own search of the phase's level, so searches never share a column cache.
//
// run(count, task) calls task(i, search) for i in [0, count); blocks(n, size, task) calls
// task(begin, end, search) over consecutive blocks of [0, n); run_marked(count, task) calls
// task(i, search, marks) with scratch marks of the running thread (left clear by each task).
// own() is the calling thread's search, for the serial parts of the phase.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "floodfacet/point_sets.hpp"
#include "floodfacet/pool.hpp"

namespace floodfacet {

template <class Search>
class PhaseThreads {
public:
    // No pool: everything on the calling thread with `own`.
    explicit PhaseThreads(Search& own) : own_(&own) {}
    // per_thread: one search and one set of marks per pool thread, for the tasks; own: the
    // calling thread's search.
    PhaseThreads(WorkPool& pool, size_t thread, bool nested, std::vector<Search*> per_thread,
                 std::vector<PointMarks*> marks, Search& own)
        : pool_(&pool), thread_(thread), nested_(nested), per_thread_(std::move(per_thread)),
          marks_(std::move(marks)), own_(&own) {}

    Search& own() { return *own_; }

    template <class Task>
    void run(size_t count, const Task& task) {
        if (pool_ == nullptr) {
            for (size_t i = 0; i < count; ++i) task(i, *own_);
            return;
        }
        loop(count, [&](size_t i, size_t t) { task(i, *per_thread_[t]); });
    }

    // Needs a pool.
    template <class Task>
    void run_marked(size_t count, const Task& task) {
        loop(count, [&](size_t i, size_t t) { task(i, *per_thread_[t], *marks_[t]); });
    }

    template <class Task>
    void blocks(size_t n, size_t size, const Task& task) {
        run((n + size - 1) / size, [&](size_t b, Search& search) {
            task(b * size, std::min(n, (b + 1) * size), search);
        });
    }

private:
    template <class Call>
    void loop(size_t count, const Call& call) {
        if (nested_)
            pool_->run_nested(count, thread_, call);
        else
            pool_->run(count, call);
    }

    WorkPool* pool_ = nullptr;
    size_t thread_ = 0;
    bool nested_ = false;
    std::vector<Search*> per_thread_;
    std::vector<PointMarks*> marks_;
    Search* own_;
};

}  // namespace floodfacet
