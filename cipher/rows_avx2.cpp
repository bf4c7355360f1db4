// The 32-byte form, built with AVX2 enabled and called only where the
// processor has it.
#if XLAT_AVX2 && defined(__AVX2__)
#include "cipher/internal.h"
#include "cipher/rows.h"

void xlat::translate_block_avx2(cipher_state& state, std::uint8_t* block, std::uint32_t length)
{
    lanes::translate_with(lanes::schedule_draws, lanes::translate_rows<32>, state, block, length);
}
#endif
