#pragma once
// The progress contract shared by the modules' progress classes.
//
// Each class begins with PROGRESS_COMMON_MEMBERS and defines reset_members(), which resets its
// own members under state_mutex. bind_progress_class registers __init__ and the five common
// methods, all guarded against objects that were never initialised.

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/initialized.hpp"

namespace py = pybind11;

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

// Binds a progress class local to module m with the common methods; the caller adds its own
// methods and then sets m.Progress to the returned class.
template <class P>
py::class_<P> bind_progress_class(py::module_& m, const char* name) {
    py::class_<P> cls(m, name, py::module_local());
    def_init(cls, &make_default<P>);
    cls.def("reset", method(&P::reset), py::arg("total"))
        .def("request_cancel", method(&P::request_cancel))
        .def("cancelled", method(&P::cancelled))
        .def("done", method(&P::done))
        .def("total", method(&P::total));
    return cls;
}
