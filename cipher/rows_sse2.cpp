#include <emmintrin.h>

#include "cipher/rows.h"

namespace xlat::lanes {
namespace {

struct sse2 {
    using vec = __m128i;
    static constexpr int visits = 16;
    static constexpr int stretch = 4;

    static vec load(const void* p) { return _mm_loadu_si128(static_cast<const vec*>(p)); }

    static __m128i smallest(__m128i t)
    {
        t = _mm_min_epi16(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(1, 0, 3, 2)));
        t = _mm_min_epi16(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(2, 3, 0, 1)));
        return _mm_min_epi16(t, _mm_or_si128(_mm_slli_epi32(t, 16), _mm_srli_epi32(t, 16)));
    }

    static vec take_after(int x, vec kept, vec fresh)
    {
        static constexpr std::uint8_t ramp[32] = {
            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        const vec take = load(ramp + 15 - x);
        return _mm_or_si128(_mm_andnot_si128(take, kept), _mm_and_si128(take, fresh));
    }

    static void apply(const vec (&row)[count], std::uint8_t* bytes)
    {
        const vec a0 = _mm_unpacklo_epi8(row[0], row[1]), a1 = _mm_unpackhi_epi8(row[0], row[1]);
        const vec b0 = _mm_unpacklo_epi8(row[2], row[3]), b1 = _mm_unpackhi_epi8(row[2], row[3]);
        const vec c0 = _mm_unpacklo_epi8(row[4], row[5]), c1 = _mm_unpackhi_epi8(row[4], row[5]);
        const vec d0 = _mm_unpacklo_epi8(row[6], row[7]), d1 = _mm_unpackhi_epi8(row[6], row[7]);
        const vec ab[4] = {_mm_unpacklo_epi16(a0, b0), _mm_unpackhi_epi16(a0, b0),
                           _mm_unpacklo_epi16(a1, b1), _mm_unpackhi_epi16(a1, b1)};
        const vec cd[4] = {_mm_unpacklo_epi16(c0, d0), _mm_unpackhi_epi16(c0, d0),
                           _mm_unpacklo_epi16(c1, d1), _mm_unpackhi_epi16(c1, d1)};
        auto* out = reinterpret_cast<vec*>(bytes);
        for (int q = 0; q < 4; ++q) {
            _mm_storeu_si128(out + 2 * q, _mm_xor_si128(load(out + 2 * q), _mm_unpacklo_epi32(ab[q], cd[q])));
            _mm_storeu_si128(out + 2 * q + 1, _mm_xor_si128(load(out + 2 * q + 1), _mm_unpackhi_epi32(ab[q], cd[q])));
        }
    }
};

}  // namespace

std::uint32_t translate_rows_sse2(std::uint8_t* block, std::uint32_t length, std::uint32_t& source_state, const draw*& next)
{
    return translate_rows<sse2>(block, length, source_state, next);
}

}  // namespace xlat::lanes
