// The host services the run loop needs. One implementation per host;
// nothing else in xlat includes an operating-system header.
//
// What each host does, in brief:
//   start           POSIX: standard descriptors made safe. Windows: the
//                   output checked, the command line from UTF-16. DOS: the
//                   critical-error handler, the call table, its own file.
//   wipe_key_copies Windows: the system's and the C runtime's command
//                   lines. POSIX and DOS: none (argv is the only copy).
//   find_first      POSIX and Windows: the folder listed whole and kept open,
//                   matches sorted by name. DOS: INT 21h 4Eh/4Fh, sorted in
//                   windows of matches.
//   open_for_update POSIX: openat in the listed folder, statx identity,
//                   flock. Windows: CreateFileW in the listed folder, share
//                   read only, file id. DOS: 3Dh by composed path, devices
//                   and read-only files refused.
//   make_room       POSIX on Linux: fallocate keeping the size. Elsewhere
//                   never asked.
//   read_at/write_at POSIX: pread/pwrite. Windows: ReadFile/WriteFile at an
//                   OVERLAPPED offset. DOS: 42h only when the pointer is
//                   elsewhere, 3Fh/40h.
//   sync            POSIX: fdatasync. Windows: FlushFileBuffers. DOS: 68h.
//   hold_interrupts POSIX: the terminating signals caught and blocked but in
//                   the waits. Windows: a console control handler. DOS:
//                   INT 23h.
//   write_output    POSIX: ppoll then write. Windows: WriteConsoleW on a
//                   console, WriteFile elsewhere, cancelled when it stalls
//                   with an interrupt held. DOS: 40h on handle 1.
#pragma once

#include <cstddef>
#include <cstdint>

// The host's facts: driver/<host>/host.h, the one the build's include path
// holds.
#include "host.h"

