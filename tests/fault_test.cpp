// Failing and partial I/O injected into a real run, in-process: the table
// of faults every host plays and the other faults at the host interface
// through the injector, what only the POSIX system does through the
// layer's table of calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/platform.h"
#include "driver/posix/calls.h"
#include "driver/run.h"
#include "inject/injector.h"
#include "support/fake_calls.h"
#include "support/fault_table.h"
#include "support/keystream.h"
#include "support/workspace.h"

namespace fs = std::filesystem;

namespace xlat::test {
namespace {

using platform::calls;
using platform::system_calls;
using inject::call_kind;
using inject::effect_kind;

std::filesystem::path root;  // the workspace of the current test

const std::string key = "Faults7";
constexpr std::int64_t block = 16384;
constexpr std::int64_t chunk = platform::chunk_blocks * block;
// Two whole chunks and a short third.
constexpr std::int64_t a_size = 2 * chunk + 100;

class fault_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = dir.root();
        install_fake_calls(root);
        inject::disarm();
        original_a = noise_bytes(static_cast<std::size_t>(a_size), 1);
        original_b = noise_bytes(500, 2);
        write_file(dir / "a", original_a);
        write_file(dir / "b", original_b);
        translated_a = translate_run(key, {original_a})[0];
    }

    void TearDown() override
    {
        remove_fake_calls();
        inject::disarm();
    }

    int run_xlat(std::string spec)
    {
        std::string name = "xlat";
        std::string key_arg = key;
        char* argv[] = {name.data(), spec.data(), key_arg.data(), nullptr};
        return run(3, argv);
    }

    // The first translated bytes of a are translated, the rest untouched; b
    // is untouched unless the run may reach it.
    void expect_a_translated_up_to(std::int64_t translated_bytes, bool b_untouched = true)
    {
        const bytes now = read_file(dir / "a");
        ASSERT_EQ(now.size(), original_a.size());
        const auto translated = static_cast<std::size_t>(translated_bytes);
        for (std::size_t at = 0; at < now.size(); ++at) {
            const bytes& want = at < translated ? translated_a : original_a;
            if (now[at] != want[at]) {
                ADD_FAILURE() << "byte " << at << (at < translated ? " not translated" : " touched");
                break;
            }
        }
        if (b_untouched) {
            EXPECT_EQ(read_file(dir / "b"), original_b);
        }
    }

    workspace dir;
    bytes original_a, original_b, translated_a;
};

struct fault_case {
    const char* label;
    inject::fault injected;  // at the host interface
    call_plan plan;          // and in the system's calls
    const char* message;
    std::int64_t translated;  // bytes of a left translated, from its start
};

class injected_failure : public fault_test, public ::testing::WithParamInterface<fault_case> {};

void PrintTo(const fault_case& c, std::ostream* os) { *os << c.label; }

TEST_P(injected_failure, stops_the_run_with_the_file_as_it_was_or_translated_whole)
{
    plan = GetParam().plan;
    inject::arm(GetParam().injected);
    EXPECT_EQ(run_xlat((dir / "*").string()), 1);
    EXPECT_EQ(console, std::string(GetParam().message) + "\n");
    expect_a_translated_up_to(GetParam().translated);
}

// What the table of every host (tests/faults.txt) leaves out: short calls
// before the fault, a fault that names no file, a disk that keeps failing,
// and the listing's own failures.
INSTANTIATE_TEST_SUITE_P(io, injected_failure, ::testing::Values(
    fault_case{"read_fails_in_the_short_last_chunk_after_short_reads",
               {.call = call_kind::read, .byte = 2 * chunk + 50, .effect = effect_kind::fail, .file = "a"},
               {.read_limit = 5000}, "Unable to read file.", 0},
    fault_case{"write_finds_the_disk_full_after_short_writes",
               {.call = call_kind::write, .byte = chunk + 3000, .effect = effect_kind::full, .file = "a"},
               {.write_limit = 777}, "Unable to write file.", 0},
    fault_case{"write_torn_after_short_writes",
               {.call = call_kind::write, .byte = chunk, .effect = effect_kind::torn, .file = "a"},
               {.write_limit = 777}, "Unable to write file.", 0},
    // A fault that names no file falls on the first that reaches its byte.
    fault_case{"a_fault_of_any_file_falls_on_the_first",
               {.call = call_kind::write, .byte = 100, .effect = effect_kind::fail}, {}, "Unable to write file.", 0},
    // The message stays the failure's own; the file holds what was stored.
    fault_case{"the_disk_keeps_failing_while_the_file_is_put_back", {},
               {.writes_fail_from = chunk + 5000}, "Unable to write file.", chunk + 5000},
    fault_case{"out_of_memory_while_listing", {}, {.throw_on_look = 2}, "File not found.", 0},
    // The folder listed only in part would leave matches out in silence.
    fault_case{"reading_the_folder_fails_part_way", {}, {.readdir_error = EIO}, "File not found.", 0}),
    [](const auto& info) { return std::string(info.param.label); });

