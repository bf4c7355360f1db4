// The source, the key schedule and the rules of the block translation,
// through the product's form; and that the wipe leaves nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "cipher/internal.h"

namespace xlat {
namespace {

// Each case builds a state of its own: the fixture is made anew for each.
class cipher_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_random(state);
        store_key(state, "Key\xF0\xFE\xFFz");
    }

    cipher_state state;
    file_start& file = state.file;
};

TEST_F(cipher_test, table_rows_follow_the_key_and_column_six_follows_the_source)
{
    const std::uint32_t state_before = file.random_state;
    build_translation_table(state);

    const std::uint8_t key[7] = {'K', 'e', 'y', 0xF0, 0xFE, 0xFF, 'z'};
    for (std::size_t c = 0; c < 7; ++c)
        EXPECT_EQ(state.table[0][c], key[c]) << "column " << c;
    for (std::size_t r = 0; r < 256; ++r) {
        for (std::size_t c = 0; c < 6; ++c)
            ASSERT_EQ(state.table[r][c], static_cast<std::uint8_t>(key[c] + r)) << r << "," << c;
    }
    EXPECT_EQ(state.table[16][3], 0x00);  // 0xF0 wraps in row 16

    // Column 6 keeps every sixth draw; 255 * 6 draws in all.
    file.random_state = state_before;
    for (std::size_t r = 1; r < 256; ++r) {
        std::uint16_t draw = 0;
        for (int i = 0; i < 6; ++i)
            draw = next_random(state);
        ASSERT_EQ(state.table[r][6], draw & 0xFF) << "row " << r;
    }
    const std::uint32_t state_after_one_table = file.random_state;

    file.random_state = state_before;
    build_translation_table(state);
    EXPECT_EQ(file.random_state, state_after_one_table);
}

TEST_F(cipher_test, successive_tables_share_key_columns_but_not_column_six)
{
    build_translation_table(state);
    std::uint8_t first[256][7];
    std::memcpy(first, state.table, sizeof first);
    build_translation_table(state);
    int same_column_six = 0;
    for (std::size_t r = 0; r < 256; ++r) {
        for (std::size_t c = 0; c < 6; ++c)
            ASSERT_EQ(state.table[r][c], first[r][c]);
        same_column_six += state.table[r][6] == first[r][6];
    }
    EXPECT_LT(same_column_six, 16);
}

TEST_F(cipher_test, table_build_restores_the_working_key_zero_byte_included)
{
    build_translation_table(state);
    std::memset(file.working_key, 0x55, sizeof file.working_key);
    build_translation_table(state);
    EXPECT_EQ(0, std::memcmp(file.working_key, state.saved_key, 8));
    EXPECT_EQ(file.working_key[7], 0);
}

TEST(random_source, draws_stay_within_fifteen_bits_and_follow_the_recurrence)
{
    const auto state = std::make_unique<cipher_state>();
    std::uint32_t& source = state->file.random_state;
    source = 0xFFFFFFFF;
    for (int i = 0; i < 100000; ++i) {
        const std::uint32_t before = source;
        const std::uint16_t draw = next_random(*state);
        ASSERT_LE(draw, 32767);
        ASSERT_EQ(source, before * 22695477u + 1u);
        ASSERT_EQ(draw, (source >> 16) & 0x7FFF);
    }
    seed_random(*state, 0xBEEF);
    EXPECT_EQ(source, 0xBEEFu);
}

TEST_F(cipher_test, zero_length_block_only_reseeds)
{
    build_translation_table(state);
    reset_key_cursor(state);
    const file_start before = save_file_start(state);
    std::uint8_t block[1] = {0x42};
    translate_block(state, block, 0);
    EXPECT_EQ(block[0], 0x42);
    EXPECT_EQ(0, std::memcmp(before.working_key, file.working_key, sizeof before.working_key));
    EXPECT_EQ(file.key_cursor, before.key_cursor);
    EXPECT_EQ(file.random_state, block_seed);
}

TEST_F(cipher_test, eight_bytes_bring_the_cursor_round_and_raise_every_key_byte)
{
    store_key(state, "ABCDEFG");
    build_translation_table(state);
    reset_key_cursor(state);
    std::uint8_t block[8] = {};
    translate_block(state, block, 8);
    EXPECT_EQ(file.key_cursor, key_cursor_start);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(file.working_key[i], static_cast<std::uint8_t>(state.saved_key[i] + 1)) << i;
}

