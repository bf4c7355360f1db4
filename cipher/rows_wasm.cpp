// The 16-byte form in WebAssembly, where the module is built with SIMD
// (-msimd128); the browser page loads the build without it where the engine
// lacks SIMD.
#include "cipher/lanes.h"

#if XLAT_ROWS_WASM
#include "cipher/internal.h"
#include "cipher/rows.h"

void xlat::translate_block_wasm(cipher_state& state, std::uint8_t* block, std::uint32_t length)
{
    lanes::translate_with(lanes::schedule_draws, lanes::translate_rows<16>, state, block, length);
}
#endif
