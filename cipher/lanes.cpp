// What the SIMD forms share around their rows: a whole block's draws and
// plan kept or made, a shorter block's made, and the bytes past the whole
// stretches translated one at a time.
#include "cipher/lanes.h"

#if XLAT_LANES
#include <cstring>

#include "cipher/state.h"

namespace xlat {

namespace {

using lanes::block_draws;
using lanes::kept_schedule;
constexpr int lanes_count = lanes::count;

const std::uint8_t* mask_at(const lanes::cache& held, int lane_offset, int visit)
{
    return held.spread.masks + lanes::front_pad + lane_offset + visit;
}

// From the n-th draw's visit on, its lane walks on from the replacement value.
int take_draw(lanes::cache& held, std::uint16_t byte, std::size_t n)
{
    const int lane = byte % lanes_count;
    held.offset[lane] = block_draws.value[n] - (byte / lanes_count + 1);
    return lane;
}

std::uint16_t spread_offset(const lanes::cache& held, const std::uint8_t* row)
{
    return static_cast<std::uint16_t>(row - reinterpret_cast<const std::uint8_t*>(&held.spread));
}

// Works out the rows of the whole stretches of a block of length bytes from
// the lanes' start values and its draws, moving the lanes on past them.
void make_plan(lanes::cache& held, std::uint32_t length, const std::uint16_t* draws, lanes::block_plan& plan)
{
    plan.stretches = static_cast<std::uint8_t>(length / lanes::stretch_bytes);
    plan.written_count = 0;
    std::size_t n = 0;
    for (int s = 0; s < plan.stretches; ++s) {
        const int first_visit = s * lanes::stretch_visits;
        const std::uint32_t end = static_cast<std::uint32_t>(s + 1) * lanes::stretch_bytes;
        std::uint16_t* row = plan.row[s];
        for (int j = 0; j < lanes_count; ++j)
            row[j] = spread_offset(held, mask_at(held, held.offset[j], first_visit));
        unsigned drew = 0;  // the lanes that drew in this stretch, a bit each
        for (; draws[n] < end; ++n) {
            const int visit = draws[n] / lanes_count - first_visit;
            const int lane = take_draw(held, draws[n], n);
            if (!(drew & (1u << lane))) {
                drew |= 1u << lane;
                row[lane] = spread_offset(held, held.spread.draw_rows[n] + lanes::stretch_visits - 1 - visit);
                continue;
            }
            plan.written[plan.written_count++] = {row[lane],
                                                  spread_offset(held, mask_at(held, held.offset[lane], first_visit)),
                                                  static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(lane),
                                                  static_cast<std::uint8_t>(visit)};
            row[lane] = spread_offset(held, held.spread.written[lane]);
        }
    }
    for (int j = 0; j < lanes_count; ++j)
        plan.end_offset[j] = static_cast<std::int16_t>(held.offset[j]);
    plan.draws_taken = static_cast<std::uint8_t>(n);
}

constexpr int index_shift = 64 - lanes::index_bits;

std::uint64_t lane_start_values(const lanes::cache& held)
{
    std::uint64_t start = 0;
    for (int j = 0; j < lanes_count; ++j)
        start |= static_cast<std::uint64_t>(held.offset[j] & 0xFF) << (8 * j);
    return start;
}

std::uint16_t& index_slot(lanes::cache& held, std::uint64_t start)
{
    return held.index_by_start[(start * 0x9E3779B97F4A7C15u) >> index_shift];
}

bool holds(const lanes::cache& held, std::uint16_t entry, std::uint64_t start)
{
    return entry != 0 && held.kept[entry - 1].filled && held.kept[entry - 1].start == start;
}

// The kept entry of a whole block from the lanes' start values, its draws
// taken and its rows planned if none holds them.
const kept_schedule& kept_entry(lanes::cache& held, lanes::schedule_form schedule)
{
    const std::uint64_t start = lane_start_values(held);
    std::uint16_t& entry = index_slot(held, start);
    if (!holds(held, entry, start)) {
        entry = static_cast<std::uint16_t>(held.next_kept + 1);
        held.next_kept = static_cast<std::uint16_t>((held.next_kept + 1) % lanes::kept_count);
        kept_schedule& fresh = held.kept[entry - 1];
        schedule(held.offset, block_size, fresh.draws);
        make_plan(held, block_size, fresh.draws, fresh.plan);
        fresh.start = start;
        fresh.filled = true;
    }
    return held.kept[entry - 1];
}

void start_lanes(lanes::cache& held, const file_start& file)
{
    for (int j = 0; j < lanes_count; ++j)
        held.offset[j] = file.working_key[(file.key_cursor + j) & 7];
}

void finish_lanes(const lanes::cache& held, file_start& file, std::uint32_t length, std::size_t draws_taken)
{
    for (int j = 0; j < lanes_count; ++j) {
        const auto visits = static_cast<int>((length + lanes_count - 1 - static_cast<std::uint32_t>(j)) / lanes_count);
        file.working_key[(file.key_cursor + j) & 7] = static_cast<std::uint8_t>((held.offset[j] + visits) & 0xFF);
    }
    file.key_cursor = static_cast<std::int16_t>((file.key_cursor + length) & 7);
    file.random_state = block_draws.state[draws_taken];
}

// Bytes from..length-1, one at a time; draws[n] is the first draw not yet
// taken. Returns the number of draws taken in all.
std::size_t translate_bytes(lanes::cache& held, std::uint8_t* block, std::uint32_t from, std::uint32_t length,
                            const std::uint16_t* draws, std::size_t n)
{
    for (std::uint32_t i = from; i < length; ++i) {
        block[i] ^= *mask_at(held, held.offset[i % lanes_count], static_cast<int>(i / lanes_count));
        if (i == draws[n]) {
            take_draw(held, draws[n], n);
            ++n;
        }
    }
    return n;
}

}  // namespace

void lanes::spread_masks(cipher_state& state)
{
    spread_rows& spread = state.lanes.spread;
    for (int k = -front_pad; k < 512 + 64; ++k)
        spread.masks[front_pad + k] = state.masks[k & 0xFF];
    // Copied from the spread masks: every file builds its table, and many
    // files are small.
    const std::uint8_t* up_to_fe = spread.masks + front_pad + 0xFE - (stretch_visits - 1);
    for (std::size_t n = 0; n < draw_capacity; ++n) {
        std::memcpy(spread.draw_rows[n], up_to_fe, stretch_visits);
        std::memcpy(spread.draw_rows[n] + stretch_visits, spread.masks + front_pad + block_draws.value[n],
                    stretch_visits);
    }
}

void lanes::translate_with(schedule_form schedule, rows_form rows, cipher_state& state, std::uint8_t* block,
                           std::uint32_t length)
{
    cache& held = state.lanes;
    start_lanes(held, state.file);
    const std::uint16_t* draws = held.scratch;
    const block_plan* plan = &held.scratch_plan;
    if (length == block_size) {
        const kept_schedule& entry = kept_entry(held, schedule);
        draws = entry.draws;
        plan = &entry.plan;
    } else {
        schedule(held.offset, length, held.scratch);
        make_plan(held, length, draws, held.scratch_plan);
    }
    rows(block, *plan, held.spread);
    for (int j = 0; j < lanes_count; ++j)
        held.offset[j] = plan->end_offset[j];
    const std::size_t n
        = translate_bytes(held, block, plan->stretches * stretch_bytes, length, draws, plan->draws_taken);
    finish_lanes(held, state.file, length, n);
}

}  // namespace xlat
#endif