TEST_F(cipher_test, key_byte_reaching_ff_is_replaced_by_a_draw_and_ff_wraps_without_one)
{
    build_translation_table(state);
    file.working_key[0] = 0xFE;
    file.working_key[1] = 0xFF;
    file.key_cursor = 0;
    std::uint8_t block[2] = {};
    translate_block(state, block, 2);

    seed_random(state, block_seed);
    const std::uint16_t draw = next_random(state);
    EXPECT_EQ(file.working_key[0], static_cast<std::uint8_t>((draw & 0xFF) + 255));
    EXPECT_EQ(file.working_key[1], 0x00);
    EXPECT_EQ(file.random_state, static_cast<std::uint32_t>(block_seed) * 22695477u + 1u) << "exactly one draw";
    EXPECT_EQ(file.key_cursor, 2);
}

TEST_F(cipher_test, each_byte_is_xored_with_a_seven_step_walk_from_its_key_byte)
{
    build_translation_table(state);
    reset_key_cursor(state);
    std::uint8_t block[3] = {0x00, 0xFF, 0x5A};
    const std::uint8_t original[3] = {0x00, 0xFF, 0x5A};
    const file_start before = save_file_start(state);
    translate_block(state, block, 3);
    for (int i = 0; i < 3; ++i) {
        std::uint8_t v = before.working_key[(key_cursor_start + i) % 8];
        std::uint8_t mask = 0;
        for (std::size_t c = 0; c < 7; ++c) {
            v = state.table[v][c];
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

    build_translation_table(state);
    reset_key_cursor(state);
    const file_start start = save_file_start(state);
    translate_block(state, block.data(), block_size);
    EXPECT_NE(block, original);
    restore_file_start(state, start);
    translate_block(state, block.data(), block_size);
    EXPECT_EQ(block, original);
}

TEST_F(cipher_test, consecutive_blocks_continue_the_key_but_restart_the_source)
{
    build_translation_table(state);
    reset_key_cursor(state);
    std::array<std::uint8_t, 2 * block_size> whole{};
    translate_block(state, whole.data(), block_size);
    const file_start after_first = save_file_start(state);
    translate_block(state, whole.data() + block_size, block_size);

    // The second block equals a first block translated from the state the
    // first one left, with the source restarted from the block seed.
    std::array<std::uint8_t, block_size> second{};
    restore_file_start(state, after_first);
    file.random_state = 12345;  // overwritten by the reseed
    translate_block(state, second.data(), block_size);
    EXPECT_TRUE(std::equal(second.begin(), second.end(), whole.begin() + block_size));
}

// Several blocks of one file from where the fixture's key leaves the state.
void translate_file(cipher_state& state, std::uint8_t* content, std::size_t size)
{
    build_translation_table(state);
    reset_key_cursor(state);
    for (std::size_t at = 0; at < size; at += block_size)
        translate_block(state, content + at, static_cast<std::uint32_t>(std::min(block_size, size - at)));
}

TEST_F(cipher_test, the_wipe_leaves_no_byte_of_the_state_set)
{
    std::array<std::uint8_t, 3 * block_size + 100> content{};
    translate_file(state, content.data(), content.size());
    wipe(&state, sizeof state);
    const auto* byte = reinterpret_cast<const std::uint8_t*>(&state);
    EXPECT_EQ(std::count(byte, byte + sizeof state, 0), static_cast<std::ptrdiff_t>(sizeof state));
}

// Nothing a run kept (the lanes' kept draws among it) outlives the wipe: a
// wiped state is a new one.
TEST_F(cipher_test, a_wiped_state_translates_as_a_new_one)
{
    std::vector<std::uint8_t> used(2 * block_size, 0x11);
    translate_file(state, used.data(), used.size());
    wipe(&state, sizeof state);
    const auto fresh = std::make_unique<cipher_state>();
    for (cipher_state* run : {&state, fresh.get()}) {
        reset_random(*run);
        store_key(*run, "Anew123");
    }
    std::vector<std::uint8_t> again(2 * block_size + 5, 0x22);
    std::vector<std::uint8_t> expected = again;
    translate_file(state, again.data(), again.size());
    translate_file(*fresh, expected.data(), expected.size());
    EXPECT_EQ(again, expected);
}

TEST(wipe, zeroes_exactly_the_bytes_it_is_given)
{
    for (const std::size_t size : {0, 1, 7, 64}) {
        std::array<std::uint8_t, 66> buffer;
        buffer.fill(0xA5);
        wipe(buffer.data() + 1, size);
        for (std::size_t i = 0; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], i >= 1 && i <= size ? 0 : 0xA5) << size << " bytes, at " << i;
    }
}

}  // namespace
}  // namespace xlat
