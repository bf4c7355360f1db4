#include "cipher/cipher.h"
#include "cipher/lanes.h"

namespace xlat {

namespace lanes {

std::uint8_t masks[front_pad + 512 + 64];
int offset[count];
draw draws[block_size + 1];

void spread_masks()
{
    for (int k = -front_pad; k < 512 + 64; ++k)
        masks[front_pad + k] = table_masks[k & 0xFF];
}

}  // namespace lanes

namespace {

using lanes::draw;
using lanes::draws;
using lanes::no_draw;
constexpr int lanes_count = lanes::count;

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

#if XLAT_ROWS_SSE2 || XLAT_AVX2 || XLAT_ROWS_NEON
using row_form = std::uint32_t (*)(std::uint8_t*, std::uint32_t, std::uint32_t&, const draw*&);

void translate_with(row_form rows, std::uint8_t* block, std::uint32_t length)
{
    seed_random(block_seed);
    start_lanes();
    const draw* next = draws;
    const std::uint32_t done = rows(block, length, random_state, next);
    translate_bytes(block, done, length, next);
    finish_lanes(length);
}
#endif

#if XLAT_AVX2
bool has_avx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

}  // namespace

void translate_block_portable(std::uint8_t* block, std::uint32_t length)
{
    seed_random(block_seed);
    start_lanes();
    schedule_draws_portable(length);
    translate_bytes(block, 0, length, draws);
    finish_lanes(length);
}

bool translate_block_sse2([[maybe_unused]] std::uint8_t* block, [[maybe_unused]] std::uint32_t length)
{
#if XLAT_ROWS_SSE2
    translate_with(lanes::translate_rows_sse2, block, length);
    return true;
#else
    return false;
#endif
}

bool translate_block_avx2([[maybe_unused]] std::uint8_t* block, [[maybe_unused]] std::uint32_t length)
{
#if XLAT_AVX2
    if (has_avx2()) {
        translate_with(lanes::translate_rows_avx2, block, length);
        return true;
    }
#endif
    return false;
}

bool translate_block_neon([[maybe_unused]] std::uint8_t* block, [[maybe_unused]] std::uint32_t length)
{
#if XLAT_ROWS_NEON
    translate_with(lanes::translate_rows_neon, block, length);
    return true;
#else
    return false;
#endif
}

}  // namespace xlat
