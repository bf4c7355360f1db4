// A sparse file past 4 GiB through the built xlat: offsets beyond 32 bits.
// Labelled "large" in CTest (about 4 GiB written twice); ctest -LE large
// leaves it out.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "cipher/cipher.h"
#include "support/process.h"
#include "support/workspace.h"

namespace fs = std::filesystem;

namespace xlat::test {
namespace {

const std::string key = "Far4GiB";
constexpr std::uint64_t file_size = (4ull << 30) + 12345;  // the last block is short
// The last three blocks, which hold data; the rest is a hole.
constexpr std::uint64_t tail_at = (4ull << 30) - 2 * block_size;
constexpr std::uint64_t tail_size = file_size - tail_at;

bytes read_range(const fs::path& path, std::uint64_t at, std::size_t size)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(at));
    bytes content(size);
    in.read(reinterpret_cast<char*>(content.data()), static_cast<std::streamsize>(size));
    EXPECT_TRUE(in) << "short read at " << at;
    return content;
}

// The run's translation of the file's last tail_size bytes, given their
// contents: the keystream is driven block by block over the whole file.
bytes expected_tail(const bytes& original_tail)
{
    const auto state = std::make_unique<cipher_state>();
    reset_random(*state);
    store_key(*state, key.c_str());
    build_translation_table(*state);
    reset_key_cursor(*state);
    bytes tail = original_tail;
    std::vector<std::uint8_t> block(block_size);
    for (std::uint64_t at = 0; at < file_size; at += block_size) {
        const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(block_size, file_size - at));
        std::fill(block.begin(), block.end(), 0);
        const bool in_tail = at >= tail_at;
        if (in_tail)
            std::copy_n(tail.begin() + static_cast<std::ptrdiff_t>(at - tail_at), length, block.begin());
        translate_block(*state, block.data(), length);
        if (in_tail)
            std::copy_n(block.begin(), length, tail.begin() + static_cast<std::ptrdiff_t>(at - tail_at));
    }
    return tail;
}

TEST(large_file, past_four_gibibytes_translates_in_place_and_back)
{
    workspace dir;
    if (fs::space(dir.root()).available < file_size + (1ull << 30))
        GTEST_SKIP() << "needs about 5 GiB free in " << dir.root();
    const fs::path file = dir / "big.img";
    // Sparse zeros, with data in the last three blocks.
    const bytes tail = noise_bytes(tail_size, 4);
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(tail_at)), 0);
        ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(tail_at)), static_cast<ssize_t>(tail.size()));
        ASSERT_EQ(::close(fd), 0);
    }

    const outcome first = run_xlat({file.string(), key});
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(first.out, "Translation completed (big.img).\n");
    EXPECT_EQ(fs::file_size(file), file_size);
    EXPECT_EQ(read_range(file, tail_at, tail_size), expected_tail(tail));

    const outcome second = run_xlat({file.string(), key});
    ASSERT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(fs::file_size(file), file_size);
    EXPECT_EQ(read_range(file, tail_at, tail_size), tail);
    for (std::uint64_t at : {std::uint64_t{0}, std::uint64_t{1} << 31, tail_at - 16})
        EXPECT_EQ(read_range(file, at, 16), bytes(16, 0)) << "at " << at;
}

}  // namespace
}  // namespace xlat::test
