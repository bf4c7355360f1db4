// The progress line in-process, on a clock the test sets and a standard
// error's terminal that the POSIX layer's table of terminal calls fakes:
// when frames come, what they hold, what a full terminal does to them, what
// they cost where no line is due; and in a whole run, the line during a
// long flush, and its blank on standard error before every other line.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "driver/platform.h"
#include "driver/posix/calls.h"
#include "driver/progress.h"
#include "driver/run.h"
#include "inject/injector.h"
#include "support/fake_calls.h"
#include "support/keystream.h"
#include "support/workspace.h"

namespace xlat::test {
namespace {

constexpr std::int64_t mib = 1024 * 1024;

// A write to standard output (1) or standard error (2), in the order made.
struct written {
    int fd;
    std::string text;
    bool operator==(const written&) const = default;
};

void PrintTo(const written& w, std::ostream* os) { *os << w.fd << ": " << ::testing::PrintToString(w.text); }

struct fake_terminal {
    bool foreground = true;  // the run is the terminal's foreground job
    bool full = false;       // takes nothing at once, as under Ctrl-S
    unsigned short columns = 40;
    // The clock the test sets; step: what each look at it adds, after.
    std::atomic<std::int64_t> now_ms = 0;
    std::int64_t step_ms = 0;
    int clock_reads = 0;
    std::mutex lock;  // writes: a flush's thread looks at them
    std::condition_variable wrote;
    std::vector<written> writes;
};
fake_terminal fake;

void record(int fd, const void* text, std::size_t count)
{
    std::lock_guard<std::mutex> guard(fake.lock);
    fake.writes.push_back({fd, std::string(static_cast<const char*>(text), count)});
    fake.wrote.notify_all();
}

// The frames drawn: standard error's writes.
std::vector<std::string> frames()
{
    std::lock_guard<std::mutex> guard(fake.lock);
    std::vector<std::string> drawn;
    for (const auto& w : fake.writes)
        if (w.fd == STDERR_FILENO)
            drawn.push_back(w.text);
    return drawn;
}

std::int64_t test_clock()
{
    ++fake.clock_reads;
    return fake.now_ms.fetch_add(fake.step_ms);
}

int fake_isatty(int fd) { return fd == STDERR_FILENO ? 1 : 0; }
pid_t fake_tcgetpgrp(int fd)
{
    EXPECT_EQ(fd, STDERR_FILENO);
    return fake.foreground ? getpgrp() : getpgrp() + 1;
}
int fake_window_size(int fd, struct winsize* size)
{
    EXPECT_EQ(fd, STDERR_FILENO);
    size->ws_col = fake.columns;
    return 0;
}
int host_clock_read(clockid_t, struct timespec*)
{
    ADD_FAILURE() << "the host's clock was read: the line has the test's";
    errno = EINVAL;
    return -1;
}
// No terminal of its own to open: frames go to standard error itself, after
// a look at whether it has room.
char* no_name(int) { return nullptr; }
int fake_open(const char*, int)
{
    errno = ENOENT;
    return -1;
}
int fake_ppoll(struct pollfd* fds, nfds_t, const struct timespec* timeout, const sigset_t*)
{
    EXPECT_TRUE(timeout != nullptr && timeout->tv_sec == 0 && timeout->tv_nsec == 0) << "a frame never waits";
    EXPECT_EQ(fds[0].fd, STDERR_FILENO);
    fds[0].revents = fake.full ? 0 : POLLOUT;
    return fake.full ? 0 : 1;
}
ssize_t fake_write(int fd, const void* text, size_t count)
{
    record(fd, text, count);
    return static_cast<ssize_t>(count);
}

void fake_the_terminal()
{
    fake.foreground = true;
    fake.full = false;
    fake.columns = 40;
    fake.now_ms = 0;
    fake.step_ms = 0;
    fake.clock_reads = 0;
    fake.writes.clear();
    platform::terminal_calls.isatty = fake_isatty;
    platform::terminal_calls.tcgetpgrp = fake_tcgetpgrp;
    platform::terminal_calls.window_size = fake_window_size;
    platform::terminal_calls.clock_gettime = host_clock_read;
    platform::terminal_calls.ttyname = no_name;
}

// Standard error's descriptor, where frames go: a whole run's tests wrap
// the harness's calls instead.
void fake_standard_error()
{
    platform::calls = platform::system_calls;
    platform::calls.open = fake_open;
    platform::calls.ppoll = fake_ppoll;
    platform::calls.write = fake_write;
}

class progress : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_the_terminal();
        fake_standard_error();
        // As a run does.
        platform::hold_interrupts();
    }
    void TearDown() override
    {
        platform::release_interrupts();
        platform::terminal_calls = platform::system_terminal_calls;
        platform::calls = platform::system_calls;
    }

