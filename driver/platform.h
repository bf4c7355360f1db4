// The host services the run loop needs. One implementation per host;
// nothing else in xlat includes an operating-system header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xlat::platform {

#if defined(_WIN32)
inline constexpr std::size_t path_capacity = 32767 * 3 + 1;  // UTF-8 of the longest wide path
inline constexpr std::size_t name_capacity = 255 * 3 + 1;
inline constexpr char separators[] = "\\/:";
#else
inline constexpr std::size_t path_capacity = 4096;  // PATH_MAX, zero byte included
inline constexpr std::size_t name_capacity = 256;   // NAME_MAX and the zero byte
inline constexpr char separators[] = "/";
#endif

struct search_record {
    char name[name_capacity];  // the found name, zero-terminated, no directory
};

using handle = std::intptr_t;
inline constexpr handle invalid_handle = -1;

// The command line as UTF-8: argv itself where the host already gives it so.
char** utf8_arguments(int& argc, char** argv);

// Matches are ordinary files only, in ascending byte order of their names.
bool find_first(const char* spec, search_record& found);
bool find_next(search_record& found);

// Existing file only; never created or truncated.
handle open_for_update(const char* path);
// Bytes read from the current position, 0 at the end of the file, -1 on
// failure. May return short.
std::int64_t read(handle file, void* buffer, std::size_t count);
// Writes at an absolute offset and leaves the read position where it was.
// Bytes written, -1 on failure. May return short.
std::int64_t write_at(handle file, std::int64_t offset, const void* buffer, std::size_t count);
bool close(handle file);

// Writes text and the host's newline, whole and at once.
bool write_line(const char* text);

// From here on, interruption requests are held rather than acted on.
void hold_interrupts();
bool interrupt_requested();

[[noreturn]] void exit_process(int status);

}  // namespace xlat::platform
