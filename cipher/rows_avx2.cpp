// The 32-byte form, built with AVX2 enabled and called only where the
// processor has it.
#if XLAT_AVX2 && defined(__AVX2__)
#include "cipher/rows.h"

namespace xlat::lanes {

std::uint32_t translate_rows_avx2(std::uint8_t* block, std::uint32_t length, std::uint32_t& source_state, const draw*& next)
{
    return translate_rows<32>(block, length, source_state, next);
}

}  // namespace xlat::lanes
#endif
