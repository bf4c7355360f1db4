// The POSIX layer's table of calls as the in-process tests replace it: one
// harness for fault_test.cpp and listing_test.cpp. Standard output is kept
// in console; what the system does that the table of faults does not say
// (a look that fails, a kernel without statx, short calls, a stalled
// reader, another program's changes) is set in the plan. Faults at the host
// interface go through the injector instead (inject/injector.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace xlat::test {

// What standard output does in a run.
enum class output_state {
    ready,
    stalled,  // never takes a byte: a reader that has stopped reading
};

constexpr std::int64_t nowhere = -1;

struct call_plan {
    // The listing's looks at names.
    const char* failing_look = nullptr;  // the name whose look fails
    int look_error = 0;        // with this
    int throw_on_look = 0;     // the nth look at a listed name runs out of memory
    bool no_statx = false;     // the kernel, or a sandbox, refuses statx
    bool one_number = false;   // every file under inode number 42, no birth time
    nlink_t links = 0;         // every file's link count shows this (0: its own)
    int readdir_error = 0;     // reading the folder fails after its first entry (0: it does not)
    // The matches.
    void (*before_open)(const char* path) = nullptr;  // between the search and the open
    bool copied_up = false;        // an overlay copies the file up when it is opened for writing
    bool size_reads_zero = false;  // the file's size shows 0, as some system files do
    std::size_t read_limit = 0;    // reads and writes return at most this (0: no limit)
    std::size_t write_limit = 0;
    // Writes fail with ENOSPC from this byte on, every one after it too, so
    // that the file cannot be put back.
    std::int64_t writes_fail_from = nowhere;
    int sync_error = 0;      // the flush fails with this (0: it succeeds)
    int allocate_error = 0;  // allocating the holes fails with this (0: it succeeds)
    // Around each read of the file, with its offset.
    void (*before_read)(int fd, std::int64_t offset) = nullptr;
    void (*after_read)(int fd, std::int64_t offset) = nullptr;
    // The read that would reach this byte sends signal first.
    std::int64_t raise_at = nowhere;
    int signal = 0;
    // Standard output.
    const char* output_file = nullptr;  // it is this file of the workspace
    int output_eagain = 0;  // its first writes fail with EAGAIN
    output_state output = output_state::ready;
    bool signal_before_wait = false;  // signal comes just before a wait on it
};

// Reset with every test by install_fake_calls.
extern call_plan plan;
extern std::string console;
extern ino_t reused_inode;  // the file opened shows this inode number (0: its own)

// What the calls saw of the match in hand.
struct call_counts {
    int reads = 0;
    int writes = 0;
    int allocations = 0;
};
extern call_counts counts;

// The fakes in place of the system's calls, plan and console cleared; root
// is the test's workspace, where output_file lies. remove_fake_calls puts
// the system's back.
void install_fake_calls(const std::filesystem::path& root);
void remove_fake_calls();
// Forgets the file in hand, as at the start of a run.
void forget_open_file();

}  // namespace xlat::test
