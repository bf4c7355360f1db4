// Failing and partial I/O injected into a real run, in-process, through the
// POSIX layer's table of system calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/platform.h"
#include "driver/posix/calls.h"
#include "driver/run.h"
#include "support/fault_table.h"
#include "support/keystream.h"
#include "support/workspace.h"

namespace fs = std::filesystem;

namespace xlat::test {
namespace {

using platform::calls;
using platform::system_calls;

// What standard output does in a run.
enum class output_state {
    ready,
    stalled,  // never takes a byte: a reader that has stopped reading
};

// What the injected calls do; reset for every test. Faults are placed by
// the byte of the file they fall on, whatever the run's chunk size.
constexpr std::int64_t nowhere = -1;
struct fault_plan {
    std::int64_t fail_read_at = nowhere;   // a read that would reach this byte fails
    std::int64_t fail_write_at = nowhere;  // a write stores the bytes before this one, then fails
    int write_error = ENOSPC;
    bool writes_keep_failing = false;  // also every later write, so the file cannot be put back
    int sync_error = 0;  // the flush fails with this (0: it succeeds)
    int allocate_error = 0;  // allocating the holes fails with this (0: it succeeds)
    bool fail_close = false;
    std::size_t read_limit = 0;  // reads and writes return at most this (0: no limit)
    std::size_t write_limit = 0;
    void (*before_open)(const char* path) = nullptr;
    std::int64_t raise_at = nowhere;  // the read that would reach this byte raises the signal first
    int signal = 0;
    // Around each read of the file, with its offset.
    void (*before_read)(int fd, std::int64_t offset) = nullptr;
    void (*after_read)(int fd, std::int64_t offset) = nullptr;
    bool size_reads_zero = false;  // the file's size shows 0, as some system files do
    bool copied_up = false;        // an overlay copies the file up when it is opened for writing
    const char* output_file = nullptr;  // standard output is this file of the workspace
    int output_eagain = 0;  // the first writes to standard output fail with EAGAIN
    output_state output = output_state::ready;
    bool signal_before_wait = false;  // the signal comes just before a wait on standard output
    int throw_on_stat = 0;  // the nth look at a listed name runs out of memory
    int opendir_error = 0;  // the folder cannot be opened (0: it can)
    int readdir_error = 0;  // reading the folder fails after its first entry (0: it does not)
    bool no_statx = false;  // the kernel, or a sandbox, refuses statx
    // The faults above on the file of this name only (nullptr: every file).
    const char* fault_file = nullptr;
    bool open_fails = false;  // opening the file fails
    bool write_fails_outright = false;  // the write reaching fail_write_at stores nothing
    std::int64_t cut_read_at = nowhere;   // the read that would reach this byte stops before it, once
    std::int64_t cut_write_at = nowhere;  // likewise the write
};

fault_plan plan;
std::string console;
std::filesystem::path root;  // the workspace of the current test
int file_fd = -1;
int copied_fd = -1;  // the file as an overlay copied it up
int reads = 0;
int writes = 0;
int allocations = 0;
bool read_first = false;  // the last open of a match was for reading
bool on_fault_file = true;  // the file open is the one plan.fault_file names
bool write_failed = false;
int stats = 0;
int waits = 0;
ino_t reused_inode = 0;  // the file opened shows this inode number (0: its own)

std::string path_of(int directory, const char* name)
{
    return fs::read_symlink("/proc/self/fd/" + std::to_string(directory)).string() + "/" + name;
}

int fake_openat(int directory, const char* name, int flags)
{
    // Between the search and the first open of the match: the open for
    // writing, or the one for reading that comes first on an overlay.
    const bool for_writing = (flags & O_ACCMODE) != O_RDONLY;
    if (plan.before_open != nullptr && !(for_writing && read_first))
        plan.before_open(path_of(directory, name).c_str());
    read_first = !for_writing;
    on_fault_file = plan.fault_file == nullptr || std::strcmp(name, plan.fault_file) == 0;
    if (plan.open_fails && on_fault_file) {
        errno = EACCES;
        return -1;
    }
    file_fd = system_calls.openat(directory, name, flags);
    if (plan.copied_up && for_writing)
        copied_fd = file_fd;
    return file_fd;
}

int fake_fstatat(int directory, const char* name, struct stat* st, int flags)
{
    if (++stats == plan.throw_on_stat)
        throw std::bad_alloc();
    return system_calls.fstatat(directory, name, st, flags);
}

int fake_fstat(int fd, struct stat* st)
{
    if (fd == STDOUT_FILENO && plan.output_file != nullptr)
        return stat((root / plan.output_file).c_str(), st);
    const int result = system_calls.fstat(fd, st);
    if (fd == file_fd && plan.size_reads_zero)
        st->st_size = 0;
    if (fd == file_fd && reused_inode != 0)
        st->st_ino = reused_inode;
    return result;
}

#if XLAT_POSIX_STATX
int fake_statx(int directory, const char* name, int flags, unsigned int mask, struct statx* st)
{
    const bool listed_name = (flags & AT_EMPTY_PATH) == 0;
    if (plan.no_statx) {
        errno = ENOSYS;
        return -1;
    }
    if (listed_name && ++stats == plan.throw_on_stat)
        throw std::bad_alloc();
    const int result = system_calls.statx(directory, name, flags, mask, st);
    if (result != 0)
        return result;
    // Where the file system keeps no birth time, a stand-in that no two
    // files share at once: the real inode number.
    if ((st->stx_mask & STATX_BTIME) == 0) {
        st->stx_mask |= STATX_BTIME;
        st->stx_btime = {static_cast<decltype(st->stx_btime.tv_sec)>(st->stx_ino), 0, 0};
    }
    if (!listed_name && directory == file_fd && reused_inode != 0)
        st->stx_ino = reused_inode;
    if (!listed_name && directory == file_fd && plan.size_reads_zero)
        st->stx_size = 0;
    if (!listed_name && directory == copied_fd && copied_fd >= 0)
        ++st->stx_btime.tv_sec;
    return 0;
}
#endif

bool reaches(std::int64_t byte, std::size_t count, off_t offset)
{
    return byte != nowhere && offset <= byte && byte < offset + static_cast<off_t>(count);
}

DIR* fake_opendir(const char* path)
{
    if (plan.opendir_error != 0) {
        errno = plan.opendir_error;
        return nullptr;
    }
    return system_calls.opendir(path);
}

struct dirent* fake_readdir(DIR* folder)
{
    static int entries = 0;
    if (plan.readdir_error != 0 && ++entries > 1) {
        entries = 0;
        errno = plan.readdir_error;
        return nullptr;
    }
    return system_calls.readdir(folder);
}

#if defined(__linux__)
// The folder is on an overlay where the plan copies files up.
int fake_fstatfs(int fd, struct statfs* st)
{
    const int result = system_calls.fstatfs(fd, st);
    if (result == 0 && plan.copied_up)
        st->f_type = 0x794c7630;
    return result;
}
#endif

ssize_t fake_pread(int fd, void* buffer, size_t count, off_t offset)
{
    if (fd == file_fd) {
        if (plan.before_read != nullptr)
            plan.before_read(fd, offset);
        // kill, since raise refuses the signals that the C library keeps.
        if (plan.signal != 0 && reaches(plan.raise_at, count, offset))
            kill(getpid(), plan.signal);
        ++reads;
        if (on_fault_file && reaches(plan.fail_read_at, count, offset)) {
            errno = EIO;
            return -1;
        }
        if (on_fault_file && reaches(plan.cut_read_at, count, offset) && plan.cut_read_at > offset) {
            count = static_cast<size_t>(plan.cut_read_at - offset);
            plan.cut_read_at = nowhere;
        }
        if (plan.read_limit != 0)
            count = std::min(count, plan.read_limit);
        const ssize_t got = system_calls.pread(fd, buffer, count, offset);
        if (plan.after_read != nullptr)
            plan.after_read(fd, offset);
        return got;
    }
    return system_calls.pread(fd, buffer, count, offset);
}

ssize_t fake_pwrite(int fd, const void* buffer, size_t count, off_t offset)
{
    if (fd == file_fd) {
        ++writes;
        if (write_failed && plan.writes_keep_failing) {
            errno = plan.write_error;
            return -1;
        }
        if (on_fault_file && reaches(plan.cut_write_at, count, offset) && plan.cut_write_at > offset) {
            count = static_cast<size_t>(plan.cut_write_at - offset);
            plan.cut_write_at = nowhere;
        }
        if (on_fault_file && reaches(plan.fail_write_at, count, offset)) {
            if (offset == plan.fail_write_at || plan.write_fails_outright) {
                write_failed = true;
                plan.fail_write_at = nowhere;
                errno = plan.write_error;
                return -1;
            }
            count = static_cast<size_t>(plan.fail_write_at - offset);
        }
        if (plan.write_limit != 0)
            count = std::min(count, plan.write_limit);
    }
    return system_calls.pwrite(fd, buffer, count, offset);
}

int fake_fallocate(int fd, int mode, off_t offset, off_t length)
{
    if (fd == file_fd) {
        ++allocations;
        if (plan.allocate_error != 0) {
            errno = plan.allocate_error;
            return -1;
        }
    }
    return system_calls.fallocate(fd, mode, offset, length);
}

int fake_fdatasync(int fd)
{
    if (fd == file_fd && on_fault_file && plan.sync_error != 0) {
        errno = plan.sync_error;
        return -1;
    }
    return system_calls.fdatasync(fd);
}

// Standard output as a real ppoll would see it. A stalled output is waited on
// until a signal arrives: the signal is raised with the wait's mask in place,
// as the kernel would deliver it.
int fake_ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask)
{
    if (count != 1 || fds[0].fd != STDOUT_FILENO)
        return system_calls.ppoll(fds, count, timeout, mask);
    if (plan.output == output_state::ready) {
        fds[0].revents = POLLOUT;
        return 1;
    }
    const bool waits_forever = timeout == nullptr;
    if (!waits_forever)
        return 0;
    if (++waits > 1 || plan.signal == 0) {
        ADD_FAILURE() << "waited on a stalled output with an interrupt held";
        fds[0].revents = POLLOUT;
        return 1;
    }
    if (plan.signal_before_wait) {
        // Sent just before the wait begins: it must find the signal blocked,
        // to be taken by the wait, or the wait would never end.
        kill(getpid(), plan.signal);
        std::uint64_t pending = 0;
        syscall(SYS_rt_sigpending, &pending, sizeof pending);
        if ((pending >> (plan.signal - 1) & 1) == 0) {
            ADD_FAILURE() << "a signal just before the wait was taken outside it";
            fds[0].revents = POLLOUT;
            return 1;
        }
        sigset_t before;
        sigprocmask(SIG_SETMASK, mask, &before);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        errno = EINTR;
        return -1;
    }
    sigset_t before;
    sigprocmask(SIG_SETMASK, mask, &before);
    raise(plan.signal);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = EINTR;
    return -1;
}

ssize_t fake_write(int fd, const void* buffer, size_t count)
{
    if (fd == STDOUT_FILENO) {
        if (plan.output_eagain > 0) {
            --plan.output_eagain;
            errno = EAGAIN;
            return -1;
        }
        if (plan.output == output_state::stalled)
            ADD_FAILURE() << "wrote to a stalled output";
        console.append(static_cast<const char*>(buffer), count);
        return static_cast<ssize_t>(count);
    }
    return system_calls.write(fd, buffer, count);
}

int fake_close(int fd)
{
    const int result = system_calls.close(fd);
    if (fd == file_fd && on_fault_file && plan.fail_close) {
        errno = EIO;
        return -1;
    }
    return result;
}

const std::string key = "Faults7";
constexpr std::int64_t block = 16384;
constexpr std::int64_t chunk = platform::chunk_blocks * block;
// Two whole chunks and a short third.
constexpr std::int64_t a_size = 2 * chunk + 100;

class fault_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        plan = {};
        console.clear();
        root = dir.root();
        file_fd = -1;
        reads = writes = stats = waits = allocations = 0;
        write_failed = false;
        read_first = false;
        on_fault_file = true;
        reused_inode = 0;
        copied_fd = -1;
        calls = system_calls;
        calls.opendir = fake_opendir;
        calls.readdir = fake_readdir;
        calls.openat = fake_openat;
        calls.fstatat = fake_fstatat;
        calls.fstat = fake_fstat;
        calls.pread = fake_pread;
        calls.pwrite = fake_pwrite;
        if (calls.fallocate != nullptr)
            calls.fallocate = fake_fallocate;
        calls.fdatasync = fake_fdatasync;
        calls.ppoll = fake_ppoll;
        calls.write = fake_write;
        calls.close = fake_close;
#if XLAT_POSIX_STATX
        calls.statx = fake_statx;
#endif
#if defined(__linux__)
        calls.fstatfs = fake_fstatfs;
#endif
        original_a = noise_bytes(static_cast<std::size_t>(a_size), 1);
        original_b = noise_bytes(500, 2);
        write_file(dir / "a", original_a);
        write_file(dir / "b", original_b);
        translated_a = translate_run(key, {original_a})[0];
    }

    void TearDown() override { calls = system_calls; }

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
    fault_plan plan;
    const char* message;
    std::int64_t translated;  // bytes of a left translated, from its start
};

