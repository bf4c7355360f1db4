// The 16-byte form on x86, where the compiler targets SSE2 (every x86-64).
#include "cipher/lanes.h"

#if XLAT_ROWS_SSE2
#include "cipher/internal.h"
#include "cipher/rows.h"

void xlat::translate_block_sse2(cipher_state& state, std::uint8_t* block, std::uint32_t length)
{
    lanes::translate_with(lanes::schedule_draws, lanes::translate_rows<16>, state, block, length);
}
#endif
