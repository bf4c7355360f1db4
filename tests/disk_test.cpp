// Runs of the built xlat on a real file system with no room left: a small
// tmpfs, mounted for the test (root only) and unmounted after it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/keystream.h"
#include "support/process.h"
#include "support/workspace.h"

namespace fs = std::filesystem;

namespace xlat::test {
namespace {

constexpr std::size_t mib = 1024 * 1024;
const std::string key = "Full7Fs";

class full_disk : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!running_as_root())
            GTEST_SKIP() << "mounting a tmpfs needs root";
        mount_point = dir / "disk";
        fs::create_directory(mount_point);
        if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=4m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted = true;
    }

    void TearDown() override
    {
        if (mounted) {
            EXPECT_EQ(umount2(mount_point.c_str(), MNT_DETACH), 0) << std::strerror(errno);
        }
    }

    // Writes files until the disk refuses more.
    void fill_the_disk()
    {
        const bytes filler(64 * 1024, 0x5A);
        for (int i = 0;; ++i) {
            FILE* out = std::fopen((mount_point / ("filler" + std::to_string(i))).c_str(), "wb");
            ASSERT_NE(out, nullptr);
            const bool whole = std::fwrite(filler.data(), 1, filler.size(), out) == filler.size();
            if (std::fclose(out) != 0 || !whole)
                return;
        }
    }

    workspace dir;
    fs::path mount_point;
    bool mounted = false;
};

// The hole after the data needs pages once written: the run finds the disk
// full before it changes a byte, and a file without holes still translates.
TEST_F(full_disk, a_sparse_file_is_refused_untouched_and_a_dense_one_translates)
{
    const bytes data = noise_bytes(mib, 7);
    write_file(mount_point / "dense.bin", noise_bytes(mib, 8));
    write_file(mount_point / "sparse.bin", data);
    fs::resize_file(mount_point / "sparse.bin", 8 * mib);
    fill_the_disk();
    const bytes sparse = read_file(mount_point / "sparse.bin");
    struct stat before {}, after {};
    ASSERT_EQ(stat((mount_point / "sparse.bin").c_str(), &before), 0);

    const outcome sparse_run = run_xlat({(mount_point / "sparse.bin").string(), key});
    EXPECT_EQ(sparse_run.status, 1);
    EXPECT_EQ(sparse_run.out, "Unable to write file." + newline());
    EXPECT_TRUE(read_file(mount_point / "sparse.bin") == sparse) << "the file changed";
    // Refused before the first write, not put back after a write failed.
    ASSERT_EQ(stat((mount_point / "sparse.bin").c_str(), &after), 0);
    EXPECT_EQ(after.st_blocks, before.st_blocks);

    const outcome dense_run = run_xlat({(mount_point / "dense.bin").string(), key});
    EXPECT_EQ(dense_run.status, 0);
    EXPECT_EQ(dense_run.out, "Translation completed (dense.bin)." + newline());
    EXPECT_TRUE(read_file(mount_point / "dense.bin") == translate_run(key, {noise_bytes(mib, 8)})[0]);
}

}  // namespace
}  // namespace xlat::test
