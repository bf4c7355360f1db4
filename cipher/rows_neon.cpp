// The 16-byte form on aarch64, where NEON is always present.
#include "cipher/lanes.h"

#if XLAT_ROWS_NEON
#include "cipher/rows.h"

namespace xlat::lanes {

void schedule_draws_neon(std::uint32_t length, std::uint16_t* draws) { schedule_draws(length, draws); }

void translate_rows_neon(std::uint8_t* block, const block_plan& plan) { translate_rows<16>(block, plan); }

}  // namespace xlat::lanes
#endif