namespace xlat::platform {

struct search_record {
    char name[name_capacity];  // the found name, zero-terminated, no directory
    // The host's identity of the file found (device and file number, say,
    // and when it was created, which tells a new file from an old one whose
    // number it reuses), so that the open can refuse any other file. Only
    // the platform layer reads it.
    std::uint64_t identity[3];
};

// held: another xlat run holds the folder, and nothing was listed.
enum class search_result { found, none, failed, held };

using handle = std::intptr_t;
inline constexpr handle invalid_handle = -1;

// The host's set-up, once, before anything else: what the host needs first
// (DOS: its critical-error handler, and its own file's name, which is never
// a match), the standard descriptors made safe (a closed standard input or
// error opened onto the null device; with no output to report to, the
// process ends with status 1, having touched nothing), and the command line
// as UTF-8: argv itself where the host gives it so.
char** start(int& argc, char** argv);
// Wipes the copies of the command line that the host keeps besides the one
// start gave (Windows: the system's and the C runtime's), so that no other
// program reads the key in them; the run wipes its own.
void wipe_key_copies();

// Matches are ordinary files only, in ascending byte order of their names,
// each file once: a later name of a file already yielded (a hard link), the
// files standard output and standard error write to, and the file a key was
// read from on standard input are passed over.
// failed: the folder could not be searched whole (running out of memory
// included). The folder is held for the run before it is listed, so that
// a second xlat run over any of its files is refused (held) until
// end_search, whichever run starts first.
search_result find_first(const char* spec, search_record& found);
search_result find_next(search_record& found);
// Lets go of the folder the search holds.
void end_search();
// The folder the search listed holds an entry of this name, of any type (a
// key that a shell's expansion of an unquoted SPEC put in its place, say).
bool folder_holds(const char* name);

// Opens the file that the search found for reading and writing: never
// created or truncated. A host that opens by path composes it from the
// search's spec and the name (compose_target_path); the others open the
// name in the folder the search listed. Refused unless
// it is still the ordinary file found (by its identity where the host has
// one) and grants write permission to someone; held exclusively, without
// waiting, until closed, and refused when another run holds it. Tells
// what the look that checked it saw, so that no second look is needed.
struct file_facts {
    std::int64_t size;  // the bytes the run translates; -1 when unknown
    bool has_holes;     // fewer bytes on the disk than its size needs
};
handle open_for_update(const search_record& found, file_facts& facts);
// The file's size in bytes, -1 on failure. The run fails the file if it
// differs from the size found at the open.
std::int64_t file_size(handle file);
// The open file's size, and the system's stamp of its last write (0 where
// the host keeps none, or no other program can write it while it is open),
// so that a file another program wrote while it was in flight is told when
// it lands. False on failure.
struct file_look {
    std::int64_t size;
    std::uint64_t written;
};
bool look_at_file(handle file, file_look& look);
// Before the first write: the disk space that writing every byte back, and
// putting them back, needs (a file's holes given space without writing; on
// a file system that writes new data elsewhere, free space for the whole
// file again), so that a full disk is found before a byte changes. False
// when the space cannot be had, the disk then left as it was.
bool make_room(handle file, const file_facts& facts);
// Bytes read at an absolute offset, 0 at the end of the file, -1 on
// failure. May return short.
std::int64_t read_at(handle file, std::int64_t offset, void* buffer, std::size_t count);
// Bytes written at an absolute offset, -1 on failure. May return short.
std::int64_t write_at(handle file, std::int64_t offset, const void* buffer, std::size_t count);
// Writes out to the disk whatever the system still holds of the file.
bool sync(handle file);
// Flushes in flight together: once a file is written, the run goes on with
// the next files while the system writes it out, and waits for it before
// the file's report. flush_slots: how many files may be in flight at once
// (at least 1), within the descriptors the process may hold.
// flush_begin starts writing out the file's size bytes (a host that cannot
// flush in the background flushes there); flush_wait waits at most wait_ms
// (when negative, until it ends) and tells the bytes known to have reached
// the disk, -1 when the system does not say. Every flush begun is waited
// for until it ends, before the file is closed.
enum class flush_state { running, done, failed };
std::size_t flush_slots();
void flush_begin(handle file, std::int64_t size);
flush_state flush_wait(handle file, int wait_ms, std::int64_t& flushed);
// After a chunk is written: asks the system to start writing it out, so
// that the flush at the end finds less to do. Nothing where it cannot.
void start_write_back(handle file, std::int64_t offset, std::size_t length);
// The largest file whose every byte may be written back (under a file-size
// limit, say), so that a larger one fails before its first write.
std::int64_t write_limit();
bool close(handle file);
// The name the search found still leads to the open file: no other program
// renamed another file over it while the run held it.
bool still_found(handle file, const search_record& found);

// The host's words for why the layer's latest failed call failed ("No
// space left on device"), as far as capacity allows; empty when it gave
// none. Read at once after the failure, before any other call.
void describe_failure(char* text, std::size_t capacity);
// Writes a whole line, its newline included, to standard error, without
// waiting on a reader that does not take it; or a progress line's blank,
// which lands after the frames written before it.
bool write_diagnostic(const char* line, std::size_t length);

// Writes a whole line, its newline included, to standard output at once,
// waiting while the output cannot take it; once an interruption request is
// held it waits no more and fails instead, so that a stalled reader cannot
// keep the run.
bool write_output(const char* line, std::size_t length);

// From here on, interruption requests (every request that would end the
// process, but those ignored at start-up) are held rather than acted on.
// Called once a run, before the key is read or the search made.
void hold_interrupts();
bool interrupt_requested();
// The end of the run: the requests held no more (a process that goes on
// after the run gets them as it did before it).
void release_interrupts();

// Ends the process with status. POSIX: a run that failed (status not 0)
// with an interruption request held ends by that signal instead, its
// default action put back, so that a shell loop stops; elsewhere status.
[[noreturn]] void exit_process(int status);

// The terminal: the key read without the command line, and the progress
// line on standard error's terminal. Nothing here touches standard output.

// Standard input is the terminal (the console) that the key is typed at.
bool input_is_terminal();

enum class line_read { read, none, interrupted };

// Writes prompt to the terminal itself, never to standard output, and reads
// one line there without echo, the terminal put back as it was on every
// way out. read_input_line reads the first line of standard input instead.
// The line's first capacity bytes go to line, without the line feed; length
// is the whole line's. none: no line at all (no terminal, or the input
// ended first); interrupted: an interruption request came while waiting
// for the line (interrupts are held by then). Every copy of the line but
// the caller's is wiped.
line_read read_hidden_line(const char* prompt, char* line, std::size_t capacity, std::size_t& length);
line_read read_input_line(char* line, std::size_t capacity, std::size_t& length);

// Standard error is a terminal that a progress line may be drawn on (on
// POSIX, one whose foreground the run is; on Windows, a console; on DOS,
// handle 2 is the console), whatever standard output is.
bool error_is_terminal();
// The width of that terminal in columns, 0 when unknown.
int error_columns();
// Milliseconds since a fixed point that never moves back.
std::int64_t monotonic_ms();
// Writes text to standard error's terminal only as far as it takes it at
// once: never waits (a terminal stopped by Ctrl-S, a slow link). False
// when not all of it went. The blank that clears a frame goes by
// write_diagnostic instead, which waits for the frames before it.
bool write_error_terminal(const char* text, std::size_t length);

}  // namespace xlat::platform
