// The 16-byte form on aarch64, where NEON is always present.
#include "cipher/lanes.h"

#if XLAT_ROWS_NEON
#include "cipher/rows.h"

namespace xlat::lanes {

std::uint32_t translate_rows_neon(std::uint8_t* block, std::uint32_t length, std::uint32_t& source_state, const draw*& next)
{
    return translate_rows<16>(block, length, source_state, next);
}

}  // namespace xlat::lanes
#endif