    // Advances in 16 KiB steps from from to to, the clock standing still.
    void advance(std::int64_t from, std::int64_t to)
    {
        for (std::int64_t done = from + 16384; done <= to; done += 16384)
            line.advance(done);
    }

    progress_line line{test_clock};
};

// Output that is no terminal at all is left to the end-to-end tests: the
// layer looks at that once a file.
// Standard error is looked at once the first frame is due, not for every
// file: a file done within its first second costs no look at the terminal.
TEST_F(progress, nothing_is_drawn_in_a_background_job_and_the_clock_no_more_read_once_it_is_known)
{
    fake.foreground = false;
    line.begin("a.bin", 100 * mib);
    for (std::int64_t at = 0; at < 100; ++at) {
        fake.now_ms = at * 100;
        line.advance(at * mib);
    }
    line.flushing(50 * mib);
    line.end();
    EXPECT_STREQ(line.blank(), "");
    EXPECT_TRUE(fake.writes.empty());
    // At begin, then once a MiB until the first second has gone.
    EXPECT_LE(fake.clock_reads, 12);
}

TEST_F(progress, frames_come_after_a_second_at_most_four_a_second_cut_to_the_width)
{
    line.begin("a-rather-long-file-name.bin", 100 * mib);
    fake.now_ms = 900;
    advance(0, 20 * mib);
    EXPECT_TRUE(fake.writes.empty()) << "no line in the first second";
    EXPECT_LE(fake.clock_reads, 1 + 20 * 4) << "the clock is read once a quarter MiB at most";

    fake.now_ms = 2000;
    line.advance(50 * mib);
    ASSERT_EQ(frames().size(), 1u);
    // 39 of the 40 columns: the last would wrap on some terminals.
    EXPECT_EQ(frames()[0], "\ra-rather-long  50%  25 MiB/s  0:02 left");

    fake.now_ms = 2200;
    advance(50 * mib, 55 * mib);
    EXPECT_EQ(frames().size(), 1u) << "a quarter second between frames";

    fake.now_ms = 2300;
    fake.full = true;
    line.advance(56 * mib);
    EXPECT_EQ(frames().size(), 1u) << "a terminal that cannot take a frame at once loses it";
    fake.full = false;
    fake.now_ms = 2600;
    line.advance(60 * mib);
    ASSERT_EQ(frames().size(), 2u);
    EXPECT_EQ(frames()[1].substr(0, 19), "\ra-rather-long  60%");

    // Put back after a failure: said at once, counting the bytes put back;
    // the name gives way to the figures.
    fake.now_ms = 2700;
    line.restoring(60 * mib);
    ASSERT_EQ(frames().size(), 3u);
    EXPECT_EQ(frames()[2], "\ra  restoring  0%  0.0 MiB/s  --:-- left");
    fake.now_ms = 3700;
    line.advance(30 * mib);
    ASSERT_EQ(frames().size(), 4u);
    EXPECT_EQ(frames()[3], "\ra-  restoring  50%  30 MiB/s  0:01 left");
    for (const auto& frame : frames())
        EXPECT_LE(frame.size(), 40u) << frame;

    line.end();
    fake.now_ms = 9000;
    line.advance(60 * mib);
    EXPECT_EQ(frames().size(), 4u) << "no frame after the end";
    const std::string blank = std::string(1, '\r').append(39, ' ').append(1, '\r');
    EXPECT_EQ(line.blank(), blank);
    EXPECT_STREQ(line.blank(), "") << "blanked once";
}

