// The DOS host's facts, for platform.h: its capacities, separators, line
// end, usage lines, status after a signal and where its manual is.
#pragma once

#include <cstddef>

namespace xlat::platform {

inline constexpr std::size_t path_capacity = 64;  // 63 characters and the zero byte
inline constexpr std::size_t name_capacity = 13;  // NAME.EXT and the zero byte
inline constexpr char separators[] = "\\:/";
// One block a call: the data segment holds one.
inline constexpr std::size_t chunk_blocks = 1;
inline constexpr char newline[] = "\r\n";
// A raw byte 0x80..0x9F of a name is a letter of the code page (CP437's
// 0x82 is e acute), shown as it is.
inline constexpr bool raw_c1_is_control = false;
// DOS's own way to ask a program for its usage.
inline constexpr bool takes_slash_help = true;
inline constexpr char usage_synopsis[] = "Usage: XLAT [--] SPEC KEY";
inline constexpr char list_synopsis[] = "  or:  XLAT --list [--] SPEC";
inline constexpr char status_after_signal[] = "An interrupted run ends with status 1.";
inline constexpr char manual_location[] = "The manual: DOC\\XLAT\\XLAT.TXT; driver/dos/XLAT.TXT in the source.";
// One program, one file at a time.
inline constexpr std::size_t most_files_in_flight = 1;
// DOS's clock is a word of BIOS memory, no call at all: looked at for
// every block.
inline constexpr long long progress_clock_step = 0;

}  // namespace xlat::platform
