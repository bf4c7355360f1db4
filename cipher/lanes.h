// Internals of the block translation shared by its portable and SIMD forms.
//
// The fast forms rest on two facts. The value a byte is XOR-ed with depends
// only on the working-key byte under the cursor, so the 256 possible values
// ("masks") are derived once per table. And between two draws a working-key
// byte only rises by one per visit, so lane j of a block (bytes j, j+8, ...)
// reads a contiguous run of masks. The draws are taken in byte order before
// any byte is touched, exactly where the literal form takes them.
//
// The helpers here have internal linkage: the SIMD forms are compiled for
// other instruction sets, and no copy of a helper built for one may stand in
// for another.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipher/cipher.h"

// The SIMD forms this translation unit's target has. XLAT_SIMD=0 builds none;
// AVX2 is built in its own file, and XLAT_AVX2 says the build has it.
#if XLAT_SIMD && defined(__SSE2__)
#define XLAT_ROWS_SSE2 1
#endif
#if XLAT_SIMD && defined(__ARM_NEON) && defined(__aarch64__)
#define XLAT_ROWS_NEON 1
#endif

namespace xlat::lanes {

constexpr int count = 8;
constexpr int front_pad = 64;

// A draw of the block: the byte whose visit took it, and the value its key
// byte was replaced with.
struct draw {
    std::uint16_t byte;
    std::uint8_t value;
};

constexpr std::uint16_t no_draw = 0xFFFF;  // beyond any byte of a block

// The block's draws in byte order, at most one per byte, and an end mark.
extern draw draws[block_size + 1];

// masks[front_pad + k] is table_masks[k mod 256], for k in -64..575: a run
// starting anywhere may go 255 steps on, and the SIMD rows of a stretch may
// read up to 64 bytes before or after the run they belong to. Spread
// whenever the table's masks are derived.
extern std::uint8_t masks[front_pad + 512 + 64];
void spread_masks();

// Where each lane stands: visit t of lane j uses masks[front_pad + offset[j] + t].
extern int offset[count];

// The SIMD forms: take the block's draws in byte order (into draws, from
// the lanes' start values in offset and the source state), then translate
// whole stretches of the block with rows of masks. Return the bytes done and
// set next to the first draw not yet taken.
std::uint32_t translate_rows_sse2(std::uint8_t* block, std::uint32_t length, std::uint32_t& source_state, const draw*& next);
std::uint32_t translate_rows_avx2(std::uint8_t* block, std::uint32_t length, std::uint32_t& source_state, const draw*& next);
std::uint32_t translate_rows_neon(std::uint8_t* block, std::uint32_t length, std::uint32_t& source_state, const draw*& next);

namespace {

inline const std::uint8_t* mask_at(int lane_offset, int visit) { return masks + front_pad + lane_offset + visit; }

// The byte at which a lane, at its start value on visit 0, first draws: on
// the visit that finds 0xFE.
inline std::uint32_t first_draw_byte(int lane)
{
    return ((0xFEu - static_cast<std::uint32_t>(offset[lane])) & 0xFFu) * count + static_cast<std::uint32_t>(lane);
}

// Takes the draw due at byte from state into draws[n]; returns how many
// bytes on its lane draws again. The state is the caller's local, since the
// stores into draws[] could otherwise alias the source's own.
inline std::uint32_t record_draw(std::uint32_t& state, std::size_t n, std::uint32_t byte)
{
    state = next_source_state(state);
    const auto d = static_cast<std::uint8_t>(state >> 16);
    draws[n] = {static_cast<std::uint16_t>(byte), static_cast<std::uint8_t>(d + 255)};
    // The replacement d - 1 is next found at 0xFE after 255 - d more visits.
    return count * (256u - d);
}

// From the draw's visit on, its lane walks on from the replacement value.
inline int take_draw(const draw& d)
{
    const int lane = d.byte % count;
    offset[lane] = d.value - (d.byte / count + 1);
    return lane;
}

}  // namespace
}  // namespace xlat::lanes