// The flush keeps the file's first second; its figures count from the
// first look at the flush, what reached the disk as the system tells it,
// or none.
TEST_F(progress, a_flush_says_so_and_counts_what_reached_the_disk)
{
    fake.columns = 60;
    line.begin("big.bin", 100 * mib);
    fake.now_ms = 600;
    line.advance(100 * mib);
    fake.now_ms = 700;
    line.flushing(10 * mib);
    EXPECT_TRUE(frames().empty()) << "no line in the file's first second";
    fake.now_ms = 1200;
    line.flushing(35 * mib);
    fake.now_ms = 1300;
    line.flushing(30 * mib);
    fake.now_ms = 1700;
    line.flushing(-1);
    const std::vector<std::string> expected = {
        "\rbig.bin  flushing  35%  50 MiB/s  0:01 left",
        "\rbig.bin  flushing  " + std::string(24, ' '),
    };
    EXPECT_EQ(frames(), expected);
    line.end();
    EXPECT_EQ(line.blank(), std::string(1, '\r').append(43, ' ').append(1, '\r'));
}

// A wide character counts as two columns and is never cut in half.
TEST_F(progress, a_name_is_cut_between_characters)
{
    const std::string name = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4"
                             "\xE3\x83\xAB\xE5\x90\x8D.txt";
    line.begin(name.c_str(), 100 * mib);
    fake.now_ms = 2000;
    line.advance(50 * mib);
    ASSERT_EQ(frames().size(), 1u);
    // 13 columns before the figures: six characters of two.
    EXPECT_EQ(frames()[0], std::string(1, '\r').append(name, 0, 18).append("  50%  25 MiB/s  0:02 left"));
}

// A byte that begins no valid UTF-8 character counts as one column, so that
// a name in another encoding is neither shown short nor made to wrap.
TEST_F(progress, a_name_that_is_not_utf8_takes_a_column_a_byte)
{
    struct name_case {
        const char* label;
        std::string name;
        std::string shown;  // the 13 columns left before the figures
    };
    const std::vector<name_case> cases = {
        {"stray_continuation_bytes", std::string(20, '\xA0') + ".bin", std::string(13, '\xA0')},
        {"latin1", "caf\xE9-cr\xE8me-br\xFBl\xE9" "e.txt", "caf\xE9-cr\xE8me-br"},
        {"wide_then_strays", "\xE6\x97\xA5\x80\x80" "abcdefghijklmnop", "\xE6\x97\xA5\x80\x80" "abcdefghi"},
        {"overlong_pairs", "\xC0\xAF\xC0\xAF\xC0\xAF\xC0\xAF\xC0\xAF\xC0\xAF\xC0\xAF\xC0\xAF",
         "\xC0\xAF\xC0\xAF\xC0\xAF\xC0\xAF\xC0\xAF\xC0\xAF\xC0"},
        {"sequence_cut_short", "abcdefghijk\xE6\x97xyz", "abcdefghijk\xE6\x97"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fake.writes.clear();
        fake.now_ms = 0;
        line.begin(c.name.c_str(), 100 * mib);
        fake.now_ms = 2000;
        line.advance(50 * mib);
        ASSERT_EQ(frames().size(), 1u);
        EXPECT_EQ(frames()[0], std::string(1, '\r').append(c.shown).append("  50%  25 MiB/s  0:02 left"));
        line.end();
        line.blank();
    }
}

// Whole runs in process, through the harness of fake calls: standard output
// (the reports) and standard error (frames, blanks, diagnostics) are one
// record of writes in the order made.
platform::posix_calls harness;  // the harness's own, which the test's wrap

ssize_t write_either(int fd, const void* text, size_t count)
{
    if (fd == STDERR_FILENO || fd == STDOUT_FILENO)
        record(fd, text, count);
    return fd == STDERR_FILENO ? static_cast<ssize_t>(count) : harness.write(fd, text, count);
}

int error_ready(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask)
{
    if (count == 1 && fds[0].fd == STDERR_FILENO) {
        fds[0].revents = POLLOUT;
        return 1;
    }
    return harness.ppoll(fds, count, timeout, mask);
}

// A disk slow to flush: five seconds go by on the run's clock, and the
// flush ends once the line has said so (two seconds at most).
int slow_fdatasync(int fd)
{
    fake.now_ms += 5000;
    {
        std::unique_lock<std::mutex> guard(fake.lock);
        fake.wrote.wait_for(guard, std::chrono::seconds(2), [] {
            for (const auto& w : fake.writes)
                if (w.fd == STDERR_FILENO && w.text.find("flushing") != std::string::npos)
                    return true;
            return false;
        });
    }
    return harness.fdatasync(fd);
}

class progress_in_a_run : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_fake_calls(dir.root());
        inject::disarm();
        harness = platform::calls;
        platform::calls.write = write_either;
        platform::calls.ppoll = error_ready;
        fake_the_terminal();
        fake.columns = 80;
    }
    void TearDown() override
    {
        remove_fake_calls();
        inject::disarm();
        platform::terminal_calls = platform::system_terminal_calls;
    }

    int run_xlat(std::string spec)
    {
        std::string name = "xlat";
        std::string key_arg = key;
        char* argv[] = {name.data(), spec.data(), key_arg.data(), nullptr};
        return run(3, argv, test_clock);
    }

    const std::string key = "Progre7";
    workspace dir;
};

