#pragma once
// The C++ runtime keeps each thread's exception state in thread-local storage that the C
// library allocates at the thread's first exception. When that first exception is an
// allocation failure, memory has already run out and the C library aborts the process instead
// of reporting it. Calling this on a thread while memory is at hand allocates that state now,
// so a later std::bad_alloc reaches Python as MemoryError.

#include <exception>

inline void reserve_exception_state() {
    volatile int uncaught = std::uncaught_exceptions();  // pure: its result must be used
    (void)uncaught;
}
