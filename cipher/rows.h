// The SIMD forms of the block translation, written once over the vector
// width N (16 or 32 bytes) in the compilers' vector extensions. Each
// instruction set builds it in its own file: every helper here has internal
// linkage, so no copy built for one set can stand in for another's.
//
// A chunk is N visits of all eight lanes (8 N bytes): one row of N masks per
// lane, interleaved onto the chunk. Interleaves work within 16-byte groups,
// which every set shuffles cheaply; group h of the k-th interleaved vector
// belongs at byte 128 h + 16 k of its chunk, so a 32-byte vector is XOR-ed
// on a half at a time.
#pragma once

#include <cstring>
#include <utility>

#include "cipher/lanes.h"

namespace xlat::lanes {
namespace {

template <class S, int N>
struct vector_of {
    typedef S type __attribute__((vector_size(N)));
};

template <int N>
using bytes = typename vector_of<std::uint8_t, N>::type;
using times8 = vector_of<std::int16_t, 16>::type;

template <class V>
V load(const void* p)
{
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
void store(void* p, V v)
{
    std::memcpy(p, &v, sizeof v);
}

// Element i of the interleave of a and b (b's elements numbered from n on),
// per elements to a 16-byte group: the low or the high half of each group,
// a's and b's alternating.
constexpr int interleave_index(int n, int per, bool high, int i)
{
    const int from = i / per * per + (high ? per / 2 : 0) + i % per / 2;
    return i % 2 == 0 ? from : n + from;
}

template <class S, bool high, int N, std::size_t... I>
bytes<N> interleave(bytes<N> a, bytes<N> b, std::index_sequence<I...>)
{
    using elements = typename vector_of<S, N>::type;
    constexpr int n = N / static_cast<int>(sizeof(S));
    constexpr int per = 16 / static_cast<int>(sizeof(S));
    return (bytes<N>)__builtin_shufflevector((elements)a, (elements)b,
                                             interleave_index(n, per, high, static_cast<int>(I))...);
}

template <class S, bool high, int N>
bytes<N> zip(bytes<N> a, bytes<N> b)
{
    return interleave<S, high, N>(a, b, std::make_index_sequence<N / sizeof(S)>());
}

// XORs a 32-byte interleaved vector onto its two pieces of a chunk, 128
// bytes apart, a half at a time: a shuffle across the halves is slow on some
// processors. Copied out, the upper half is extracted in one step.
[[gnu::always_inline]] inline void xor_halves_onto(std::uint8_t* low, bytes<32> v)
{
    bytes<16> half[2];
    std::memcpy(half, &v, sizeof half);
    store(low, load<bytes<16>>(low) ^ half[0]);
    store(low + 128, load<bytes<16>>(low + 128) ^ half[1]);
}

// XORs interleaved vectors k and k + 1 onto their pieces of a chunk.
template <int N>
[[gnu::always_inline]] inline void xor_pair_onto(std::uint8_t* chunk, int k, bytes<N> v, bytes<N> w)
{
    std::uint8_t* low = chunk + 16 * k;
    if constexpr (N == 16) {
        store(low, load<bytes<N>>(low) ^ v);
        store(low + 16, load<bytes<N>>(low + 16) ^ w);
    } else {
        xor_halves_onto(low, v);
        xor_halves_onto(low + 16, w);
    }
}

// Interleaves eight lane rows onto a chunk, row j onto bytes j, j+8, ...,
// and XORs them in.
template <int N>
[[gnu::always_inline]] inline void apply(const bytes<N> (&row)[count], std::uint8_t* chunk)
{
    using vec = bytes<N>;
    const vec a0 = zip<std::uint8_t, false, N>(row[0], row[1]), a1 = zip<std::uint8_t, true, N>(row[0], row[1]);
    const vec b0 = zip<std::uint8_t, false, N>(row[2], row[3]), b1 = zip<std::uint8_t, true, N>(row[2], row[3]);
    const vec c0 = zip<std::uint8_t, false, N>(row[4], row[5]), c1 = zip<std::uint8_t, true, N>(row[4], row[5]);
    const vec d0 = zip<std::uint8_t, false, N>(row[6], row[7]), d1 = zip<std::uint8_t, true, N>(row[6], row[7]);
    const vec ab0 = zip<std::uint16_t, false, N>(a0, b0), ab1 = zip<std::uint16_t, true, N>(a0, b0);
    const vec ab2 = zip<std::uint16_t, false, N>(a1, b1), ab3 = zip<std::uint16_t, true, N>(a1, b1);
    const vec cd0 = zip<std::uint16_t, false, N>(c0, d0), cd1 = zip<std::uint16_t, true, N>(c0, d0);
    const vec cd2 = zip<std::uint16_t, false, N>(c1, d1), cd3 = zip<std::uint16_t, true, N>(c1, d1);
    xor_pair_onto<N>(chunk, 0, zip<std::uint32_t, false, N>(ab0, cd0), zip<std::uint32_t, true, N>(ab0, cd0));
    xor_pair_onto<N>(chunk, 2, zip<std::uint32_t, false, N>(ab1, cd1), zip<std::uint32_t, true, N>(ab1, cd1));
    xor_pair_onto<N>(chunk, 4, zip<std::uint32_t, false, N>(ab2, cd2), zip<std::uint32_t, true, N>(ab2, cd2));
    xor_pair_onto<N>(chunk, 6, zip<std::uint32_t, false, N>(ab3, cd3), zip<std::uint32_t, true, N>(ab3, cd3));
}

// Where take is set, fresh; elsewhere, kept.
template <class V>
V take_where(V take, V kept, V fresh)
{
    return (kept & ~take) | (fresh & take);
}

// From stretch_ramp + 63 - x on, the bytes are set past visit x of a stretch:
// a lane that draws on visit x keeps its old run up to x and takes its new
// one after it.
inline constexpr std::uint8_t stretch_ramp[2 * stretch_visits] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The byte at which a lane, at its start value on visit 0, first draws: on
// the visit that finds 0xFE.
inline std::uint32_t first_draw_byte(const int (&start)[count], int lane)
{
    return ((0xFEu - static_cast<std::uint32_t>(start[lane])) & 0xFFu) * count + static_cast<std::uint32_t>(lane);
}

inline times8 least(times8 a, times8 b) { return a < b ? a : b; }

// The least of eight values, in every element.
inline times8 smallest(times8 t)
{
    t = least(t, __builtin_shufflevector(t, t, 4, 5, 6, 7, 0, 1, 2, 3));
    t = least(t, __builtin_shufflevector(t, t, 2, 3, 0, 1, 6, 7, 4, 5));
    return least(t, __builtin_shufflevector(t, t, 1, 0, 3, 2, 5, 4, 7, 6));
}

// The draws, before any byte is touched. Lane j holds bytes j, j+8, ..., so
// a draw's byte index names its lane, and the eight lanes' next draw bytes
// are distinct. They stay in one vector (a block's bytes and the 2048 past
// them fit in 16 bits), sorted, so that the next draw is always the first
// and the chain from one draw to the next is a handful of instructions: the
// first moves on by its step and goes back in at its place.
inline void schedule_draws(const int (&start)[count], std::uint32_t length, std::uint16_t* draws)
{
    // Sorted by a network of compare-exchanges, which does not branch.
    static constexpr int network[19][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2}, {1, 3}, {4, 6},
                                           {5, 7}, {1, 2}, {5, 6}, {0, 4}, {1, 5}, {2, 6}, {3, 7},
                                           {2, 4}, {3, 5}, {1, 2}, {3, 4}, {5, 6}};
    int first[count];
    for (int j = 0; j < count; ++j)
        first[j] = static_cast<int>(first_draw_byte(start, j));
    for (const auto& pair : network) {
        const int a = first[pair[0]];
        const int b = first[pair[1]];
        first[pair[0]] = a < b ? a : b;
        first[pair[1]] = a < b ? b : a;
    }
    times8 times;
    for (int j = 0; j < count; ++j)
        times[j] = static_cast<std::int16_t>(first[j]);
    const times8 none = {};
    const times8 beyond = {0, 0, 0, 0, 0, 0, 0, 0x7FFF};
    std::size_t n = 0;  // at most draw_capacity, by the bound
    for (;;) {
        const auto byte = static_cast<std::uint16_t>(times[0]);
        if (byte >= length)
            break;
        draws[n] = byte;
        const auto step = static_cast<std::int16_t>(block_draws.step[n++]);
        // Every time before the moved one shifts down a place, it takes the
        // next, and every time after stays.
        const times8 moved = __builtin_shufflevector(times, times, 0, 0, 0, 0, 0, 0, 0, 0) + step;
        const times8 rest = __builtin_shufflevector(times, none, 1, 2, 3, 4, 5, 6, 7, 8) | beyond;
        const times8 later = moved < times ? times : moved;
        times = rest < later ? rest : later;
    }
    draws[n] = no_draw;
}

// Then the planned stretches of chunks, each lane's row read from where the
// plan says, once the rows it writes out are written.
template <int N>
void translate_rows(std::uint8_t* block, const block_plan& plan, spread_rows& spread)
{
    using vec = bytes<N>;
    constexpr int stretch = stretch_visits / N;  // rows per lane
    constexpr std::uint32_t chunk_bytes = N * count;
    const auto* base = reinterpret_cast<const std::uint8_t*>(&spread);
    const written_row* w = plan.written;
    const written_row* const written_end = w + plan.written_count;
    for (int s = 0; s < plan.stretches; ++s) {
        for (; w != written_end && w->stretch == s; ++w) {
            const std::uint8_t* take = stretch_ramp + stretch_visits - 1 - w->visit;
            const auto* before = reinterpret_cast<const vec*>(base + w->before);
            const auto* after = reinterpret_cast<const vec*>(base + w->after);
            auto* row = reinterpret_cast<vec*>(spread.written[w->lane]);
            for (int c = 0; c < stretch; ++c)
                store(row + c, take_where(load<vec>(take + c * N), load<vec>(before + c), load<vec>(after + c)));
        }
        const std::uint16_t* at = plan.row[s];
        const vec* source[count];  // row c of lane j is source[j][c]
        for (int j = 0; j < count; ++j)
            source[j] = reinterpret_cast<const vec*>(base + at[j]);
        std::uint8_t* chunk = block + static_cast<std::uint32_t>(s) * stretch_bytes;
        for (int c = 0; c < stretch; ++c) {
            const vec row[count] = {load<vec>(source[0] + c), load<vec>(source[1] + c), load<vec>(source[2] + c),
                                    load<vec>(source[3] + c), load<vec>(source[4] + c), load<vec>(source[5] + c),
                                    load<vec>(source[6] + c), load<vec>(source[7] + c)};
            apply<N>(row, chunk + static_cast<std::uint32_t>(c) * chunk_bytes);
        }
    }
}

}  // namespace
}  // namespace xlat::lanes