class injected_failure : public fault_test, public ::testing::WithParamInterface<fault_case> {};

void PrintTo(const fault_case& c, std::ostream* os) { *os << c.label; }

TEST_P(injected_failure, stops_the_run_with_the_file_as_it_was_or_translated_whole)
{
    plan = GetParam().plan;
    EXPECT_EQ(run_xlat((dir / "*").string()), 1);
    EXPECT_EQ(console, std::string(GetParam().message) + "\n");
    expect_a_translated_up_to(GetParam().translated);
}

// What the table of every host (tests/faults.txt) leaves out: short calls
// before the fault, a disk that keeps failing, the flush's other errors and
// the listing's.
INSTANTIATE_TEST_SUITE_P(io, injected_failure, ::testing::Values(
    fault_case{"read_fails_in_the_short_last_chunk_after_short_reads",
               {.fail_read_at = 2 * chunk + 50, .read_limit = 5000}, "Unable to read file.", 0},
    fault_case{"write_fails_after_short_writes", {.fail_write_at = chunk + 3000, .write_limit = 777},
               "Unable to write file.", 0},
    // The message stays the failure's own; the file holds what was stored.
    fault_case{"the_disk_keeps_failing_while_the_file_is_put_back",
               {.fail_write_at = chunk + 5000, .writes_keep_failing = true}, "Unable to write file.",
               chunk + 5000},
    fault_case{"flush_finds_the_disk_full", {.sync_error = ENOSPC}, "Unable to close file.", a_size},
    // ext4 turned read-only after an error, the bytes never written out.
    fault_case{"flush_finds_the_file_system_gone_read_only", {.sync_error = EROFS}, "Unable to close file.", a_size},
    fault_case{"out_of_memory_while_listing", {.throw_on_stat = 2}, "File not found.", 0},
    // The folder listed only in part would leave matches out in silence.
    fault_case{"reading_the_folder_fails_part_way", {.readdir_error = EIO}, "File not found.", 0}),
    [](const auto& info) { return std::string(info.param.label); });

