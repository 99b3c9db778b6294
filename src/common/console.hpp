#pragma once
// Console lines of every module: each line is built in full and handed to stdout in one locked
// write, then flushed, so lines of concurrent calls and workers never mix. Callers do not hold
// the interpreter lock: a write into a full pipe that a Python thread drains must not block it.

#include <cstdio>
#include <string>

// Writes `text` and a newline as one unit and flushes.
inline void write_console_line(std::string text) {
    text.push_back('\n');
    flockfile(stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    funlockfile(stdout);
}
