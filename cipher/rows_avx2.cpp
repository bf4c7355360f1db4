// The 32-byte form, built with AVX2 enabled and called only where the
// processor has it.
#if XLAT_AVX2 && defined(__AVX2__)
#include "cipher/rows.h"

namespace xlat::lanes {

void schedule_draws_avx2(std::uint32_t length, std::uint16_t* draws) { schedule_draws(length, draws); }

void translate_rows_avx2(std::uint8_t* block, const block_plan& plan) { translate_rows<32>(block, plan); }

}  // namespace xlat::lanes
#endif
