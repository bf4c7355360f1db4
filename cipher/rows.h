// The SIMD forms of the block translation, written once over a vector type V:
//   V::vec, V::visits (bytes per row, one visit each), V::stretch (rows per
//   lane in a stretch), V::smallest (the least of eight 16-bit values, in
//   every lane), V::load, V::take_after(x, kept, fresh) (fresh in
//   bytes past x, kept up to x), V::apply(rows, bytes) (interleave eight
//   lane rows onto the bytes of one chunk, row j onto bytes j, j+8, ..., and
//   XOR them in).
#pragma once

#include <emmintrin.h>

#include "cipher/lanes.h"

namespace xlat::lanes {
namespace {

// One of two pointers without a branch: compilers turn the plain ternary
// into a jump, and where the draws fall is unpredictable.
template <class T>
const T* pick(bool first, const T* a, const T* b)
{
    const auto mask = static_cast<std::uintptr_t>(0) - static_cast<std::uintptr_t>(first);
    const auto x = reinterpret_cast<std::uintptr_t>(a);
    const auto y = reinterpret_cast<std::uintptr_t>(b);
    return reinterpret_cast<const T*>(y ^ ((x ^ y) & mask));
}

// The draws, before any byte is touched. Lane j holds bytes j, j+8, ..., so
// a draw's byte index names its lane; the eight lanes' next draw bytes stay
// in one register (a block's bytes and the 2048 past them fit in 16 bits),
// so that the chain from one draw to the next is a few instructions long.
template <class V>
void schedule_draws(std::uint32_t length, std::uint32_t& source_state)
{
    alignas(16) std::int16_t first[count];
    for (int j = 0; j < count; ++j)
        first[j] = static_cast<std::int16_t>(first_draw_byte(j));
    __m128i times = _mm_load_si128(reinterpret_cast<const __m128i*>(first));
    std::uint32_t state = source_state;
    std::size_t n = 0;
    for (;;) {
        const __m128i next = V::smallest(times);
        const auto byte = static_cast<std::uint32_t>(_mm_cvtsi128_si32(next) & 0xFFFF);
        if (byte >= length)
            break;
        const __m128i step = _mm_set1_epi16(static_cast<short>(record_draw(state, n++, byte)));
        times = _mm_add_epi16(times, _mm_and_si128(_mm_cmpeq_epi16(times, next), step));
    }
    draws[n] = {no_draw, 0};
    source_state = state;
}

// Then whole stretches of V::stretch chunks. A lane that draws in the
// stretch gets its rows written out, from its old run before the draw and
// its new run after it; the other lanes' rows are read straight from the
// masks. Nothing branches on where the draws fall.
template <class V>
std::uint32_t translate_rows(std::uint8_t* block, std::uint32_t length, std::uint32_t& source_state,
                             const draw*& next_draw)
{
    schedule_draws<V>(length, source_state);
    using vec = typename V::vec;
    constexpr std::uint32_t chunk_bytes = V::visits * count;
    constexpr std::uint32_t stretch_bytes = V::stretch * chunk_bytes;
    static vec rows[count][V::stretch];
    const draw* next = draws;
    std::uint32_t at = 0;
    for (; at + stretch_bytes <= length; at += stretch_bytes) {
        const int first_visit = static_cast<int>(at / count);
        const vec* source[count];  // row c of lane j is source[j][c]
        for (int j = 0; j < count; ++j)
            source[j] = reinterpret_cast<const vec*>(mask_at(offset[j], first_visit));
        for (; next->byte < at + stretch_bytes; ++next) {
            const int visit = next->byte / count - first_visit;
            const int chunk = visit / V::visits;
            const int lane = take_draw(*next);
            const vec* before = source[lane];
            const auto* after = reinterpret_cast<const vec*>(mask_at(offset[lane], first_visit));
            const vec split = V::take_after(visit % V::visits, V::load(before + chunk), V::load(after + chunk));
            for (int c = 0; c < V::stretch; ++c)
                rows[lane][c] = V::load(pick(c < chunk, before, after) + c);
            rows[lane][chunk] = split;
            source[lane] = rows[lane];
        }
        for (int c = 0; c < V::stretch; ++c) {
            const vec row[count] = {V::load(source[0] + c), V::load(source[1] + c), V::load(source[2] + c),
                                    V::load(source[3] + c), V::load(source[4] + c), V::load(source[5] + c),
                                    V::load(source[6] + c), V::load(source[7] + c)};
            V::apply(row, block + at + static_cast<std::uint32_t>(c) * chunk_bytes);
        }
    }
    next_draw = next;
    return at;
}

}  // namespace
}  // namespace xlat::lanes
