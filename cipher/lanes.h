// Internals of the block translation shared by its SIMD forms.
//
// The fast forms rest on two facts. The value a byte is XOR-ed with depends
// only on the working-key byte under the cursor, so the 256 possible values
// ("masks") are derived once per table. And between two draws a working-key
// byte only rises by one per visit, so lane j of a block (bytes j, j+8, ...)
// reads a contiguous run of masks. The draws are taken in byte order before
// any byte is touched, exactly where the literal form takes them, and the
// SIMD forms then plan where each lane's rows come from before they lay the
// rows out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipher/format.h"

// The SIMD forms this translation unit's target has. XLAT_SIMD=0 builds none;
// AVX2 is built in its own file, and XLAT_AVX2 says the build has it.
#if XLAT_SIMD && defined(__SSE2__)
#define XLAT_ROWS_SSE2 1
#endif
#if XLAT_SIMD && defined(__ARM_NEON) && defined(__aarch64__)
#define XLAT_ROWS_NEON 1
#endif
#if XLAT_SIMD && defined(__wasm_simd128__)
#define XLAT_ROWS_WASM 1
#endif
// Whether the build has any lane form, and so the lanes' cache.
#if XLAT_ROWS_SSE2 || XLAT_ROWS_NEON || XLAT_ROWS_WASM || XLAT_AVX2
#define XLAT_LANES 1
#endif

namespace xlat {
struct cipher_state;
}

