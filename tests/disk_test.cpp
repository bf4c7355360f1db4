// Runs of the built xlat on a real file system with no room left: a small
// tmpfs, and ext4 and btrfs on loop images, each mounted for its test (root
// only) and unmounted after it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

// A file system on a loop image of its own, made with mkfs_command and
// mounted for one test; skipped, saying why, where it cannot be had.
class loop_disk : public ::testing::Test {
public:
    void mount_image(const std::string& type, std::size_t size_mib)
    {
        if (!running_as_root())
            GTEST_SKIP() << "mounting a loop image needs root";
        const fs::path image = dir / (type + ".img");
        mount_point = dir / "disk";
        fs::create_directory(mount_point);
        {
            FILE* out = std::fopen(image.c_str(), "wb");
            ASSERT_NE(out, nullptr);
            std::fclose(out);
        }
        fs::resize_file(image, size_mib * mib);
        const std::string quiet = " > /dev/null 2>&1";
        if (std::system(("mkfs." + type + " -q " + image.string() + quiet).c_str()) != 0
            && std::system(("mkfs." + type + " " + image.string() + quiet).c_str()) != 0)
            GTEST_SKIP() << "mkfs." << type << " is missing or failed (Debian: btrfs-progs, e2fsprogs)";
        if (std::system(("mount -o loop " + image.string() + " " + mount_point.string() + quiet).c_str()) != 0)
            GTEST_SKIP() << "cannot mount a " << type << " loop image here";
        mounted = true;
    }

    void TearDown() override
    {
        if (mounted) {
            EXPECT_EQ(umount2(mount_point.c_str(), MNT_DETACH), 0) << std::strerror(errno);
        }
    }

    std::uint64_t free_bytes()
    {
        struct statvfs vfs {};
        sync();
        EXPECT_EQ(statvfs(mount_point.c_str(), &vfs), 0);
        return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    }

    // Leaves about left bytes free, in a file that takes the rest.
    void leave_free(std::uint64_t left)
    {
        const std::uint64_t now = free_bytes();
        ASSERT_GT(now, left);
        const int fd = open((mount_point / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const bytes block(mib, 0x5A);
        for (std::uint64_t put = 0; put + left < now; put += mib)
            if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                break;
        close(fd);
        sync();
    }

    workspace dir;
    fs::path mount_point;
    bool mounted = false;
};

// btrfs writes every overwritten byte to new space: with room for part of
// the file only, the run would stop part-way and could not put the file
// back. It is refused before its first write.
TEST_F(loop_disk, a_copy_on_write_disk_without_room_for_the_file_again_refuses_it_untouched)
{
    mount_image("btrfs", 320);
    if (!mounted)
        return;
    const bytes original = noise_bytes(64 * mib, 3);
    write_file(mount_point / "big.bin", original);
    leave_free(30 * mib);
    const outcome run = run_xlat({(mount_point / "big.bin").string(), key});
    EXPECT_EQ(run.out, "Unable to write file." + newline());
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(one_diagnostic(run.err, "big.bin: No space left on device; left as it was"));
    EXPECT_TRUE(read_file(mount_point / "big.bin") == original) << "the file changed";
}

// A file of 1 MiB of data and many more MiB of holes, on a disk with less
// room than its holes: refused untouched, and the space its holes took
// while the run tried is given back (ext4 keeps it unless the run does;
// XFS and btrfs give it back themselves, btrfs refusing the file first for
// the room a copy needs).
struct sparse_case {
    const char* type;
    std::size_t image_mib;
    std::size_t file_mib;
};

class sparse_disk : public loop_disk, public ::testing::WithParamInterface<sparse_case> {};

TEST_P(sparse_disk, a_refused_sparse_file_leaves_the_disk_as_it_was)
{
    mount_image(GetParam().type, GetParam().image_mib);
    if (!mounted)
        return;
    const fs::path sparse = mount_point / "sparse.bin";
    write_file(sparse, noise_bytes(mib, 4));
    fs::resize_file(sparse, GetParam().file_mib * mib);
    const bytes before_bytes = read_file(sparse);
    struct stat before {}, after {};
    ASSERT_EQ(stat(sparse.c_str(), &before), 0);
    const std::uint64_t free_before = free_bytes();

    const outcome run = run_xlat({sparse.string(), key});
    EXPECT_EQ(run.out, "Unable to write file." + newline());
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(one_diagnostic(run.err, "sparse.bin: No space left on device; left as it was"));
    EXPECT_TRUE(read_file(sparse) == before_bytes) << "the file changed";
    // ext4 may keep a block of its own for the extents it grew meanwhile;
    // before the holes were given back, all the free space was gone.
    ASSERT_EQ(stat(sparse.c_str(), &after), 0);
    EXPECT_LT(after.st_blocks - before.st_blocks, 128) << "blocks of 512 bytes kept";
    const std::uint64_t free_after = free_bytes();
    EXPECT_LT(free_before > free_after ? free_before - free_after : 0, 64 * 1024) << "bytes of free space kept";
}

INSTANTIATE_TEST_SUITE_P(on, sparse_disk,
                         ::testing::Values(sparse_case{"ext4", 200, 300}, sparse_case{"xfs", 320, 500},
                                           sparse_case{"btrfs", 320, 500}),
                         [](const auto& info) { return std::string(info.param.type); });

}  // namespace
}  // namespace xlat::test
