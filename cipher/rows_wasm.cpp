// The 16-byte form in WebAssembly, where the module is built with SIMD
// (-msimd128); the browser page loads the build without it where the engine
// lacks SIMD.
#include "cipher/lanes.h"

#if XLAT_ROWS_WASM
#include "cipher/rows.h"

namespace xlat::lanes {

void schedule_draws_wasm(std::uint32_t length, std::uint16_t* draws) { schedule_draws(length, draws); }

void translate_rows_wasm(std::uint8_t* block, const block_plan& plan) { translate_rows<16>(block, plan); }

}  // namespace xlat::lanes
#endif
