// Files in flight together: the bytes and the reports are those of a run
// that takes one file at a time, over folders of many files of random
// sizes, and when a signal comes while several are being flushed.
#include <gtest/gtest.h>

#include <csignal>
#include <random>

#include <unistd.h>

#include "driver/posix/calls.h"
#include "driver/run.h"
#include "support/keystream.h"
#include "support/process.h"
#include "support/workspace.h"

namespace fs = std::filesystem;

namespace xlat::test {
namespace {

using platform::calls;
using platform::system_calls;

const std::string key = "Flight7";

std::string completed(const std::string& name) { return "Translation completed (" + name + ").\n"; }

std::string name_of(std::size_t i)
{
    char name[16];
    std::snprintf(name, sizeof name, "f%05zu", i);
    return name;
}

// A folder of count files of random sizes up to most bytes (some empty,
// some over a chunk), and what a run translates them into.
struct random_folder {
    random_folder(const fs::path& folder, std::size_t count, std::size_t most, std::uint32_t seed)
    {
        std::mt19937 random(seed);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t size = i % 97 == 0 ? 0 : random() % (most + 1);
            originals.push_back(noise_bytes(size, static_cast<std::uint32_t>(i)));
            write_file(folder / name_of(i), originals.back());
            reports += completed(name_of(i));
        }
        translated = translate_run(key, originals);
    }
    std::vector<bytes> originals, translated;
    std::string reports;
};

TEST(in_flight, thousands_of_files_of_random_sizes_translate_as_one_at_a_time)
{
    workspace dir;
    const random_folder folder(dir.root(), 3000, 40000, 11);
    const outcome run = run_xlat({(dir / "*").string(), key});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(no_diagnostic(run.err));
    EXPECT_EQ(run.out, folder.reports);
    for (std::size_t i = 0; i < folder.originals.size(); ++i)
        ASSERT_TRUE(read_file(dir / name_of(i)) == folder.translated[i]) << name_of(i);
    const outcome back = run_xlat({(dir / "*").string(), key});
    EXPECT_EQ(back.status, 0);
    for (std::size_t i = 0; i < folder.originals.size(); ++i)
        ASSERT_TRUE(read_file(dir / name_of(i)) == folder.originals[i]) << name_of(i) << " not restored";
}

// In process: the first flushes held back, so that files are in flight
// when the signal comes.
class signal_in_flight : public ::testing::Test {
public:
    void SetUp() override { calls = system_calls; }
    void TearDown() override { calls = system_calls; }
};

TEST_F(signal_in_flight, the_files_in_flight_land_and_are_reported_then_the_run_stops)
{
    workspace dir;
    const random_folder folder(dir.root(), 40, 3000, 12);
    static int writes;
    writes = 0;
    calls.fdatasync = [](int fd) {
        usleep(20000);  // the flushes keep several files in flight
        return system_calls.fdatasync(fd);
    };
    calls.pwrite = [](int fd, const void* buffer, size_t count, off_t offset) {
        if (++writes == 10)
            kill(getpid(), SIGTERM);
        return system_calls.pwrite(fd, buffer, count, offset);
    };
    std::string spec = (dir / "*").string(), name = "xlat", key_arg = key;
    char* argv[] = {name.data(), spec.data(), key_arg.data(), nullptr};
    testing::internal::CaptureStdout();
    const int status = run(3, argv);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 1);
    // The file in hand at the signal is the last translated: every one
    // before it was in flight or reported, and is reported now, in order;
    // every one after it is untouched.
    std::size_t reported = 0;
    std::string expected;
    while (reported < 40 && out.find(completed(name_of(reported))) != std::string::npos)
        expected += completed(name_of(reported++));
    EXPECT_EQ(out, expected + "Translation interrupted.\n");
    EXPECT_GE(reported, 9u);
    EXPECT_LT(reported, 40u);
    for (std::size_t i = 0; i < 40; ++i)
        EXPECT_TRUE(read_file(dir / name_of(i)) == (i < reported ? folder.translated[i] : folder.originals[i]))
            << name_of(i);
}

}  // namespace
}  // namespace xlat::test
