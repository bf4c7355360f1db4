// The 16-byte form on x86, where the compiler targets SSE2 (every x86-64).
#include "cipher/lanes.h"

#if XLAT_ROWS_SSE2
#include "cipher/rows.h"

namespace xlat::lanes {

void schedule_draws_sse2(std::uint32_t length, std::uint16_t* draws) { schedule_draws(length, draws); }

void translate_rows_sse2(std::uint8_t* block, const block_plan& plan) { translate_rows<16>(block, plan); }

}  // namespace xlat::lanes
#endif
