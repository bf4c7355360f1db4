#include "cipher/cipher.h"

#include <cstring>

#if !XLAT_COMPACT
#include "cipher/lanes.h"
#endif

namespace xlat {

cipher_state cipher;
std::uint8_t table_masks[table_rows];
std::uint32_t random_state = random_start;

void reset_random() { random_state = random_start; }

void seed_random(std::uint16_t seed) { random_state = seed; }

std::uint16_t next_random()
{
    random_state = next_source_state(random_state);
    return static_cast<std::uint16_t>((random_state >> 16) & 0x7FFFu);
}

void store_key(const char* key)
{
    for (std::size_t i = 0; i < key_length; ++i)
        cipher.saved_key[i] = static_cast<std::uint8_t>(key[i]);
    cipher.saved_key[key_length] = 0;
}

void derive_masks()
{
    for (std::size_t k = 0; k < table_rows; ++k) {
        auto v = static_cast<std::uint8_t>(k);
        std::uint8_t m = 0;
        for (std::size_t c = 0; c < table_columns; ++c) {
            v = cipher.table[v][c];
            m ^= v;
        }
        table_masks[k] = m;
    }
#if !XLAT_COMPACT
    lanes::spread_masks();
#endif
}

void build_translation_table()
{
    for (std::size_t i = 0; i <= key_length; ++i)
        cipher.working_key[i] = cipher.saved_key[i];
    for (std::size_t c = 0; c < table_columns; ++c)
        cipher.table[0][c] = cipher.working_key[c];
    // Each row draws six values and keeps only the last; the draw count is
    // part of the format because it moves the source for the next file.
    for (std::size_t r = 1; r < table_rows; ++r) {
        for (std::size_t c = 0; c < table_columns - 1; ++c) {
            cipher.table[r][c] = static_cast<std::uint8_t>(cipher.table[r - 1][c] + 1);
            cipher.table[r][table_columns - 1] = static_cast<std::uint8_t>(next_random());
        }
    }
    derive_masks();
}

void reset_key_cursor() { cipher.key_cursor = key_cursor_start; }

file_start save_file_start()
{
    file_start start;
    std::memcpy(start.working_key, cipher.working_key, sizeof start.working_key);
    start.key_cursor = cipher.key_cursor;
    start.random_state = random_state;
    return start;
}

void restore_file_start(const file_start& start)
{
    std::memcpy(cipher.working_key, start.working_key, sizeof start.working_key);
    cipher.key_cursor = start.key_cursor;
    random_state = start.random_state;
}

void forget_key()
{
    std::memset(&cipher, 0, sizeof cipher);
    std::memset(table_masks, 0, sizeof table_masks);
#if !XLAT_COMPACT
    lanes::forget_schedules();
    lanes::spread_masks();
#endif
}

namespace {

constexpr bool always() { return true; }

#if XLAT_AVX2
bool has_avx2() { return __builtin_cpu_supports("avx2"); }
#endif

}  // namespace

constexpr translation_form translation_forms[] = {
#if !XLAT_COMPACT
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
    {"portable", always, translate_block_portable},
#endif
    {"compact", always, translate_block_compact},
};
constexpr std::size_t translation_form_count = sizeof translation_forms / sizeof translation_forms[0];

namespace {

using translate_fn = void (*)(std::uint8_t*, std::uint32_t);

// The first available form from the i-th on: the product's is a constant
// in builds that need no look at the processor.
constexpr translate_fn first_available(std::size_t i)
{
    while (!translation_forms[i].available())
        ++i;
    return translation_forms[i].translate;
}

}  // namespace

void translate_block(std::uint8_t* block, std::uint32_t length)
{
    static const translate_fn best = first_available(0);
    best(block, length);
}

}  // namespace xlat