// The table every host plays, here through the POSIX layer's calls. Read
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

fault_plan plan_for(const table_case& c)
{
    using call = table_fault::call_kind;
    using effect = table_fault::effect_kind;
    const table_fault& f = c.fault;
    fault_plan p;
    p.fault_file = f.file.empty() ? nullptr : f.file.c_str();
    switch (f.call) {
    case call::none: break;
    case call::open: p.open_fails = true; break;
    case call::list: p.opendir_error = EACCES; break;
    case call::flush: p.sync_error = EIO; break;
    case call::close: p.fail_close = true; break;
    case call::read:
        (f.effect == effect::cut ? p.cut_read_at : p.fail_read_at) = f.byte;
        break;
    case call::write:
        (f.effect == effect::cut ? p.cut_write_at : p.fail_write_at) = f.byte;
        p.write_fails_outright = f.effect == effect::fail;
        p.write_error = f.effect == effect::full ? ENOSPC : EIO;
        break;
    }
    return p;
}

class fault_table : public fault_test, public ::testing::WithParamInterface<table_case> {};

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
    plan = plan_for(c);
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
        file_fd = -1;
        reads = writes = 0;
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
        file_fd = -1;
        reads = writes = 0;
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

TEST_F(fault_test, a_report_is_written_before_the_next_file_is_opened)
{
    plan.before_open = [](const char* path) {
        if (fs::path(path).filename() == "b") {
            EXPECT_EQ(console, "Translation completed (a).\n");
        }
    };
    EXPECT_EQ(run_xlat((dir / "*").string()), 0);
    EXPECT_EQ(console, "Translation completed (a).\nTranslation completed (b).\n");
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
                  symlink("b", path);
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
    EXPECT_EQ(allocations, 0);

    write_file(dir / "a", original_a);
    fs::resize_file(dir / "a", 4 * chunk);  // a hole after the data
    const bytes sparse = read_file(dir / "a");
    console.clear();
    writes = 0;
    plan.allocate_error = ENOSPC;
    EXPECT_EQ(run_xlat((dir / "a").string()), 1);
    EXPECT_EQ(console, "Unable to write file.\n");
    EXPECT_EQ(allocations, 1);
    EXPECT_EQ(writes, 0);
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
    EXPECT_EQ(reads, 0);
    expect_a_translated_up_to(0);
}

TEST_F(fault_test, a_file_the_system_cannot_flush_is_reported)
{
    // fdatasync's answer for a file in /proc: there is nothing held back.
    plan.sync_error = EINVAL;
    EXPECT_EQ(run_xlat((dir / "*").string()), 0);
    EXPECT_EQ(console, "Translation completed (a).\nTranslation completed (b).\n");
}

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
    fault_plan plan;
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
