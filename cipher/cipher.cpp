// The cipher's operations over the state each is handed, and the table of
// the translation forms the product chooses from.
#include "cipher/cipher.h"

#include <cstring>

#include "cipher/internal.h"

namespace xlat {

void reset_random(cipher_state& state) { state.file.random_state = random_start; }

void seed_random(cipher_state& state, std::uint16_t seed) { state.file.random_state = seed; }

std::uint16_t next_random(cipher_state& state)
{
    std::uint32_t& source = state.file.random_state;
    source = next_source_state(source);
    return static_cast<std::uint16_t>((source >> 16) & 0x7FFFu);
}

void store_key(cipher_state& state, const char* key)
{
    for (std::size_t i = 0; i < key_length; ++i)
        state.saved_key[i] = static_cast<std::uint8_t>(key[i]);
    state.saved_key[key_length] = 0;
}

namespace {

// What the translation reads of the table instead of the table itself, made
// here whenever the table is set, and only here.
void derive_from_table(cipher_state& state)
{
    for (std::size_t k = 0; k < table_rows; ++k) {
        auto v = static_cast<std::uint8_t>(k);
        std::uint8_t m = 0;
        for (std::size_t c = 0; c < table_columns; ++c) {
            v = state.table[v][c];
            m ^= v;
        }
        state.masks[k] = m;
    }
#if XLAT_LANES
    lanes::spread_masks(state);
#endif
}

}  // namespace

void build_translation_table(cipher_state& state)
{
    std::memcpy(state.file.working_key, state.saved_key, sizeof state.file.working_key);
    for (std::size_t c = 0; c < table_columns; ++c)
        state.table[0][c] = state.file.working_key[c];
    // Each row draws six values and keeps only the last; the draw count is
    // part of the format because it moves the source for the next file.
    for (std::size_t r = 1; r < table_rows; ++r) {
        for (std::size_t c = 0; c < table_columns - 1; ++c) {
            state.table[r][c] = static_cast<std::uint8_t>(state.table[r - 1][c] + 1);
            state.table[r][table_columns - 1] = static_cast<std::uint8_t>(next_random(state));
        }
    }
    derive_from_table(state);
}

void set_table(cipher_state& state, const std::uint8_t (&table)[table_rows][table_columns])
{
    std::memcpy(state.table, table, sizeof state.table);
    derive_from_table(state);
}

void reset_key_cursor(cipher_state& state) { state.file.key_cursor = key_cursor_start; }

file_start save_file_start(const cipher_state& state) { return state.file; }

void restore_file_start(cipher_state& state, const file_start& start) { state.file = start; }

namespace {

constexpr bool always() { return true; }

#if XLAT_AVX2
bool has_avx2() { return __builtin_cpu_supports("avx2"); }
#endif

}  // namespace

constexpr translation_form translation_forms[] = {
#if XLAT_AVX2
    {"avx2", has_avx2, translate_block_avx2},
#endif
#if XLAT_ROWS_SSE2
    {"sse2", always, translate_block_sse2},
#endif
#if XLAT_ROWS_NEON
    {"neon", always, translate_block_neon},
#endif
#if XLAT_ROWS_WASM
    {"wasm", always, translate_block_wasm},
#endif
    {"compact", always, translate_block_compact},
};
constexpr std::size_t translation_form_count = sizeof translation_forms / sizeof translation_forms[0];

namespace {

// The first available form from the i-th on: the product's is a constant
// in builds that need no look at the processor.
constexpr std::size_t first_available(std::size_t i)
{
    while (!translation_forms[i].available())
        ++i;
    return i;
}

}  // namespace

const translation_form& translation_form_taken()
{
    static const std::size_t best = first_available(0);
    return translation_forms[best];
}

void translate_block(cipher_state& state, std::uint8_t* block, std::uint32_t length)
{
    static const auto best = translation_form_taken().translate;
    best(state, block, length);
}

}  // namespace xlat
