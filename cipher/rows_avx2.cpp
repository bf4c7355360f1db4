// Built with AVX2 enabled; called only where the processor has it.
#include <immintrin.h>

#include "cipher/rows.h"

namespace xlat::lanes {
namespace {

struct avx2 {
    using vec = __m256i;
    static constexpr int visits = 32;
    static constexpr int stretch = 2;

    static vec load(const void* p) { return _mm256_loadu_si256(static_cast<const vec*>(p)); }

    // One instruction where SSE2 needs three rounds (every AVX2 processor
    // has SSE4.1).
    static __m128i smallest(__m128i t)
    {
        const __m128i least = _mm_minpos_epu16(t);
        return _mm_shuffle_epi32(_mm_shufflelo_epi16(least, 0), 0);
    }

    static vec take_after(int x, vec kept, vec fresh)
    {
        static constexpr std::uint8_t ramp[64] = {
            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        return _mm256_blendv_epi8(kept, fresh, load(ramp + 31 - x));
    }

    // The unpacks work within 128-bit halves: the low halves interleave
    // visits 0..15 and the high halves 16..31, joined at the end.
    static void apply(const vec (&row)[count], std::uint8_t* bytes)
    {
        const vec a0 = _mm256_unpacklo_epi8(row[0], row[1]), a1 = _mm256_unpackhi_epi8(row[0], row[1]);
        const vec b0 = _mm256_unpacklo_epi8(row[2], row[3]), b1 = _mm256_unpackhi_epi8(row[2], row[3]);
        const vec c0 = _mm256_unpacklo_epi8(row[4], row[5]), c1 = _mm256_unpackhi_epi8(row[4], row[5]);
        const vec d0 = _mm256_unpacklo_epi8(row[6], row[7]), d1 = _mm256_unpackhi_epi8(row[6], row[7]);
        const vec ab[4] = {_mm256_unpacklo_epi16(a0, b0), _mm256_unpackhi_epi16(a0, b0),
                           _mm256_unpacklo_epi16(a1, b1), _mm256_unpackhi_epi16(a1, b1)};
        const vec cd[4] = {_mm256_unpacklo_epi16(c0, d0), _mm256_unpackhi_epi16(c0, d0),
                           _mm256_unpacklo_epi16(c1, d1), _mm256_unpackhi_epi16(c1, d1)};
        vec pairs[8];  // pairs[p]: visits 2p, 2p+1 in the low half, 16+2p, 17+2p in the high
        for (int q = 0; q < 4; ++q) {
            pairs[2 * q] = _mm256_unpacklo_epi32(ab[q], cd[q]);
            pairs[2 * q + 1] = _mm256_unpackhi_epi32(ab[q], cd[q]);
        }
        auto* out = reinterpret_cast<vec*>(bytes);
        for (int p = 0; p < 4; ++p) {
            const vec low = _mm256_permute2x128_si256(pairs[2 * p], pairs[2 * p + 1], 0x20);
            const vec high = _mm256_permute2x128_si256(pairs[2 * p], pairs[2 * p + 1], 0x31);
            _mm256_storeu_si256(out + p, _mm256_xor_si256(load(out + p), low));
            _mm256_storeu_si256(out + 4 + p, _mm256_xor_si256(load(out + 4 + p), high));
        }
    }
};

}  // namespace

std::uint32_t translate_rows_avx2(std::uint8_t* block, std::uint32_t length, std::uint32_t& source_state, const draw*& next)
{
    return translate_rows<avx2>(block, length, source_state, next);
}

}  // namespace xlat::lanes
