// The Windows host's facts, for platform.h: its capacities, separators,
// line end, usage lines, status after a signal and where its manual is.
#pragma once

#include <cstddef>

namespace xlat::platform {

inline constexpr std::size_t path_capacity = 32767 * 3 + 1;  // UTF-8 of the longest wide path
inline constexpr std::size_t name_capacity = 255 * 3 + 1;
inline constexpr char separators[] = "\\/:";
// Whole blocks read and written back per call: a call costs far more than
// translating a block.
inline constexpr std::size_t chunk_blocks = 64;
inline constexpr char newline[] = "\r\n";
// A raw byte 0x80..0x9F of a name is a C1 control where names are shown as
// UTF-8, and is shown as '?'.
inline constexpr bool raw_c1_is_control = true;
// Windows' own way to ask a program for its usage.
inline constexpr bool takes_slash_help = true;
inline constexpr char usage_synopsis[] = "Usage: xlat [--] SPEC KEY";
inline constexpr char list_synopsis[] = "  or:  xlat --list [--] SPEC";
inline constexpr char status_after_signal[] = "An interrupted run ends with status 1.";
inline constexpr char manual_location[] = "The manual: XLAT.TXT beside xlat.exe; man/xlat-windows.txt in the source.";
// The most files written and flushed at once while the run goes on, as on
// POSIX.
inline constexpr std::size_t most_files_in_flight = 64;
// Bytes between two looks at the clock while no progress frame is due.
inline constexpr long long progress_clock_step = 256 * 1024;

}  // namespace xlat::platform
