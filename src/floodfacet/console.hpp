#pragma once
// Console lines of floodfacet: each line is built in full and handed to stdout in one locked
// write, then flushed, so lines of concurrent workers never mix.

#include <cstdio>
#include <string>

namespace floodfacet {

// Writes `text` and a newline as one unit and flushes.
inline void write_console_line(std::string text) {
    text.push_back('\n');
    flockfile(stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    funlockfile(stdout);
}

}  // namespace floodfacet
