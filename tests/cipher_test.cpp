// The source, the key schedule and the rules of the block translation,
// through the product's form; and that forgetting the key leaves nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "cipher/state.h"

namespace xlat {
namespace {

// Every test works on the one global cipher object, so SetUp resets the source and stores the key
// again before each test. The tests then run the product's own order: build the table, place the
// key cursor, translate.
class cipher_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_random();
        // Seven key bytes, three of them high enough that adding a row number soon passes 255 and
        // has to wrap.
        store_key("Key\xF0\xFE\xFFz");
    }
};

TEST_F(cipher_test, table_rows_follow_the_key_and_column_six_follows_the_source)
{
    const std::uint32_t state_before = cipher.file.random_state;
    build_translation_table();

    const std::uint8_t key[7] = {'K', 'e', 'y', 0xF0, 0xFE, 0xFF, 'z'};
    for (std::size_t c = 0; c < 7; ++c)
        EXPECT_EQ(cipher.table[0][c], key[c]) << "column " << c;
    for (std::size_t r = 0; r < 256; ++r) {
        for (std::size_t c = 0; c < 6; ++c)
            ASSERT_EQ(cipher.table[r][c], static_cast<std::uint8_t>(key[c] + r)) << r << "," << c;
    }
    EXPECT_EQ(cipher.table[16][3], 0x00);  // 0xF0 wraps in row 16

    // Column 6 keeps every sixth draw; 255 * 6 draws in all.
    cipher.file.random_state = state_before;
    // Row 0 is left out because its column 6 holds the last key byte, not a draw. Rows 1 to 255
    // each take six draws and keep the low byte of the sixth.
    for (std::size_t r = 1; r < 256; ++r) {
        std::uint16_t draw = 0;
        for (int i = 0; i < 6; ++i)
            draw = next_random();
        ASSERT_EQ(cipher.table[r][6], draw & 0xFF) << "row " << r;
    }
    const std::uint32_t state_after_one_table = cipher.file.random_state;

    // The loop above stopped after 1530 draws. A rebuild from the same start must end in the same
    // state, so a build that drew once more or less fails here even if its table looked right.
    cipher.file.random_state = state_before;
    build_translation_table();
    EXPECT_EQ(cipher.file.random_state, state_after_one_table);
}

TEST_F(cipher_test, successive_tables_share_key_columns_but_not_column_six)
{
    build_translation_table();
    std::uint8_t first[256][7];
    std::memcpy(first, cipher.table, sizeof first);
    build_translation_table();
    int same_column_six = 0;
    for (std::size_t r = 0; r < 256; ++r) {
        for (std::size_t c = 0; c < 6; ++c)
            ASSERT_EQ(cipher.table[r][c], first[r][c]);
        same_column_six += cipher.table[r][6] == first[r][6];
    }
    // Row 0 matches in both tables, since it holds the key byte, so the count is at least 1. The
    // other rows can agree only by chance, hence a bound and not zero.
    EXPECT_LT(same_column_six, 16);
}

TEST_F(cipher_test, table_build_restores_the_working_key_zero_byte_included)
{
    build_translation_table();
    // Filling all eight bytes with 0x55 proves that the second build writes the key back,
    // including the zero after the seven key characters.
    std::memset(cipher.file.working_key, 0x55, sizeof cipher.file.working_key);
    build_translation_table();
    EXPECT_EQ(0, std::memcmp(cipher.file.working_key, cipher.saved_key, 8));
    EXPECT_EQ(cipher.file.working_key[7], 0);
}

TEST(random_source, draws_stay_within_fifteen_bits_and_follow_the_recurrence)
{
    // The product wraps modulo 2^32: the first step gives 4272271820, whose upper half is 65189,
    // and dropping its top bit makes the draw 32421.
    cipher.file.random_state = 0xFFFFFFFF;
    for (int i = 0; i < 100000; ++i) {
        const std::uint32_t before = cipher.file.random_state;
        const std::uint16_t draw = next_random();
        ASSERT_LE(draw, 32767);
        ASSERT_EQ(cipher.file.random_state, before * 22695477u + 1u);
        ASSERT_EQ(draw, (cipher.file.random_state >> 16) & 0x7FFF);
    }
    seed_random(0xBEEF);
    EXPECT_EQ(cipher.file.random_state, 0xBEEFu);
}

TEST_F(cipher_test, zero_length_block_only_reseeds)
{
    build_translation_table();
    reset_key_cursor();
    const file_start before = save_file_start();
    std::uint8_t block[1] = {0x42};
    translate_block(block, 0);
    EXPECT_EQ(block[0], 0x42);
    EXPECT_EQ(0, std::memcmp(before.working_key, cipher.file.working_key, sizeof before.working_key));
    EXPECT_EQ(cipher.file.key_cursor, before.key_cursor);
    EXPECT_EQ(cipher.file.random_state, block_seed);
}