// The 3 GiB file whose translation the page cache takes at once:
// the line comes while the file is flushed, and is blanked before the report.
TEST_F(progress_in_a_run, a_long_flush_shows_the_line_saying_so)
{
    const bytes original = noise_bytes(8 * mib, 3);
    write_file(dir / "big.bin", original);
    platform::calls.fdatasync = slow_fdatasync;
    EXPECT_EQ(run_xlat((dir / "*").string()), 0);
    EXPECT_EQ(read_file(dir / "big.bin"), translate_run(key, {original})[0]);
    const std::string frame = "\rbig.bin  flushing  0%  0.0 MiB/s  --:-- left";
    const std::vector<written> expected = {
        {STDERR_FILENO, frame},
        {STDERR_FILENO, std::string(1, '\r').append(frame.size() - 1, ' ').append(1, '\r')},
        {STDOUT_FILENO, "Translation completed (big.bin).\n"},
    };
    EXPECT_EQ(fake.writes, expected);
}

// A file that fails part-way: the frames, the line put back, then the
// diagnostic on standard error, which starts with the blank, then the
// message on standard output, which needs none.
TEST_F(progress_in_a_run, a_diagnostic_blanks_the_line_before_it)
{
    const bytes original = noise_bytes(4 * mib, 4);
    write_file(dir / "big.bin", original);
    fake.step_ms = 1000;  // each look at the clock finds a second gone
    inject::arm({.call = inject::call_kind::read,
                 .byte = 3 * mib + 10,
                 .effect = inject::effect_kind::fail,
                 .file = "big.bin"});
    EXPECT_EQ(run_xlat((dir / "*").string()), 1);
    EXPECT_EQ(read_file(dir / "big.bin"), original);

    std::lock_guard<std::mutex> guard(fake.lock);
    ASSERT_GE(fake.writes.size(), 4u);
    std::size_t widest = 0;
    bool restoring = false;
    for (std::size_t i = 0; i + 2 < fake.writes.size(); ++i) {
        const written& w = fake.writes[i];
        SCOPED_TRACE(w.text);
        EXPECT_EQ(w.fd, STDERR_FILENO);
        EXPECT_EQ(w.text.rfind("\rbig.bin  ", 0), 0u);
        EXPECT_NE(w.text.find("% "), std::string::npos);
        restoring = restoring || w.text.find("restoring") != std::string::npos;
        widest = std::max(widest, w.text.size() - 1);
    }
    EXPECT_TRUE(restoring);
    const written& diagnostic = fake.writes[fake.writes.size() - 2];
    EXPECT_EQ(diagnostic.fd, STDERR_FILENO);
    const std::string blank = std::string(1, '\r').append(widest, ' ').append(1, '\r');
    EXPECT_EQ(diagnostic.text.substr(0, blank.size()), blank);
    EXPECT_EQ(diagnostic.text.substr(blank.size()).rfind("xlat: big.bin: ", 0), 0u) << diagnostic.text;
    EXPECT_TRUE(diagnostic.text.ends_with("; left as it was\n")) << diagnostic.text;
    EXPECT_EQ(fake.writes.back(), (written{STDOUT_FILENO, "Unable to read file.\n"}));
}

}  // namespace
}  // namespace xlat::test
