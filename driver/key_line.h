// The key's line assembled from a host's input, for the platform layers:
// the same on every host, over the host's own way of reading what is typed.
#pragma once

#include <cstddef>

#include "driver/platform.h"

namespace xlat {

// What the host's input gave next: a byte of the line, an erase of the
// last one (where the host edits the line itself), the line's end, the
// input's end or failure, or an interruption request.
enum class key_input { byte, erase, line_end, ended, interrupted };

// Reads the next input, a byte into byte: the line's next place, or a spare
// one past its room. host: the reader's own state.
using key_reader = key_input (*)(void* host, char& byte);

// The line's first capacity bytes go to line, without its end, and length
// counts the whole line: with whole, read on to the line's end past the
// room, so that the rest of a line typed at a terminal never reaches the
// shell; otherwise stop at the first byte past it (length capacity + 1).
// read: the line, or the input's end after some of it; none: the input
// ended first; interrupted: as it came, the line so far in line.
platform::line_read read_key_line(key_reader next, void* host, char* line, std::size_t capacity, std::size_t& length,
                                  bool whole);

}  // namespace xlat
