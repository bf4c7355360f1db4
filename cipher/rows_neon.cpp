// The 16-byte form on aarch64, where NEON is always present.
#include "cipher/lanes.h"

#if XLAT_ROWS_NEON
#include "cipher/internal.h"
#include "cipher/rows.h"

void xlat::translate_block_neon(cipher_state& state, std::uint8_t* block, std::uint32_t length)
{
    lanes::translate_with(lanes::schedule_draws, lanes::translate_rows<16>, state, block, length);
}
#endif
