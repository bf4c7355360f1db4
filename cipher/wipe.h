// The one way key material is wiped, anywhere in the tree: the cipher's
// state, the run's copies and the hosts' buffers. Pure computation.
#pragma once

#include <cstddef>
#include <cstring>

namespace xlat {

// Zeroes size bytes at bytes. The empty asm claims to read them, so that the
// compiler cannot drop the zeroing of memory nothing reads again; GCC and
// Clang take it on every target (x86, ARM, wasm, DOS's -m16).
inline void wipe(void* bytes, std::size_t size)
{
    std::memset(bytes, 0, size);
    asm volatile("" : : "r"(bytes) : "memory");
}

}  // namespace xlat
