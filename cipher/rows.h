// The stretch loop of the SIMD forms, written once over a vector type V:
//   V::vec, V::visits (bytes per row, one visit each), V::stretch (rows per
//   lane in a stretch), V::load, V::take_after(x, kept, fresh) (fresh in
//   bytes past x, kept up to x), V::apply(rows, bytes) (interleave eight
//   lane rows onto the bytes of one chunk, row j onto bytes j, j+8, ..., and
//   XOR them in).
#pragma once

#include "cipher/lanes.h"

namespace xlat::lanes {
namespace {

// A lane that draws in the stretch gets its rows written out, from its old
// run before the draw and its new run after it; the other lanes' rows are
// read straight from the masks. Nothing branches on where the draws fall.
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

template <class V>
std::uint32_t translate_rows(std::uint8_t* block, std::uint32_t length, const draw*& next_draw)
{
    using vec = typename V::vec;
    constexpr std::uint32_t chunk_bytes = V::visits * count;
    constexpr std::uint32_t stretch_bytes = V::stretch * chunk_bytes;
    static vec rows[count][V::stretch];
    const draw* next = next_draw;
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
