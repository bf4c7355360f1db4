// A file's name as the reports and the progress line show it: control
// characters made harmless, and the columns the shown name takes.
#pragma once

#include <cstddef>

namespace xlat {

// The bytes of the valid UTF-8 character that text starts with (1 for
// ASCII), 0 where text starts with a byte that begins none: a stray
// continuation byte, an overlong form, a surrogate, a cut sequence.
std::size_t utf8_length(const char* text, std::size_t available);

// Copies name to to, its zero byte included, and returns the end of the
// copy. Control characters (C0, DEL, and C1 whether UTF-8 encodes it or,
// where platform::raw_c1_is_control, a raw byte carries it) become '?', so
// that a name cannot forge a line or drive the terminal; every other byte is
// copied as it is. to needs room for name's length and a zero byte.
char* append_shown(char* to, const char* name);

// Columns the shown text takes: a character of several bytes counts as two,
// so that a frame counts too many, never too few, and never wraps; any
// other byte (ASCII, or one that begins no valid character) as one.
int columns_of(const char* text, std::size_t length);

}  // namespace xlat