TEST_F(cipher_test, eight_bytes_bring_the_cursor_round_and_raise_every_key_byte)
{
    // No byte of this key reaches 0xFF when raised by one, so the plain increment holds for all
    // eight positions. The fixture's 0xFE would be replaced by a draw instead.
    store_key("ABCDEFG");
    build_translation_table();
    reset_key_cursor();
    std::uint8_t block[8] = {};
    translate_block(block, 8);
    EXPECT_EQ(cipher.file.key_cursor, key_cursor_start);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(cipher.file.working_key[i], static_cast<std::uint8_t>(cipher.saved_key[i] + 1)) << i;
}

TEST_F(cipher_test, key_byte_reaching_ff_is_replaced_by_a_draw_and_ff_wraps_without_one)
{
    build_translation_table();
    // Set after the build, which would otherwise put the stored key back over these two bytes.
    cipher.file.working_key[0] = 0xFE;
    cipher.file.working_key[1] = 0xFF;
    cipher.file.key_cursor = 0;
    std::uint8_t block[2] = {};
    translate_block(block, 2);

    seed_random(block_seed);
    const std::uint16_t draw = next_random();
    // Adding 255 in eight bits is the same as subtracting one: a draw with low byte 0x10 leaves
    // 0x0F.
    EXPECT_EQ(cipher.file.working_key[0], static_cast<std::uint8_t>((draw & 0xFF) + 255));
    EXPECT_EQ(cipher.file.working_key[1], 0x00);
    EXPECT_EQ(cipher.file.random_state, static_cast<std::uint32_t>(block_seed) * 22695477u + 1u) << "exactly one draw";
    EXPECT_EQ(cipher.file.key_cursor, 2);
}

TEST_F(cipher_test, each_byte_is_xored_with_a_seven_step_walk_from_its_key_byte)
{
    build_translation_table();
    reset_key_cursor();
    std::uint8_t block[3] = {0x00, 0xFF, 0x5A};
    const std::uint8_t original[3] = {0x00, 0xFF, 0x5A};
    // The key bytes must be taken before translating, because translate_block changes each one it
    // uses.
    const file_start before = save_file_start();
    translate_block(block, 3);
    for (int i = 0; i < 3; ++i) {
        std::uint8_t v = before.working_key[(key_cursor_start + i) % 8];
        std::uint8_t mask = 0;
        for (std::size_t c = 0; c < 7; ++c) {
            // Each value read picks the row for the next column. From 'K' (0x4B) the first six
            // steps give 0x96, 0xFB, 0x74, 0x64, 0x62 and 0x61, so column 6 is read in row 0x61.
            v = cipher.table[v][c];
            mask ^= v;
        }
        EXPECT_EQ(block[i], original[i] ^ mask) << "byte " << i;
    }
}

TEST_F(cipher_test, translating_twice_from_the_same_state_restores_the_block)
{
    std::array<std::uint8_t, block_size> block;
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const auto original = block;

    build_translation_table();
    reset_key_cursor();
    const file_start start = save_file_start();
    translate_block(block.data(), block_size);
    // Without this check a translation that changed nothing would also pass the round trip.
    EXPECT_NE(block, original);
    // The mask depends on the key bytes and the cursor, both moved on by the first pass; only from
    // the same start does the second XOR cancel the first.
    restore_file_start(start);
    translate_block(block.data(), block_size);
    EXPECT_EQ(block, original);
}

TEST_F(cipher_test, consecutive_blocks_continue_the_key_but_restart_the_source)
{
    build_translation_table();
    reset_key_cursor();
    std::array<std::uint8_t, 2 * block_size> whole{};
    translate_block(whole.data(), block_size);
    const file_start after_first = save_file_start();
    translate_block(whole.data() + block_size, block_size);

    // The second block equals a first block translated from the state the
    // first one left, with the source restarted from the block seed.
    std::array<std::uint8_t, block_size> second{};
    restore_file_start(after_first);
    cipher.file.random_state = 12345;  // overwritten by the reseed
    translate_block(second.data(), block_size);
    EXPECT_TRUE(std::equal(second.begin(), second.end(), whole.begin() + block_size));
}

TEST_F(cipher_test, forgetting_the_key_leaves_no_byte_of_the_state_set)
{
    build_translation_table();
    reset_key_cursor();
    std::array<std::uint8_t, 3 * block_size + 100> file{};
    // The last call is shortened to the bytes that remain, so the state is also left in the middle
    // of a block.
    for (std::size_t at = 0; at < file.size(); at += block_size)
        translate_block(file.data() + at, static_cast<std::uint32_t>(std::min(block_size, file.size() - at)));
    forget_key();
    // Counts zeros over the whole object, padding included, so a field added to it must also be
    // zero after forget_key.
    const auto* byte = reinterpret_cast<const std::uint8_t*>(&cipher);
    EXPECT_EQ(std::count(byte, byte + sizeof cipher, 0), static_cast<std::ptrdiff_t>(sizeof cipher));
}

}  // namespace
}  // namespace xlat
