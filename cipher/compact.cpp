// The block translation one byte at a time over the table's masks: small
// enough for a 64 KiB segment, and the form taken wherever no SIMD form is:
// DOS, 32-bit ARM, 32-bit x86 without AVX2, builds with XLAT_SIMD off.
#include "cipher/internal.h"

namespace xlat {

void translate_block_compact(cipher_state& state, std::uint8_t* block, std::uint32_t length)
{
    seed_random(state, block_seed);
    std::uint8_t* key = state.file.working_key;
    unsigned cursor = static_cast<unsigned>(state.file.key_cursor);
    for (std::uint32_t i = 0; i < length; ++i) {
        block[i] ^= state.masks[key[cursor]];
        if (++key[cursor] == 0xFF)
            key[cursor] = static_cast<std::uint8_t>(next_random(state) - 1);  // the draw mod 256, minus 1
        cursor = (cursor + 1) & 7;
    }
    state.file.key_cursor = static_cast<std::int16_t>(cursor);
}

}  // namespace xlat