namespace xlat::lanes {

constexpr int count = 8;
constexpr int front_pad = 64;

// The source restarts from block_seed at every block, so the n-th draw of
// every block gives the same value: the draws are one fixed sequence, known
// before any block is translated.
//
// A block never takes more draws than draw_capacity. The n-th draw starts a
// run of 256 - d visits of its lane, which ends at that lane's next draw.
// Of n draws, all runs but each lane's last end inside the block, after
// that lane's first draw and within its 2048 visits: so the shortest n - 8
// of the first n runs must fit in 8 * 2047 visits.
constexpr std::uint32_t visits_per_lane = block_size / count;

// The visits of the run that the draw from this source state starts.
constexpr std::uint32_t run_after(std::uint32_t state) { return 256 - ((state >> 16) & 0xFF); }

constexpr std::size_t most_draws_in_a_block()
{
    std::uint32_t run[512] = {};  // the first n runs, shortest first
    std::uint32_t state = block_seed;
    for (std::size_t n = 0; n < 512; ++n) {
        state = next_source_state(state);
        const std::uint32_t length = run_after(state);
        std::size_t at = n;
        for (; at > 0 && run[at - 1] > length; --at)
            run[at] = run[at - 1];
        run[at] = length;
        if (n + 1 > count) {
            std::uint32_t ended = 0;  // the shortest n + 1 - count runs
            for (std::size_t i = 0; i + count < n + 1; ++i)
                ended += run[i];
            if (ended > count * (visits_per_lane - 1))
                return n;  // so n + 1 draws cannot fit
        }
    }
    return 0;
}

constexpr std::size_t draw_capacity = most_draws_in_a_block();
static_assert(draw_capacity > 0, "the bound search ends within its runs");

struct draw_sequence {
    std::uint8_t value[draw_capacity];     // the key byte the n-th draw sets
    std::uint16_t step[draw_capacity];     // bytes until its lane draws again
    std::uint32_t state[draw_capacity + 1];  // the source after n draws
};

constexpr draw_sequence make_draw_sequence()
{
    draw_sequence sequence{};
    std::uint32_t state = block_seed;
    sequence.state[0] = state;
    for (std::size_t n = 0; n < draw_capacity; ++n) {
        state = next_source_state(state);
        // The draw d sets the key byte to d - 1, next found at 0xFE after
        // 255 - d more visits.
        sequence.value[n] = static_cast<std::uint8_t>((state >> 16) + 255);
        sequence.step[n] = static_cast<std::uint16_t>(count * run_after(state));
        sequence.state[n + 1] = state;
    }
    return sequence;
}

inline constexpr draw_sequence block_draws = make_draw_sequence();

constexpr std::uint16_t no_draw = 0xFFFF;  // beyond any byte of a block

// A block's draws: the byte whose visit takes the n-th draw, in byte order
// (at most one per byte), then no_draw.
using draw_list = std::uint16_t[draw_capacity + 1];

// A stretch is 64 visits of every lane (512 bytes), the unit the SIMD forms
// lay rows out in.
constexpr int stretch_visits = 64;
constexpr std::uint32_t stretch_bytes = count * stretch_visits;
constexpr int stretches_per_block = block_size / stretch_bytes;

// A lane that draws again in a stretch took a run shorter than the stretch
// since its draw before: so no block has more second or later draws of a
// lane in a stretch than the sequence has such runs.
constexpr std::size_t most_drawn_again()
{
    std::size_t short_runs = 0;
    for (std::size_t n = 0; n < draw_capacity; ++n)
        short_runs += block_draws.step[n] < stretch_bytes ? 1 : 0;
    return short_runs;
}

// The rows that a stretch's lanes are read from, in one place, so that a plan
// names any of them by a 16-bit offset.
struct spread_rows {
    // masks[front_pad + k] is the mask of k mod 256, for k in -64..575. A
    // lane's row is read from here only in a stretch where it does not draw,
    // so within one run, which may start anywhere and go 255 steps on; a row
    // written out for a lane that draws again starts up to 63 visits before
    // the new run it takes.
    std::uint8_t masks[front_pad + 512 + 64];
    // A lane's run always ends on the visit that finds 0xFE, and the n-th
    // draw starts the next at the fixed value block_draws.value[n]. So where a
    // lane draws for the first time in a stretch, on its visit x, its row
    // there is draw_rows[n] + 63 - x: the masks of the 64 values up to 0xFE,
    // then the 64 from value[n] on.
    std::uint8_t draw_rows[draw_capacity][2 * stretch_visits];
    // The row of a lane that draws again in a stretch, written out.
    std::uint8_t written[count][stretch_visits];
};
static_assert(sizeof(spread_rows) <= 0xFFFF, "a plan names a row by a 16-bit offset");

// A second or later draw of a lane in a stretch, on its visit there: the
// lane's row is written out from its row so far up to the visit and its new
// run after it.
struct written_row {
    std::uint16_t before;  // offsets in spread
    std::uint16_t after;
    std::uint8_t stretch;
    std::uint8_t lane;
    std::uint8_t visit;
};

// The rows of a block's whole stretches, worked out from its start values and
// its draws: in stretch s lane j reads the row at spread + row[s][j], after
// the rows written for that stretch are written. Then the lanes stand at
// end_offset, with draws_taken draws taken.
struct block_plan {
    std::uint16_t row[stretches_per_block][count];
    written_row written[most_drawn_again()];
    std::int16_t end_offset[count];
    std::uint8_t stretches;
    std::uint8_t written_count;
    std::uint8_t draws_taken;
};
static_assert(draw_capacity <= 0xFF && most_drawn_again() <= 0xFF, "a plan counts its draws and rows in a byte");

// A long file's blocks soon start from the same few lane states: the source
// restarts at every block, and the start values one whole block leaves to
// the next settle, whatever the key, into one cycle of 143 states within the
// first three MiB. And every file of a run starts from the same working key,
// so its whole blocks pass through the same states. So the draws of whole
// blocks, and the plans of their rows (which depend on nothing else), are
// kept by the lanes' start values, found through an index by those values,
// and taken in turn when new.
struct kept_schedule {
    std::uint64_t start;  // the lanes' start values, a byte each
    bool filled;
    draw_list draws;
    block_plan plan;
};

constexpr std::uint16_t kept_count = 256;
constexpr int index_bits = 12;

// All that the lane forms hold between blocks, a part of the cipher state.
struct cache {
    // Spread from the masks whenever they are derived.
    spread_rows spread;
    // Where each lane stands: visit t of lane j uses spread.masks[front_pad + offset[j] + t].
    int offset[count];
    kept_schedule kept[kept_count];
    std::uint16_t index_by_start[1u << index_bits];  // entry + 1; 0, as cleared, for none
    std::uint16_t next_kept;                          // the entry a new schedule takes
    draw_list scratch;
    block_plan scratch_plan;
};

// The draws of a block of length bytes from the lanes' start values, into
// draws.
using schedule_form = void (*)(const int (&start)[count], std::uint32_t length, std::uint16_t* draws);
// Translates the planned stretches of a block.
using rows_form = void (*)(std::uint8_t* block, const block_plan& plan, spread_rows& spread);

// Spreads the state's masks into its cache; deriving the masks calls it.
void spread_masks(cipher_state& state);

// A block translated with a SIMD form's two parts, around the kept draws and
// plans in the state's cache.
void translate_with(schedule_form schedule, rows_form rows, cipher_state& state, std::uint8_t* block,
                    std::uint32_t length);

}  // namespace xlat::lanes