// The table every host plays, here through the injector over the POSIX
// layer. Read
// before any test runs: a table that cannot be read fails the test below.
std::string table_error;

std::vector<table_case> table_cases()
{
    try {
        return load_fault_table(XLAT_FAULTS, chunk);
    } catch (const std::exception& error) {
        table_error = error.what();
        return {};
    }
}

TEST(fault_table_file, is_read_whole)
{
    EXPECT_EQ(table_error, "");
    EXPECT_GE(load_fault_table(XLAT_FAULTS, chunk).size(), 20u);
}

class fault_table : public fault_test, public ::testing::WithParamInterface<table_case> {};

}  // namespace

// Beside table_case, where GoogleTest looks for it.
void PrintTo(const table_case& c, std::ostream* os) { *os << "faults.txt:" << c.line << " " << c.xlatfi(); }

namespace {

TEST_P(fault_table, ends_as_the_table_says)
{
    const table_case& c = GetParam();
    fs::create_directory(dir / "t");
    std::vector<bytes> originals;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
        originals.push_back(noise_bytes(static_cast<std::size_t>(c.files[i].size), static_cast<std::uint32_t>(i + 1)));
        write_file(dir / "t" / c.files[i].name, originals.back());
    }
    const auto translated = translate_run(key, originals);
    inject::arm(c.injected());
    EXPECT_EQ(run_xlat((dir / "t" / "*").string()), c.status);
    std::string expected;
    for (const std::string& line : c.reports())
        expected += line + "\n";
    if (!c.message.empty())
        expected += c.message + "\n";
    EXPECT_EQ(console, expected);
    for (std::size_t i = 0; i < c.files.size(); ++i) {
        const bool want = c.translates(c.files[i].name);
        EXPECT_TRUE(read_file(dir / "t" / c.files[i].name) == (want ? translated[i] : originals[i]))
            << c.files[i].name << (want ? " not translated" : " not untouched");
    }
}

