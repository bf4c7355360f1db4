#include "cipher/lanes.h"

#include <cstring>
#include <iterator>

#include "cipher/cipher.h"

namespace xlat {

namespace lanes {

spread_rows spread;
int offset[count];

void spread_masks()
{
    for (int k = -front_pad; k < 512 + 64; ++k)
        spread.masks[front_pad + k] = table_masks[k & 0xFF];
    // Copied from the spread masks: every file builds its table, and many
    // files are small.
    const std::uint8_t* up_to_fe = spread.masks + front_pad + 0xFE - (stretch_visits - 1);
    for (std::size_t n = 0; n < draw_capacity; ++n) {
        std::memcpy(spread.draw_rows[n], up_to_fe, stretch_visits);
        std::memcpy(spread.draw_rows[n] + stretch_visits, spread.masks + front_pad + block_draws.value[n],
                    stretch_visits);
    }
}

}  // namespace lanes

namespace {

using lanes::block_draws;
using lanes::draw_list;
using lanes::no_draw;
constexpr int lanes_count = lanes::count;

// Takes the block's draws in byte order before any byte is touched, from the
// lanes' start values. Lane j holds bytes j, j+8, ..., so a draw's byte index
// names its lane.
void schedule_draws_portable(std::uint32_t length, std::uint16_t* draws)
{
    std::uint32_t t[lanes_count];
    for (int j = 0; j < lanes_count; ++j)
        t[j] = lanes::first_draw_byte(j);
    std::size_t n = 0;
    while (n < lanes::draw_capacity) {  // always, by the bound; kept within the list whatever
        std::uint32_t next = t[0];
        for (int j = 1; j < lanes_count; ++j)
            next = t[j] < next ? t[j] : next;
        if (next >= length)
            break;
        draws[n] = static_cast<std::uint16_t>(next);
        const std::uint32_t again = next + block_draws.step[n++];
        for (int j = 0; j < lanes_count; ++j)
            t[j] = t[j] == next ? again : t[j];
    }
    draws[n] = no_draw;
}

// A long file's blocks soon start from the same few lane states: the source
// restarts at every block, and the start values one whole block leaves to
// the next settle, whatever the key, into one cycle of 143 states within the
// first three MiB. So the draws of whole blocks, and the plans of their rows
// (which depend on nothing else), are kept by the lanes' start values and
// looked up, not worked out again. Each entry notes the one
// that followed it, which finds the next block's at once along the cycle;
// an index by start values finds an entry again from elsewhere (a new file).
// Entries that were looked up since the allocation sweep last passed are
// spared by it, so one file's first blocks do not push the cycle out.
struct kept_schedule {
    std::uint64_t start;  // the lanes' start values, a byte each
    std::uint16_t after;  // the entry the block after it took last
    bool filled;
    bool looked_up;
    bool planned;  // by the SIMD forms, which alone read plans
    draw_list draws;
    lanes::block_plan plan;
};

constexpr std::uint16_t kept_count = 256;
constexpr std::uint16_t none = kept_count;
constexpr int index_bits = 10;

kept_schedule kept[kept_count];
std::uint16_t index_by_start[1u << index_bits];  // entry + 1; 0 for none
std::uint16_t last_kept = none;
std::uint16_t sweep;
std::uint16_t ever_filled;  // entries [0, ever_filled) may hold a schedule
draw_list scratch;
lanes::block_plan scratch_plan;

std::uint64_t lane_start_values()
{
    std::uint64_t start = 0;
    for (int j = 0; j < lanes_count; ++j)
        start |= static_cast<std::uint64_t>(lanes::offset[j] & 0xFF) << (8 * j);
    return start;
}

std::uint16_t& index_slot(std::uint64_t start)
{
    return index_by_start[(start * 0x9E3779B97F4A7C15u) >> (64 - index_bits)];
}

bool holds(std::uint16_t entry, std::uint64_t start)
{
    return entry < kept_count && kept[entry].filled && kept[entry].start == start;
}

std::uint16_t take_free_entry()
{
    while (kept[sweep].looked_up) {
        kept[sweep].looked_up = false;
        sweep = static_cast<std::uint16_t>((sweep + 1) % kept_count);
    }
    const std::uint16_t entry = sweep;
    sweep = static_cast<std::uint16_t>((sweep + 1) % kept_count);
    if (ever_filled <= entry)
        ever_filled = static_cast<std::uint16_t>(entry + 1);
    return entry;
}

// The kept entry of a whole block from the lanes' start values, its draws
// taken if none holds them.
kept_schedule& kept_entry(lanes::schedule_form schedule)
{
    const std::uint64_t start = lane_start_values();
    std::uint16_t entry = last_kept == none ? none : kept[last_kept].after;
    if (!holds(entry, start)) {
        entry = static_cast<std::uint16_t>(index_slot(start) - 1);
        if (!holds(entry, start)) {
            entry = take_free_entry();
            schedule(block_size, kept[entry].draws);
            kept[entry].start = start;
            kept[entry].filled = true;
            kept[entry].after = none;
            kept[entry].planned = false;
            index_slot(start) = static_cast<std::uint16_t>(entry + 1);
        }
    }
    kept[entry].looked_up = true;
    if (last_kept != none)
        kept[last_kept].after = entry;
    last_kept = entry;
    return kept[entry];
}

std::uint16_t spread_offset(const std::uint8_t* row)
{
    return static_cast<std::uint16_t>(row - reinterpret_cast<const std::uint8_t*>(&lanes::spread));
}

// Works out the rows of the whole stretches of a block of length bytes from
// the lanes' start values and its draws, moving the lanes on past them.
void make_plan(std::uint32_t length, const std::uint16_t* draws, lanes::block_plan& plan)
{
    int start[lanes_count];
    std::memcpy(start, lanes::offset, sizeof start);
    plan.stretches = static_cast<std::uint8_t>(length / lanes::stretch_bytes);
    plan.written_count = 0;
    std::size_t n = 0;
    for (int s = 0; s < plan.stretches; ++s) {
        const int first_visit = s * lanes::stretch_visits;
        const std::uint32_t end = static_cast<std::uint32_t>(s + 1) * lanes::stretch_bytes;
        std::uint16_t* row = plan.row[s];
        for (int j = 0; j < lanes_count; ++j)
            row[j] = spread_offset(lanes::mask_at(lanes::offset[j], first_visit));
        unsigned drew = 0;  // the lanes that drew in this stretch, a bit each
        for (; draws[n] < end; ++n) {
            const int visit = draws[n] / lanes_count - first_visit;
            const int lane = lanes::take_draw(draws[n], n);
            if (!(drew & (1u << lane))) {
                drew |= 1u << lane;
                row[lane] = spread_offset(lanes::spread.draw_rows[n] + lanes::stretch_visits - 1 - visit);
                continue;
            }
            if (plan.written_count == std::size(plan.written)) {
                // Never, by the bound; the bytes are then done one at a time.
                plan.stretches = 0;
                n = 0;
                std::memcpy(lanes::offset, start, sizeof start);
                break;
            }
            plan.written[plan.written_count++] = {row[lane],
                                                  spread_offset(lanes::mask_at(lanes::offset[lane], first_visit)),
                                                  static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(lane),
                                                  static_cast<std::uint8_t>(visit)};
            row[lane] = spread_offset(lanes::spread.written[lane]);
        }
    }
    for (int j = 0; j < lanes_count; ++j)
        plan.end_offset[j] = static_cast<std::int16_t>(lanes::offset[j]);
    plan.draws_taken = static_cast<std::uint8_t>(n);
}

void start_lanes()
{
    for (int j = 0; j < lanes_count; ++j)
        lanes::offset[j] = cipher.working_key[(cipher.key_cursor + j) & 7];
}

void finish_lanes(std::uint32_t length, std::size_t draws_taken)
{
    for (int j = 0; j < lanes_count; ++j) {
        const auto visits = static_cast<int>((length + lanes_count - 1 - static_cast<std::uint32_t>(j)) / lanes_count);
        cipher.working_key[(cipher.key_cursor + j) & 7] = static_cast<std::uint8_t>((lanes::offset[j] + visits) & 0xFF);
    }
    cipher.key_cursor = static_cast<std::int16_t>((cipher.key_cursor + length) & 7);
    random_state = block_draws.state[draws_taken];
}

// Bytes from..length-1, one at a time; draws[n] is the first draw not yet
// taken. Returns the number of draws taken in all.
std::size_t translate_bytes(std::uint8_t* block, std::uint32_t from, std::uint32_t length, const std::uint16_t* draws,
                            std::size_t n)
{
    for (std::uint32_t i = from; i < length; ++i) {
        block[i] ^= *lanes::mask_at(lanes::offset[i % lanes_count], static_cast<int>(i / lanes_count));
        if (i == draws[n]) {
            lanes::take_draw(draws[n], n);
            ++n;
        }
    }
    return n;
}

}  // namespace

void lanes::translate_with(schedule_form schedule, rows_form rows, std::uint8_t* block, std::uint32_t length)
{
    start_lanes();
    const std::uint16_t* draws = scratch;
    lanes::block_plan* plan = &scratch_plan;
    if (length == block_size) {
        kept_schedule& entry = kept_entry(schedule);
        draws = entry.draws;
        plan = &entry.plan;
        if (rows && !entry.planned) {
            make_plan(length, draws, *plan);
            entry.planned = true;
        }
    } else {
        schedule(length, scratch);
        if (rows)
            make_plan(length, draws, *plan);
    }
    std::size_t n = 0;
    std::uint32_t done = 0;
    if (rows) {
        rows(block, *plan);
        for (int j = 0; j < lanes_count; ++j)
            lanes::offset[j] = plan->end_offset[j];
        n = plan->draws_taken;
        done = plan->stretches * lanes::stretch_bytes;
    }
    finish_lanes(length, translate_bytes(block, done, length, draws, n));
}

void lanes::forget_schedules()
{
    std::memset(kept, 0, sizeof kept[0] * ever_filled);
    std::memset(index_by_start, 0, sizeof index_by_start);
    std::memset(scratch, 0, sizeof scratch);
    std::memset(&scratch_plan, 0, sizeof scratch_plan);
    std::memset(lanes::spread.written, 0, sizeof lanes::spread.written);
    std::memset(lanes::offset, 0, sizeof lanes::offset);
    last_kept = none;
    sweep = 0;
    ever_filled = 0;
}

void translate_block_portable(std::uint8_t* block, std::uint32_t length)
{
    lanes::translate_with(schedule_draws_portable, nullptr, block, length);
}

}  // namespace xlat
