// Every form of the block translation against the literal one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "cipher/internal.h"
#include "support/literal.h"

namespace xlat {

void PrintTo(const translation_form& form, std::ostream* os) { *os << form.name; }

namespace {

bool always() { return true; }

// The product's choice, and every form of the table, wherever each runs.
std::vector<translation_form> forms()
{
    std::vector<translation_form> all{{"product", always, translate_block}};
    all.insert(all.end(), translation_forms, translation_forms + translation_form_count);
    return all;
}

// Each case builds a state of its own: the fixture is made anew for each.
class translate_form : public ::testing::TestWithParam<translation_form> {
protected:
    void SetUp() override
    {
        if (!GetParam().available())
            GTEST_SKIP() << "not on this processor";
    }

    cipher_state state;
    file_start& file = state.file;
};

// Key bytes that sit next to the draw and wrap rules turn up often.
std::uint8_t key_byte(std::mt19937& rng)
{
    static constexpr std::uint8_t edges[] = {0x00, 0x01, 0xFD, 0xFE, 0xFF};
    return rng() % 3 == 0 ? edges[rng() % 5] : static_cast<std::uint8_t>(rng());
}

std::uint32_t block_length(std::mt19937& rng)
{
    static constexpr std::uint32_t edges[] = {0, 1, 7, 8, 9, 127, 128, 129, 16383, 16384};
    return rng() % 2 == 0 ? edges[rng() % 10] : static_cast<std::uint32_t>(rng() % (block_size + 1));
}

void randomise_cipher(cipher_state& state, std::mt19937& rng)
{
    std::uint8_t table[table_rows][table_columns];
    for (auto& row : table)
        for (auto& cell : row)
            cell = static_cast<std::uint8_t>(rng());
    set_table(state, table);
    for (auto& b : state.file.working_key)
        b = key_byte(rng);
    state.file.key_cursor = static_cast<std::int16_t>(rng() % 8);
    state.file.random_state = static_cast<std::uint32_t>(rng());
}

// Translates data from the cipher state as it stands with the literal form
// and with the given one, and compares bytes and state. The form starts from
// another source state: every block reseeds it.
::testing::AssertionResult agrees_with_literal(cipher_state& state, translate_fn translate,
                                               std::vector<std::uint8_t>& data, std::uint32_t length)
{
    std::vector<std::uint8_t> expected = data;
    const file_start start = save_file_start(state);
    test::translate_block_literal(state, expected.data(), length);
    const file_start literal = save_file_start(state);
    restore_file_start(state, start);
    state.file.random_state = ~literal.random_state;
    translate(state, data.data(), length);
    if (data != expected)
        return ::testing::AssertionFailure() << "the bytes differ (length " << length << ")";
    if (std::memcmp(state.file.working_key, literal.working_key, sizeof literal.working_key) != 0)
        return ::testing::AssertionFailure() << "the working keys differ";
    if (state.file.key_cursor != literal.key_cursor)
        return ::testing::AssertionFailure() << "the key cursors differ";
    if (state.file.random_state != literal.random_state)
        return ::testing::AssertionFailure() << "the source states differ";
    return ::testing::AssertionSuccess();
}

// The start of a run's first file under key.
void start_file(cipher_state& state, const char* key)
{
    reset_random(state);
    store_key(state, key);
    build_translation_table(state);
    reset_key_cursor(state);
}

void translate_in_blocks(cipher_state& state, translate_fn translate, std::vector<std::uint8_t>& data)
{
    for (std::size_t at = 0; at < data.size(); at += block_size)
        translate(state, data.data() + at, static_cast<std::uint32_t>(std::min(block_size, data.size() - at)));
}

TEST_P(translate_form, agrees_with_the_literal_form_on_bytes_and_state)
{
    std::mt19937 rng(20261221);
    std::vector<std::uint8_t> data(block_size);
    for (int trial = 0; trial < 300; ++trial) {
        randomise_cipher(state, rng);
        // A few blocks in a row, as within one file: state carries over.
        for (int block = 0; block < 3; ++block) {
            const std::uint32_t length = block_length(rng);
            for (auto& b : data)
                b = static_cast<std::uint8_t>(rng());
            ASSERT_TRUE(agrees_with_literal(state, GetParam().translate, data, length))
                << "trial " << trial << " block " << block;
        }
    }
}

TEST_P(translate_form, a_key_byte_stuck_next_to_the_draw_rule_draws_in_byte_order)
{
    // Every key byte at 0xFE: all eight lanes draw within the first eight bytes,
    // so draws of several lanes fall into one 512-byte stretch.
    std::mt19937 rng(7);
    for (int trial = 0; trial < 50; ++trial) {
        randomise_cipher(state, rng);
        std::memset(file.working_key, 0xFE, sizeof file.working_key);
        std::vector<std::uint8_t> data(block_size, 0x33);
        ASSERT_TRUE(agrees_with_literal(state, GetParam().translate, data, block_size)) << "trial " << trial;
    }
}

// The draws of whole blocks are kept by the lanes' start values, which a long
// file's blocks soon repeat; a second file comes back to the same states.
TEST_P(translate_form, long_files_agree_with_the_literal_form_block_after_block)
{
    std::vector<std::uint8_t> data(block_size);
    for (const char* key : {"Settle1", "\x01\xFE\xFFkeys"}) {
        start_file(state, key);
        for (int block = 0; block < 400; ++block) {
            for (std::size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<std::uint8_t>(i * 7 + block);
            ASSERT_TRUE(agrees_with_literal(state, GetParam().translate, data, block_size)) << key << " block " << block;
        }
    }
}

TEST_P(translate_form, a_block_one_key_byte_away_from_a_kept_one_takes_its_own_draws)
{
    std::mt19937 rng(11);
    std::vector<std::uint8_t> data(block_size);
    for (int lane = 0; lane < 8; ++lane) {
        randomise_cipher(state, rng);
        const file_start kept = save_file_start(state);
        GetParam().translate(state, data.data(), block_size);
        restore_file_start(state, kept);
        std::uint8_t& key_byte = file.working_key[(file.key_cursor + lane) & 7];
        key_byte = static_cast<std::uint8_t>(key_byte + 1);
        ASSERT_TRUE(agrees_with_literal(state, GetParam().translate, data, block_size)) << "lane " << lane;
    }
}

TEST_P(translate_form, a_block_whose_kept_entry_was_taken_again_takes_its_own_draws)
{
    std::mt19937 rng(13);
    std::vector<std::uint8_t> data(block_size);
    randomise_cipher(state, rng);
    const file_start first = save_file_start(state);
    GetParam().translate(state, data.data(), block_size);
    // More new start states than entries: the first state's entry is taken
    // by a later one, and its index slot still names it.
    for (std::size_t block = 0; block < 2 * lanes::kept_count; ++block) {
        for (auto& b : file.working_key)
            b = static_cast<std::uint8_t>(rng());
        GetParam().translate(state, data.data(), block_size);
    }
    restore_file_start(state, first);
    ASSERT_TRUE(agrees_with_literal(state, GetParam().translate, data, block_size));
}

// A state holds all that its file's keystream depends on, the lanes' kept
// draws and spread masks included: two files in flight, a block of each in
// turn under different keys, translate as each does alone.
TEST_P(translate_form, two_states_in_turn_translate_as_each_alone)
{
    const char* keys[2] = {"Settle1", "\x01\xFE\xFFkeys"};
    const auto other = std::make_unique<cipher_state>();
    cipher_state* in_flight[2] = {&state, other.get()};
    std::vector<std::uint8_t> data[2];
    std::vector<std::uint8_t> alone[2];
    for (int f = 0; f < 2; ++f) {
        data[f].resize(64 * block_size + 300 * static_cast<std::size_t>(f));
        for (std::size_t i = 0; i < data[f].size(); ++i)
            data[f][i] = static_cast<std::uint8_t>(i * 13 + static_cast<std::size_t>(f));
        alone[f] = data[f];
        const auto solo = std::make_unique<cipher_state>();
        start_file(*solo, keys[f]);
        translate_in_blocks(*solo, test::translate_block_literal, alone[f]);
        start_file(*in_flight[f], keys[f]);
    }
    for (std::size_t at = 0; at < data[1].size(); at += block_size)
        for (int f = 0; f < 2; ++f)
            if (at < data[f].size())
                GetParam().translate(*in_flight[f], data[f].data() + at,
                                     static_cast<std::uint32_t>(std::min(block_size, data[f].size() - at)));
    EXPECT_TRUE(data[0] == alone[0]) << "the first file";
    EXPECT_TRUE(data[1] == alone[1]) << "the second file";
}

// What the build and the processor have decides, and nothing else: the
// widest SIMD form, compact where there is none.
TEST(forms, the_product_takes_the_widest_form_the_processor_has)
{
    const char* expected = "compact";
#if XLAT_ROWS_WASM
    expected = "wasm";
#endif
#if XLAT_ROWS_NEON
    expected = "neon";
#endif
#if XLAT_ROWS_SSE2
    expected = "sse2";
#endif
#if XLAT_AVX2
    if (__builtin_cpu_supports("avx2"))
        expected = "avx2";
#endif
    EXPECT_STREQ(translation_form_taken().name, expected);
}

INSTANTIATE_TEST_SUITE_P(forms, translate_form, ::testing::ValuesIn(forms()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace xlat