INSTANTIATE_TEST_SUITE_P(faults_txt, fault_table, ::testing::ValuesIn(table_cases()),
                         [](const auto& info) {
                             std::string name = "line_" + std::to_string(info.param.line) + "_";
                             for (const char ch : info.param.xlatfi())
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// Every signal that would end the process and that can be caught.
std::vector<int> terminating_signals()
{
    std::vector<int> signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                                SIGVTALRM, SIGPROF, SIGXCPU, SIGIO, SIGPWR, SIGSTKFLT};
    // From 32 the C library keeps the first for itself (32 and 33 with
    // glibc), which no program can catch through sigaction.
    for (int signal = 32; signal <= SIGRTMAX; ++signal)
        signals.push_back(signal);
    return signals;
}

volatile std::sig_atomic_t probe_caught = 0;

// Whether the signal, raised in a child at its default action, ends it.
// The kernel's own call sets that action: sigaction refuses these signals,
// and an earlier run may have held them. All zero is SIG_DFL in any layout.
bool ends_a_process(int signal)
{
    const pid_t child = fork();
    if (child == 0) {
        static const unsigned long default_action[8] = {};
        syscall(SYS_rt_sigaction, signal, default_action, nullptr, 8);
        kill(getpid(), signal);
        _exit(0);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

// An emulator may keep some real-time signals for itself: a signal that
// cannot reach this process cannot interrupt xlat either.
bool can_be_delivered(int signal)
{
    if (signal < SIGRTMIN)
        return ends_a_process(signal);
    struct sigaction probe {}, previous {};
    probe.sa_handler = [](int) { probe_caught = 1; };
    sigemptyset(&probe.sa_mask);
    if (sigaction(signal, &probe, &previous) != 0)
        return false;
    probe_caught = 0;
    raise(signal);
    sigaction(signal, &previous, nullptr);
    return probe_caught != 0;
}

TEST_F(fault_test, a_signal_mid_file_finishes_the_file_then_stops_the_run)
{
    for (int signal : terminating_signals()) {
        SCOPED_TRACE(strsignal(signal));
        if (!can_be_delivered(signal))
            continue;
        write_file(dir / "a", original_a);
        console.clear();
        forget_open_file();
        plan.raise_at = chunk;
        plan.signal = signal;
        EXPECT_EQ(run_xlat((dir / "*").string()), 1);
        EXPECT_EQ(console, "Translation completed (a).\nTranslation interrupted.\n");
        expect_a_translated_up_to(a_size);
    }
}

TEST_F(fault_test, a_signal_ignored_at_start_stays_ignored)
{
    for (int signal : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        write_file(dir / "a", original_a);
        write_file(dir / "b", original_b);
        console.clear();
        forget_open_file();
        plan.raise_at = chunk;
        plan.signal = signal;
        std::signal(signal, SIG_IGN);
        EXPECT_EQ(run_xlat((dir / "*").string()), 0);
        std::signal(signal, SIG_DFL);
        EXPECT_EQ(console, "Translation completed (a).\nTranslation completed (b).\n");
    }
}

// Job control (Ctrl-Z, then fg): the run stops mid-file and goes on where it
// was, every file translated once.
TEST_F(fault_test, a_run_stopped_and_continued_mid_file_translates_every_file_once)
{
    const pid_t child = fork();
    if (child == 0) {
        // A group of its own under a parent outside it: the kernel drops a
        // stop signal sent to an orphaned group.
        setpgid(0, 0);
        plan.raise_at = chunk;
        plan.signal = SIGTSTP;
        const int status = run_xlat((dir / "*").string());
        _exit(status == 0 && console == "Translation completed (a).\nTranslation completed (b).\n" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    const bool stopped = WIFSTOPPED(status) && WSTOPSIG(status) == SIGTSTP;
    EXPECT_TRUE(stopped) << status;
    if (stopped) {
        kill(child, SIGCONT);
        ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto expected = translate_run(key, {original_a, original_b});
    EXPECT_EQ(read_file(dir / "a"), expected[0]);
    EXPECT_EQ(read_file(dir / "b"), expected[1]);
}

// The longest prefix that leaves room for the longest name, and that name
// after it: a SPEC of the longest path. Either a byte longer is refused.
TEST_F(fault_test, a_spec_and_its_prefix_exactly_at_the_limits_are_taken)
{
    const std::size_t prefix_limit = platform::path_capacity - platform::name_capacity;
    std::string prefix = root.string() + "/";
    while (prefix.size() < prefix_limit) {
        const std::size_t room = prefix_limit - prefix.size();
        std::size_t part = std::min<std::size_t>(200, room - 1);
        if (room - part - 1 == 1)
            --part;  // a last folder of one letter and its slash, not of none
        prefix += std::string(part, 'd') + "/";
    }
    ASSERT_EQ(prefix.size(), prefix_limit);
    const std::string name(platform::name_capacity - 1, 'n');
    ASSERT_EQ(prefix.size() + name.size(), platform::path_capacity - 1);
    fs::create_directories(prefix);
    write_file(prefix + name, original_b);
    EXPECT_EQ(run_xlat(prefix + name), 0);
    EXPECT_EQ(console, "Translation completed (" + name + ").\n");
    EXPECT_EQ(read_file(prefix + name), translate_run(key, {original_b})[0]);

    const std::string longer_prefix = prefix.substr(0, prefix.size() - 1) + "e/";
    fs::create_directories(longer_prefix);
    write_file(longer_prefix + "x", original_b);
    for (const std::string& spec : {prefix + name + "n", longer_prefix + "x"}) {
        console.clear();
        EXPECT_EQ(run_xlat(spec), 1);
        EXPECT_EQ(console, "Invalid directive.\n");
    }
    EXPECT_EQ(read_file(longer_prefix + "x"), original_b);
}

TEST_F(fault_test, short_reads_and_writes_still_make_whole_blocks)
{
    plan.read_limit = 1000;
    plan.write_limit = 777;
    EXPECT_EQ(run_xlat((dir / "a").string()), 0);
    EXPECT_EQ(console, "Translation completed (a).\n");
    expect_a_translated_up_to(a_size);
}

struct swap_case {
    const char* label;
    void (*swap)(const char* path);
};

class swapped_before_open : public fault_test, public ::testing::WithParamInterface<swap_case> {};

void PrintTo(const swap_case& c, std::ostream* os) { *os << c.label; }

TEST_P(swapped_before_open, is_refused_and_nothing_is_written)
{
    plan.before_open = GetParam().swap;
    EXPECT_EQ(run_xlat((dir / "a").string()), 1);
    EXPECT_EQ(console, "Unable to open file.\n");
    EXPECT_EQ(read_file(dir / "b"), original_b);
    if (fs::is_regular_file(fs::symlink_status(dir / "a"))) {
        EXPECT_EQ(read_file(dir / "a"), original_a);
    }
}

INSTANTIATE_TEST_SUITE_P(between_search_and_open, swapped_before_open, ::testing::Values(
    swap_case{"file_vanishes", [](const char* path) { unlink(path); }},
    swap_case{"file_becomes_a_symbolic_link",
              [](const char* path) {
                  unlink(path);
                  EXPECT_EQ(symlink("b", path), 0);
              }},
    swap_case{"file_becomes_a_fifo",
              [](const char* path) {
                  unlink(path);
                  mkfifo(path, 0644);
              }},
    swap_case{"file_becomes_a_directory",
              [](const char* path) {
                  unlink(path);
                  mkdir(path, 0755);
              }},
    // Same name, type and content: only the identity tells it from the file found.
    swap_case{"file_replaced_by_a_copy",
              [](const char* path) {
                  const std::string copy = std::string(path) + ".copy";
                  fs::copy_file(path, copy);
                  rename(copy.c_str(), path);
              }}),
    [](const auto& info) { return std::string(info.param.label); });

#if XLAT_POSIX_STATX
// What ext4 does to a file deleted and written anew under its name: the new
// file gets the freed inode number. The old file is kept under another name,
// so the system cannot really hand its number out; the calls report it.
void replace_reusing_the_inode_number(const char* path)
{
    struct stat old;
    ASSERT_EQ(stat(path, &old), 0);
    const std::string kept = std::string(path) + ".old";
    ASSERT_EQ(rename(path, kept.c_str()), 0);
    write_file(path, {'I', 'M', 'P', 'O', 'S', 'T', 'O', 'R'});
    reused_inode = old.st_ino;
}

TEST_F(fault_test, a_new_file_under_the_inode_number_of_the_one_found_is_refused)
{
    struct statx sx;
    if (statx(AT_FDCWD, root.c_str(), 0, STATX_INO, &sx) != 0)
        GTEST_SKIP() << "the system refuses statx";
    plan.before_open = replace_reusing_the_inode_number;
    EXPECT_EQ(run_xlat((dir / "*").string()), 1);
    EXPECT_EQ(console, "Unable to open file.\n");
    EXPECT_EQ(read_file(dir / "a"), (bytes{'I', 'M', 'P', 'O', 'S', 'T', 'O', 'R'}));
    EXPECT_EQ(read_file(dir / "a.old"), original_a);
    EXPECT_EQ(read_file(dir / "b"), original_b);
}

// Opened for writing, a file of an overlay's lower layer is copied up, with
// a new birth time but the device and inode number it was found under; a
// file opened for reading is not.
TEST_F(fault_test, a_file_an_overlay_copies_up_at_the_open_is_the_file_found)
{
    plan.copied_up = true;
    EXPECT_EQ(run_xlat((dir / "*").string()), 0);
    EXPECT_EQ(console, "Translation completed (a).\nTranslation completed (b).\n");
    expect_a_translated_up_to(a_size, false);
}
#endif

TEST_F(fault_test, a_file_changed_in_place_between_search_and_open_is_translated_as_it_is_then)
{
    plan.before_open = [](const char* path) {
        const int fd = open(path, O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "changed", 7, 100), 7);
        close(fd);
    };
    bytes changed = original_a;
    std::memcpy(changed.data() + 100, "changed", 7);
    EXPECT_EQ(run_xlat((dir / "a").string()), 0);
    EXPECT_EQ(console, "Translation completed (a).\n");
    EXPECT_EQ(read_file(dir / "a"), translate_run(key, {changed})[0]);
}

struct size_change_case {
    const char* label;
    void (*before_read)(int fd, std::int64_t offset);
    std::int64_t size_after;  // the file's size once the run is over
    void (*after_read)(int fd, std::int64_t offset) = nullptr;
};

class size_changed_during_run : public fault_test, public ::testing::WithParamInterface<size_change_case> {};

void PrintTo(const size_change_case& c, std::ostream* os) { *os << c.label; }

// Another program's change is its own: the file is not put back.
TEST_P(size_changed_during_run, stops_the_run_without_a_report_or_growing_the_file)
{
    plan.before_read = GetParam().before_read;
    plan.after_read = GetParam().after_read;
    EXPECT_EQ(run_xlat((dir / "*").string()), 1);
    EXPECT_EQ(console, "Unable to read file.\n");
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(dir / "a")), GetParam().size_after);
    EXPECT_EQ(read_file(dir / "b"), original_b);
}

INSTANTIATE_TEST_SUITE_P(by_another_process, size_changed_during_run, ::testing::Values(
    size_change_case{"truncated_to_nothing",
                     [](int fd, std::int64_t offset) { if (offset == chunk) {
ASSERT_EQ(ftruncate(fd, 0), 0);
} }, 0},
    size_change_case{"truncated_inside_the_second_chunk",
                     [](int fd, std::int64_t offset) { if (offset == chunk) {
ASSERT_EQ(ftruncate(fd, chunk + 20000), 0);
} }, chunk + 20000},
    // The chunk in hand is not written back past the new end.
    size_change_case{"truncated_between_reading_and_writing_a_chunk", nullptr, 0,
                     [](int fd, std::int64_t offset) { if (offset == chunk) {
ASSERT_EQ(ftruncate(fd, 0), 0);
} }},
    size_change_case{"grown_by_appending",
                     [](int fd, std::int64_t offset) {
                         if (offset == chunk) {
ASSERT_EQ(pwrite(fd, "more", 4, a_size), 4);
}
                     },
                     a_size + 4},
    size_change_case{"grown_in_the_last_chunk",
                     [](int fd, std::int64_t offset) {
                         if (offset == 2 * chunk) {
ASSERT_EQ(ftruncate(fd, a_size + block), 0);
}
                     },
                     a_size + block}),
    [](const auto& info) { return std::string(info.param.label); });

// A hole needs new disk space once written: a full disk is found before the
// first byte changes. A file without holes is not asked about.
TEST_F(fault_test, a_sparse_file_whose_holes_cannot_be_allocated_is_left_untouched)
{
    if (calls.fallocate == nullptr)
        GTEST_SKIP() << "the host has no call that allocates without writing";
    EXPECT_EQ(run_xlat((dir / "*").string()), 0);
    EXPECT_EQ(counts.allocations, 0);

    write_file(dir / "a", original_a);
    fs::resize_file(dir / "a", 4 * chunk);  // a hole after the data
    const bytes sparse = read_file(dir / "a");
    console.clear();
    counts.writes = 0;
    plan.allocate_error = ENOSPC;
    EXPECT_EQ(run_xlat((dir / "a").string()), 1);
    EXPECT_EQ(console, "Unable to write file.\n");
    EXPECT_EQ(counts.allocations, 1);
    EXPECT_EQ(counts.writes, 0);
    EXPECT_EQ(read_file(dir / "a"), sparse);
}

// Without statx the listing and the open look with fstatat and fstat, and
// tell files apart by device and inode number alone.
TEST_F(fault_test, a_host_without_statx_still_translates_every_file)
{
    plan.no_statx = true;
    EXPECT_EQ(run_xlat((dir / "*").string()), 0);
    EXPECT_EQ(console, "Translation completed (a).\nTranslation completed (b).\n");
    const auto expected = translate_run(key, {original_a, original_b});
    EXPECT_EQ(read_file(dir / "a"), expected[0]);
    EXPECT_EQ(read_file(dir / "b"), expected[1]);
}

// A closed standard input is opened onto the null device, so that no file
// the run opens takes its descriptor; where that fails, the process ends
// before it touches anything.
TEST(start, ends_the_process_when_a_closed_standard_descriptor_cannot_be_filled)
{
    const pid_t child = fork();
    if (child == 0) {
        close(STDIN_FILENO);
        calls = system_calls;
        calls.open = [](const char*, int) {
            errno = EMFILE;
            return -1;
        };
        int argc = 1;
        char name[] = "xlat";
        char* argv[] = {name, nullptr};
        platform::start(argc, argv);
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

TEST_F(fault_test, a_file_that_shows_no_size_is_not_read)
{
    // As /proc/sys/kernel/hostname, which would read back its own writes.
    plan.size_reads_zero = true;
    EXPECT_EQ(run_xlat((dir / "a").string()), 0);
    EXPECT_EQ(console, "Translation completed (a).\n");
    EXPECT_EQ(counts.reads, 0);
    expect_a_translated_up_to(0);
}

struct flush_case {
    const char* label;
    int error;
    int status;
    const char* console;
};

class flush_fails : public fault_test, public ::testing::WithParamInterface<flush_case> {};

void PrintTo(const flush_case& c, std::ostream* os) { *os << c.label; }

// A failed flush is not put back: the system may have dropped what it could
// not write. The run stops at the file, reported as it ends: translated, or
// "Unable to close file." for bytes that may not be on the disk.
TEST_P(flush_fails, with_the_file_left_translated)
{
    plan.sync_error = GetParam().error;
    EXPECT_EQ(run_xlat((dir / "*").string()), GetParam().status);
    EXPECT_EQ(console, GetParam().console);
    const auto expected = translate_run(key, {original_a, original_b});
    EXPECT_EQ(read_file(dir / "a"), expected[0]);
    EXPECT_EQ(read_file(dir / "b"), GetParam().status == 0 ? expected[1] : original_b);
}

INSTANTIATE_TEST_SUITE_P(io, flush_fails, ::testing::Values(
    // fdatasync's answer for a file in /proc: it holds nothing back.
    flush_case{"a_file_the_system_cannot_flush_is_translated_and_reported", EINVAL, 0,
               "Translation completed (a).\nTranslation completed (b).\n"},
    flush_case{"the_disk_is_full", ENOSPC, 1, "Unable to close file.\n"},
    // ext4 turned read-only after an error, the bytes never written out.
    flush_case{"the_file_system_went_read_only", EROFS, 1, "Unable to close file.\n"},
    flush_case{"an_input_output_error", EIO, 1, "Unable to close file.\n"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(fault_test, a_file_held_by_another_run_is_refused_untouched)
{
    const int other = open((dir / "a").c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(run_xlat((dir / "*").string()), 1);
    close(other);
    EXPECT_EQ(console, "Unable to open file.\n");
    expect_a_translated_up_to(0);
}

TEST_F(fault_test, a_file_granting_write_to_nobody_is_refused_whoever_runs)
{
    for (const fs::perms mode : {fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                                 fs::perms::owner_read, fs::perms::none}) {
        SCOPED_TRACE(static_cast<int>(mode));
        console.clear();
        fs::permissions(dir / "a", mode);
        EXPECT_EQ(run_xlat((dir / "*").string()), 1);
        EXPECT_EQ(console, "Unable to open file.\n");
        fs::permissions(dir / "a", fs::perms::owner_read | fs::perms::owner_write);
        expect_a_translated_up_to(0);
    }
}

TEST_F(fault_test, a_file_size_limit_fails_the_write_instead_of_ending_the_process)
{
    rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit one_block = before;
    one_block.rlim_cur = 16384;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &one_block), 0);
    const int status = run_xlat((dir / "*").string());
    setrlimit(RLIMIT_FSIZE, &before);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(console, "Unable to write file.\n");
    // Refused before its first write, not cut after the first block.
    expect_a_translated_up_to(0);
}

// However the path to it changes under the run, files are opened in the
// folder that was listed.
TEST_F(fault_test, a_folder_swapped_during_the_run_is_not_followed)
{
    struct swap_case {
        const char* prefix;
        void (*swap)(const char*);
        const char* listed;  // where the listed folder is after the swap
        const char* other;   // a folder no search listed
    };
    const swap_case cases[] = {
        {"A",
         [](const char*) {
             fs::rename(root / "A", root / "A.old");
             fs::rename(root / "B", root / "A");
         },
         "A.old", "A"},
        {"L",
         [](const char*) {
             fs::remove(root / "L");
             fs::create_directory_symlink("B", root / "L");
         },
         "A", "B"},
    };
    for (const swap_case& c : cases) {
        SCOPED_TRACE(c.prefix);
        for (const char* name : {"A", "A.old", "B", "L"})
            fs::remove_all(dir / name);
        fs::create_directories(dir / "A");
        fs::create_directories(dir / "B");
        write_file(dir / "A" / "x", original_b);
        write_file(dir / "B" / "x", original_b);
        fs::create_directory_symlink("A", dir / "L");
        plan.before_open = c.swap;
        console.clear();
        EXPECT_EQ(run_xlat((dir / c.prefix / "*").string()), 0);
        EXPECT_EQ(console, "Translation completed (x).\n");
        EXPECT_EQ(read_file(dir / c.listed / "x"), translate_run(key, {original_b})[0]) << "the file the search found";
        EXPECT_EQ(read_file(dir / c.other / "x"), original_b) << "a file no search found";
    }
}

TEST_F(fault_test, the_file_standard_output_writes_to_is_passed_over)
{
    plan.output_file = "a";
    EXPECT_EQ(run_xlat((dir / "*").string()), 0);
    EXPECT_EQ(console, "Translation completed (b).\n");
    expect_a_translated_up_to(0, false);
    // As if a did not match: b takes the first file's keystream.
    EXPECT_EQ(read_file(dir / "b"), translate_run(key, {original_b})[0]);

    console.clear();
    EXPECT_EQ(run_xlat((dir / "a").string()), 1);
    EXPECT_EQ(console, "File not found.\n");
}

TEST_F(fault_test, a_file_under_two_names_is_translated_once_under_the_first)
{
    fs::create_hard_link(dir / "a", dir / "c");  // after a in byte order
    fs::create_hard_link(dir / "b", dir / "0");  // before b
    EXPECT_EQ(run_xlat((dir / "*").string()), 0);
    EXPECT_EQ(console, "Translation completed (0).\nTranslation completed (a).\n");
    const auto expected = translate_run(key, {original_b, original_a});
    EXPECT_EQ(read_file(dir / "b"), expected[0]);
    EXPECT_EQ(read_file(dir / "a"), expected[1]);

    EXPECT_EQ(run_xlat((dir / "*").string()), 0);
    EXPECT_EQ(read_file(dir / "a"), original_a);
    EXPECT_EQ(read_file(dir / "b"), original_b);
}

struct output_case {
    const char* label;
    call_plan plan;
    int status;
    std::string console;
    bool b_untouched;  // a is translated whole in each case
};

class standard_output : public fault_test, public ::testing::WithParamInterface<output_case> {};

void PrintTo(const output_case& c, std::ostream* os) { *os << c.label; }

TEST_P(standard_output, is_waited_on_until_an_interrupt_is_held)
{
    plan = GetParam().plan;
    EXPECT_EQ(run_xlat((dir / "*").string()), GetParam().status);
    EXPECT_EQ(console, GetParam().console);
    expect_a_translated_up_to(a_size, GetParam().b_untouched);
}

INSTANTIATE_TEST_SUITE_P(reports, standard_output, ::testing::Values(
    output_case{"non_blocking_and_full_for_a_while", {.output_eagain = 3}, 0,
                "Translation completed (a).\nTranslation completed (b).\n", false},
    // With no file open the interrupt ends the run at once: b is never opened.
    output_case{"stalled_then_interrupted", {.signal = SIGTERM, .output = output_state::stalled}, 1, "", true},
    output_case{"stalled_with_an_interrupt_already_held",
                {.raise_at = chunk, .signal = SIGINT, .output = output_state::stalled}, 1, "", true},
    // Signal 33 is one that the C library keeps, and takes out of the masks.
    output_case{"stalled_and_interrupted_just_before_the_wait",
                {.signal = SIGTERM, .output = output_state::stalled, .signal_before_wait = true}, 1, "", true},
    output_case{"stalled_and_interrupted_by_33_just_before_the_wait",
                {.signal = 33, .output = output_state::stalled, .signal_before_wait = true}, 1, "", true}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace xlat::test
