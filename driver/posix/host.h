// The POSIX host's facts, for platform.h: its capacities, separators, line
// end, usage lines, status after a signal and where its manual is.
#pragma once

#include <climits>
#include <cstddef>

namespace xlat::platform {

// The host's own limits; where it sets none, the least that POSIX allows
// (_POSIX_PATH_MAX, _POSIX_NAME_MAX).
#if defined(PATH_MAX)
inline constexpr std::size_t path_capacity = PATH_MAX;  // zero byte included
#else
inline constexpr std::size_t path_capacity = 256;
#endif
#if defined(NAME_MAX)
inline constexpr std::size_t name_capacity = NAME_MAX + 1;  // and the zero byte
#else
inline constexpr std::size_t name_capacity = 14 + 1;
#endif
inline constexpr char separators[] = "/";
// Whole blocks read and written back per call: a call costs far more than
// translating a block.
inline constexpr std::size_t chunk_blocks = 64;
inline constexpr char newline[] = "\n";
// A raw byte 0x80..0x9F of a name is a C1 control where names are shown as
// UTF-8 (0x9B is CSI on an 8-bit terminal), and is shown as '?'.
inline constexpr bool raw_c1_is_control = true;
inline constexpr bool takes_slash_help = false;
inline constexpr char usage_synopsis[] = "Usage: xlat [--] 'SPEC' KEY";
inline constexpr char list_synopsis[] = "  or:  xlat --list [--] 'SPEC'";
inline constexpr char status_after_signal[] = "A run that a signal stopped ends by that signal.";
inline constexpr char manual_location[] = "The manual: man xlat; in the source tree, man ./man/xlat.1";
// The most files written and flushed at once while the run goes on: 64
// kept 20,000 files of 1 KiB the quickest on ext4 (16 took a third more).
inline constexpr std::size_t most_files_in_flight = 64;
// Bytes between two looks at the clock while no progress frame is due: a
// chunk is a MiB, a look a call.
inline constexpr long long progress_clock_step = 256 * 1024;

}  // namespace xlat::platform
