// The 16-byte form on x86, where the compiler targets SSE2 (every x86-64).
#include "cipher/lanes.h"

#if XLAT_ROWS_SSE2
#include "cipher/rows.h"

namespace xlat::lanes {

void schedule_draws_sse2(std::uint32_t length, std::uint16_t* draws) { schedule_draws(length, draws); }

std::uint32_t translate_rows_sse2(std::uint8_t* block, std::uint32_t length, const std::uint16_t* draws, std::size_t& next)
{
    return translate_rows<16>(block, length, draws, next);
}

}  // namespace xlat::lanes
#endif
