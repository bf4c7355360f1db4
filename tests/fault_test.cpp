// Failing and partial I/O injected into a real run, in-process, through the
// POSIX layer's table of system calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/posix_calls.h"
#include "driver/run.h"
#include "support/keystream.h"
#include "support/workspace.h"

namespace fs = std::filesystem;

namespace xlat::test {
namespace {

using platform::calls;
using platform::system_calls;

// What the injected calls do; reset for every test.
struct fault_plan {
    int fail_read = 0;   // the nth read of the file fails (0: none)
    int fail_write = 0;  // likewise for writes
    bool fail_close = false;
    std::size_t read_limit = 0;  // reads and writes return at most this (0: no limit)
    std::size_t write_limit = 0;
    void (*before_open)(const char* path) = nullptr;
    int raise_on_read = 0;  // the nth read of the file raises this signal first (0: none)
    int signal = 0;
};

fault_plan plan;
std::string console;
int file_fd = -1;
int reads = 0;
int writes = 0;

int fake_open(const char* path, int flags)
{
    if (plan.before_open != nullptr)
        plan.before_open(path);
    file_fd = system_calls.open(path, flags);
    return file_fd;
}

ssize_t fake_read(int fd, void* buffer, size_t count)
{
    if (fd == file_fd) {
        if (plan.signal != 0 && reads + 1 == plan.raise_on_read)
            raise(plan.signal);
        if (++reads == plan.fail_read) {
            errno = EIO;
            return -1;
        }
        if (plan.read_limit != 0)
            count = std::min(count, plan.read_limit);
    }
    return system_calls.read(fd, buffer, count);
}

ssize_t fake_write(int fd, const void* buffer, size_t count)
{
    if (fd == STDOUT_FILENO) {
        console.append(static_cast<const char*>(buffer), count);
        return static_cast<ssize_t>(count);
    }
    return system_calls.write(fd, buffer, count);
}

ssize_t fake_pwrite(int fd, const void* buffer, size_t count, off_t offset)
{
    if (fd == file_fd) {
        if (++writes == plan.fail_write) {
            errno = ENOSPC;
            return -1;
        }
        if (plan.write_limit != 0)
            count = std::min(count, plan.write_limit);
    }
    return system_calls.pwrite(fd, buffer, count, offset);
}

int fake_close(int fd)
{
    const int result = system_calls.close(fd);
    if (fd == file_fd && plan.fail_close) {
        errno = EIO;
        return -1;
    }
    return result;
}

const std::string key = "Faults7";
constexpr std::size_t three_blocks = 2 * 16384 + 100;

class fault_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        plan = {};
        console.clear();
        file_fd = -1;
        reads = writes = 0;
        calls = {fake_open, system_calls.fstat, fake_read, fake_pwrite, fake_write, fake_close};
        original_a = noise_bytes(three_blocks, 1);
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

    // Block i of a is translated for i < translated_blocks, untouched after.
    void expect_blocks_of_a(std::size_t translated_blocks)
    {
        const bytes now = read_file(dir / "a");
        ASSERT_EQ(now.size(), original_a.size());
        for (std::size_t at = 0, block = 0; at < now.size(); at += 16384, ++block) {
            const std::size_t end = std::min(now.size(), at + 16384);
            const bytes& want = block < translated_blocks ? translated_a : original_a;
            EXPECT_TRUE(std::equal(now.begin() + at, now.begin() + end, want.begin() + at))
                << "block " << block << (block < translated_blocks ? " not translated" : " touched");
        }
        EXPECT_EQ(read_file(dir / "b"), original_b);
    }

    workspace dir;
    bytes original_a, original_b, translated_a;
};

struct fault_case {
    const char* label;
    fault_plan plan;
    const char* message;
    std::size_t translated_blocks;
};

class injected_failure : public fault_test, public ::testing::WithParamInterface<fault_case> {};

void PrintTo(const fault_case& c, std::ostream* os) { *os << c.label; }

TEST_P(injected_failure, stops_the_run_with_every_block_translated_once_or_untouched)
{
    plan = GetParam().plan;
    EXPECT_EQ(run_xlat((dir / "*").string()), 1);
    EXPECT_EQ(console, std::string(GetParam().message) + "\n");
    expect_blocks_of_a(GetParam().translated_blocks);
}

INSTANTIATE_TEST_SUITE_P(io, injected_failure, ::testing::Values(
    fault_case{"read_fails_on_the_second_block", {.fail_read = 2}, "Unable to read file.", 1},
    fault_case{"read_fails_inside_a_short_first_block", {.fail_read = 3, .read_limit = 5000}, "Unable to read file.", 0},
    fault_case{"write_fails_on_the_first_block", {.fail_write = 1}, "Unable to write file.", 0},
    fault_case{"write_fails_on_the_second_block", {.fail_write = 2}, "Unable to write file.", 1},
    fault_case{"close_fails", {.fail_close = true}, "Unable to close file.", 3}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(fault_test, a_signal_mid_file_finishes_the_file_then_stops_the_run)
{
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        write_file(dir / "a", original_a);
        console.clear();
        file_fd = -1;
        reads = writes = 0;
        plan.raise_on_read = 2;
        plan.signal = signal;
        EXPECT_EQ(run_xlat((dir / "*").string()), 1);
        EXPECT_EQ(console, "Translation completed (a).\nTranslation interrupted.\n");
        expect_blocks_of_a(3);
    }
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
    expect_blocks_of_a(3);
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
              }}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace xlat::test
