// The progress line: how far a long file has come, on standard output's
// terminal alone, so that output captured anywhere else stays the reports.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xlat {

// Once a file is open: its name as its report shows it, and its size.
void progress_begin(const char* shown_name, std::int64_t size);
// After each chunk written back: the bytes done from the start of the file
// (or of what is being put back). No system call until about a second has
// gone, and none at all where standard output is no terminal.
void progress_advance(std::int64_t bytes_done);
// The file failed part-way and its first size bytes are being translated
// back: the line says so, and counts those.
void progress_restoring(std::int64_t size);
// The file is written and being flushed: the line says so, and counts the
// bytes that have reached the disk (flushed; -1 when the system does not
// say). Called about every frame interval while the run waits.
void progress_flushing(std::int64_t flushed);
// The file is done: no more frames. The line stays until progress_blank's
// characters overwrite it.
void progress_end();
// The most that progress_blank returns, its zero byte included.
inline constexpr std::size_t progress_blank_size = 160 + 3;
// What blanks the line still shown (CR, spaces, CR), to be written at the
// start of the next line, once; "" when no line is shown.
const char* progress_blank();

}  // namespace xlat
