#include "cipher/cipher.h"

#include <cstring>

#include "cipher/lanes.h"

// The build defines XLAT_SSE2 and XLAT_AVX2 where it compiles those forms.

namespace xlat {

cipher_state cipher;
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
}

void reset_key_cursor() { cipher.key_cursor = key_cursor_start; }

namespace lanes {

std::uint8_t masks[front_pad + 512 + 64];
int offset[count];
draw draws[block_size + 1];

}  // namespace lanes

namespace {

using lanes::draw;
using lanes::draws;
using lanes::no_draw;
constexpr int lanes_count = lanes::count;

std::uint8_t masks_table[table_rows][table_columns];
bool masks_ready = false;

// The masks depend on the table alone; they are derived again whenever the
// table is not the one they were derived from.
void refresh_masks()
{
    if (masks_ready && std::memcmp(masks_table, cipher.table, sizeof masks_table) == 0)
        return;
    std::memcpy(masks_table, cipher.table, sizeof masks_table);
    std::uint8_t mask[256];
    for (int k = 0; k < 256; ++k) {
        auto v = static_cast<std::uint8_t>(k);
        std::uint8_t m = 0;
        for (std::size_t c = 0; c < table_columns; ++c) {
            v = cipher.table[v][c];
            m ^= v;
        }
        mask[k] = m;
    }
    for (int k = -lanes::front_pad; k < 512 + 64; ++k)
        lanes::masks[lanes::front_pad + k] = mask[k & 0xFF];
    masks_ready = true;
}

// Takes the block's draws in byte order before any byte is touched, from the
// lanes' start values. Lane j holds bytes j, j+8, ..., so a draw's byte index
// names its lane.
void schedule_draws_portable(std::uint32_t length)
{
    std::uint32_t t[lanes_count];
    for (int j = 0; j < lanes_count; ++j)
        t[j] = lanes::first_draw_byte(j);
    std::uint32_t state = random_state;
    std::size_t n = 0;
    for (;;) {
        std::uint32_t next = t[0];
        for (int j = 1; j < lanes_count; ++j)
            next = t[j] < next ? t[j] : next;
        if (next >= length)
            break;
        const std::uint32_t again = next + lanes::record_draw(state, n++, next);
        for (int j = 0; j < lanes_count; ++j)
            t[j] = t[j] == next ? again : t[j];
    }
    draws[n] = {no_draw, 0};
    random_state = state;
}

void start_lanes()
{
    for (int j = 0; j < lanes_count; ++j)
        lanes::offset[j] = cipher.working_key[(cipher.key_cursor + j) & 7];
}

void finish_lanes(std::uint32_t length)
{
    for (int j = 0; j < lanes_count; ++j) {
        const auto visits = static_cast<int>((length + lanes_count - 1 - static_cast<std::uint32_t>(j)) / lanes_count);
        cipher.working_key[(cipher.key_cursor + j) & 7] = static_cast<std::uint8_t>((lanes::offset[j] + visits) & 0xFF);
    }
    cipher.key_cursor = static_cast<std::int16_t>((cipher.key_cursor + length) & 7);
}

// Bytes from..length-1, one at a time; next is the first draw not yet taken.
void translate_bytes(std::uint8_t* block, std::uint32_t from, std::uint32_t length, const draw* next)
{
    for (std::uint32_t i = from; i < length; ++i) {
        block[i] ^= *lanes::mask_at(lanes::offset[i % lanes_count], static_cast<int>(i / lanes_count));
        if (i == next->byte)
            lanes::take_draw(*next++);
    }
}

using row_form = std::uint32_t (*)(std::uint8_t*, std::uint32_t, std::uint32_t&, const draw*&);

void translate_with(row_form rows, std::uint8_t* block, std::uint32_t length)
{
    seed_random(block_seed);
    refresh_masks();
    start_lanes();
    const draw* next = draws;
    const std::uint32_t done = rows(block, length, random_state, next);
    translate_bytes(block, done, length, next);
    finish_lanes(length);
}

bool has_avx2()
{
#if XLAT_AVX2
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
#else
    return false;
#endif
}

}  // namespace

void translate_block_portable(std::uint8_t* block, std::uint32_t length)
{
    seed_random(block_seed);
    refresh_masks();
    start_lanes();
    schedule_draws_portable(length);
    translate_bytes(block, 0, length, draws);
    finish_lanes(length);
}

bool translate_block_sse2(std::uint8_t* block, std::uint32_t length)
{
#if XLAT_SSE2
    translate_with(lanes::translate_rows_sse2, block, length);
    return true;
#else
    (void)block;
    (void)length;
    return false;
#endif
}

bool translate_block_avx2(std::uint8_t* block, std::uint32_t length)
{
#if XLAT_AVX2
    if (has_avx2()) {
        translate_with(lanes::translate_rows_avx2, block, length);
        return true;
    }
#endif
    (void)block;
    (void)length;
    return false;
}

void translate_block(std::uint8_t* block, std::uint32_t length)
{
    if (!translate_block_avx2(block, length) && !translate_block_sse2(block, length))
        translate_block_portable(block, length);
}

}  // namespace xlat
