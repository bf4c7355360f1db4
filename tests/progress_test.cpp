// The progress line in-process, on a terminal that the POSIX layer's table
// of terminal calls fakes: when frames come, what they hold, what a full
// terminal does to them, and what they cost where no line is due.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <unistd.h>

#include "driver/platform.h"
#include "driver/posix/calls.h"
#include "driver/progress.h"

namespace xlat::test {
namespace {

constexpr std::int64_t mib = 1024 * 1024;

struct fake_terminal {
    bool foreground = true;  // the run is the terminal's foreground job
    bool full = false;  // takes nothing at once, as under Ctrl-S
    std::int64_t now_ms = 0;
    int clock_reads = 0;
    std::vector<std::string> writes;
};
fake_terminal fake;

int fake_isatty(int fd) { return fd == STDOUT_FILENO ? 1 : 0; }
pid_t fake_tcgetpgrp(int) { return fake.foreground ? getpgrp() : getpgrp() + 1; }
int fake_window_size(int, struct winsize* size)
{
    size->ws_col = 40;
    return 0;
}
int fake_clock_gettime(clockid_t, struct timespec* now)
{
    ++fake.clock_reads;
    now->tv_sec = fake.now_ms / 1000;
    now->tv_nsec = fake.now_ms % 1000 * 1000000;
    return 0;
}
// No terminal of its own to open: frames go to standard output, after a
// look at whether it has room.
int fake_open(const char*, int)
{
    errno = ENOENT;
    return -1;
}
int fake_ppoll(struct pollfd* fds, nfds_t, const struct timespec* timeout, const sigset_t*)
{
    EXPECT_TRUE(timeout != nullptr && timeout->tv_sec == 0 && timeout->tv_nsec == 0) << "a frame never waits";
    fds[0].revents = fake.full ? 0 : POLLOUT;
    return fake.full ? 0 : 1;
}
ssize_t fake_write(int, const void* text, size_t count)
{
    fake.writes.emplace_back(static_cast<const char*>(text), count);
    return static_cast<ssize_t>(count);
}

class progress : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake = {};
        platform::terminal_calls.isatty = fake_isatty;
        platform::terminal_calls.tcgetpgrp = fake_tcgetpgrp;
        platform::terminal_calls.window_size = fake_window_size;
        platform::terminal_calls.clock_gettime = fake_clock_gettime;
        platform::terminal_calls.open = fake_open;
        platform::terminal_calls.ppoll = fake_ppoll;
        platform::terminal_calls.write = fake_write;
        // As a run does.
        platform::hold_interrupts();
    }
    void TearDown() override
    {
        progress_end();
        progress_blank();
        platform::release_interrupts();
        platform::terminal_calls = platform::system_terminal_calls;
    }

    // Advances in 16 KiB steps from from to to, the clock standing still.
    static void advance(std::int64_t from, std::int64_t to)
    {
        for (std::int64_t done = from + 16384; done <= to; done += 16384)
            progress_advance(done);
    }
};

// Output that is no terminal at all is left to the end-to-end tests: the
// layer looks at that once a run.
TEST_F(progress, nothing_is_drawn_and_no_clock_read_in_a_background_job)
{
    fake.foreground = false;
    progress_begin("a.bin", 100 * mib);
    for (std::int64_t at = 0; at < 100; ++at) {
        fake.now_ms = at * 100;
        progress_advance(at * mib);
    }
    progress_end();
    EXPECT_STREQ(progress_blank(), "");
    EXPECT_TRUE(fake.writes.empty());
    EXPECT_EQ(fake.clock_reads, 0);
}

TEST_F(progress, frames_come_after_a_second_at_most_four_a_second_cut_to_the_width)
{
    progress_begin("a-rather-long-file-name.bin", 100 * mib);
    fake.now_ms = 900;
    advance(0, 20 * mib);
    EXPECT_TRUE(fake.writes.empty()) << "no line in the first second";
    EXPECT_LE(fake.clock_reads, 1 + 20 * 4) << "the clock is read once a quarter MiB at most";

    fake.now_ms = 2000;
    progress_advance(50 * mib);
    ASSERT_EQ(fake.writes.size(), 1u);
    // 39 of the 40 columns: the last would wrap on some terminals.
    EXPECT_EQ(fake.writes[0], "\ra-rather-long  50%  25 MiB/s  0:02 left");

    fake.now_ms = 2200;
    advance(50 * mib, 55 * mib);
    EXPECT_EQ(fake.writes.size(), 1u) << "a quarter second between frames";

    fake.now_ms = 2300;
    fake.full = true;
    progress_advance(56 * mib);
    EXPECT_EQ(fake.writes.size(), 1u) << "a terminal that cannot take a frame at once loses it";
    fake.full = false;
    fake.now_ms = 2600;
    progress_advance(60 * mib);
    ASSERT_EQ(fake.writes.size(), 2u);
    EXPECT_EQ(fake.writes[1].substr(0, 19), "\ra-rather-long  60%");

    // Put back after a failure: said at once, counting the bytes put back;
    // the name gives way to the figures.
    fake.now_ms = 2700;
    progress_restoring(60 * mib);
    ASSERT_EQ(fake.writes.size(), 3u);
    EXPECT_EQ(fake.writes[2], "\ra  restoring  0%  0.0 MiB/s  --:-- left");
    fake.now_ms = 3700;
    progress_advance(30 * mib);
    ASSERT_EQ(fake.writes.size(), 4u);
    EXPECT_EQ(fake.writes[3], "\ra-  restoring  50%  30 MiB/s  0:01 left");
    for (const auto& frame : fake.writes)
        EXPECT_LE(frame.size(), 40u) << frame;

    progress_end();
    fake.now_ms = 9000;
    progress_advance(60 * mib);
    EXPECT_EQ(fake.writes.size(), 4u) << "no frame after the end";
    const std::string blank = std::string(1, '\r').append(39, ' ').append(1, '\r');
    EXPECT_EQ(progress_blank(), blank);
    EXPECT_STREQ(progress_blank(), "") << "blanked once";
}

// A wide character counts as two columns and is never cut in half.
TEST_F(progress, a_name_is_cut_between_characters)
{
    const std::string name = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4"
                             "\xE3\x83\xAB\xE5\x90\x8D.txt";
    progress_begin(name.c_str(), 100 * mib);
    fake.now_ms = 2000;
    progress_advance(50 * mib);
    ASSERT_EQ(fake.writes.size(), 1u);
    // 13 columns before the figures: six characters of two.
    EXPECT_EQ(fake.writes[0], std::string(1, '\r').append(name, 0, 18).append("  50%  25 MiB/s  0:02 left"));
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
        progress_begin(c.name.c_str(), 100 * mib);
        fake.now_ms = 2000;
        progress_advance(50 * mib);
        ASSERT_EQ(fake.writes.size(), 1u);
        EXPECT_EQ(fake.writes[0], std::string(1, '\r').append(c.shown).append("  50%  25 MiB/s  0:02 left"));
        progress_end();
        progress_blank();
    }
}

}  // namespace
}  // namespace xlat::test
