// Runs the built xlat as a child process and collects what it printed.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace xlat::test {

struct outcome {
    int status = -1;  // exit status, or -1 when ended by a signal
    int signal = 0;   // the signal that ended it, 0 when it exited
    std::string out;
    std::string err;
};

struct run_options {
    std::filesystem::path cwd;    // empty: the test's own
    bool unprivileged = false;    // run as an ordinary user even when the test is root
    int stdout_fd = -1;           // standard output goes here instead of into outcome::out
    std::vector<int> closed;      // standard descriptors the program starts without
    std::optional<std::string> input;  // standard input's bytes; none: /dev/null
    // Called with the child's pid while it runs.
    std::function<void(int pid)> while_running;
};

// The program under test: XLAT_BINARY, or the one this build made. With
// XLAT_RUNNER set (wine, or an emulator and its options) the program runs
// through it.
std::filesystem::path xlat_binary();
// The newline the program ends its lines with.
std::string newline();
// XLAT_RUNNER split into words: wine for xlat.exe, or an emulator and its
// options for a cross build; none without it.
std::vector<std::string> runner_command();
// True when XLAT_RUNNER is set: the runner then holds its own copy of the
// command line, out of the program's reach.
bool runs_through_runner();
outcome run_xlat(const std::vector<std::string>& args, const run_options& options = {});

// Runs xlat with options.cwd and sends it signal as soon as file starts to
// change (xlat has it open then), recording its command line as seen then. A busy machine can miss the
// window while that file is rewritten: an attempt whose output is not
// expected is undone with undo(outcome) and tried again, five times at most.
outcome interrupt_while_open(const std::vector<std::string>& args, const run_options& options,
                             const std::filesystem::path& file, int signal, const std::string& expected,
                             const std::function<void(const outcome&)>& undo, std::string* command_line = nullptr);

// The first bytes of a file, as they are now: a run has it open once they
// change.
std::string head_of(const std::filesystem::path& file);

// Standard error after a failure: one line, "xlat: ", then what failed and
// what became of the file, holding part. After a run that failed nowhere:
// nothing.
::testing::AssertionResult one_diagnostic(const std::string& err, const std::string& part = "");
::testing::AssertionResult no_diagnostic(const std::string& err);
// A failure that stopped the run with files in flight: one line each, the
// first holding part.
::testing::AssertionResult diagnostics(const std::string& err, const std::string& part);

// The uid and gid that unprivileged runs use when the test is root.
inline constexpr unsigned unprivileged_id = 65534;
bool running_as_root();

}  // namespace xlat::test
