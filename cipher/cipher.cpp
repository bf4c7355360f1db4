#include "cipher/cipher.h"

#include <cstring>

#if !defined(XLAT_NO_SIMD) && (defined(__SSE2__) || defined(_M_X64))
#define XLAT_SSE2 1
#include <emmintrin.h>
#else
#define XLAT_SSE2 0
#endif

namespace xlat {

cipher_state cipher;
std::uint32_t random_state = random_start;

void reset_random() { random_state = random_start; }

void seed_random(std::uint16_t seed) { random_state = seed; }

std::uint16_t next_random()
{
    random_state = random_state * 22695477u + 1u;
    return static_cast<std::uint16_t>((random_state >> 16) & 0x7FFFu);
}

void store_key(const char* key)
{
    for (std::size_t i = 0; i < key_length; ++i)
        cipher.saved_key[i] = static_cast<std::uint8_t>(key[i]);
    cipher.saved_key[key_length] = 0;
}

void build_translation_table()
{
    for (std::size_t i = 0; i <= key_length; ++i)
        cipher.working_key[i] = cipher.saved_key[i];
    for (std::size_t c = 0; c < table_columns; ++c)
        cipher.table[0][c] = cipher.working_key[c];
    // Each row draws six values and keeps only the last; the draw count is
    // part of the format because it moves the source for the next file.
    for (std::size_t r = 1; r < table_rows; ++r) {
        for (std::size_t c = 0; c < table_columns - 1; ++c) {
            cipher.table[r][c] = static_cast<std::uint8_t>(cipher.table[r - 1][c] + 1);
            cipher.table[r][table_columns - 1] = static_cast<std::uint8_t>(next_random());
        }
    }
}

void reset_key_cursor() { cipher.key_cursor = key_cursor_start; }

// The fast form rests on two facts. The value a byte is XOR-ed with depends
// only on the working-key byte under the cursor, so the 256 possible values
// ("masks") are derived once per table. And between two draws a working-key
// byte only rises by one per visit, so lane j of a block (bytes j, j+8, ...)
// reads a contiguous run of masks. Draws are taken in byte order, exactly
// where the literal form takes them.
namespace {

constexpr int lanes = 8;
constexpr int front_pad = 16;

// masks[front_pad + k] is the mask of key value k mod 256, for k in
// -16..543: a run starting anywhere may go 255 steps on, and a SIMD row may
// read 16 bytes before or after the run it belongs to.
std::uint8_t masks[front_pad + 512 + 32];
std::uint8_t masks_table[table_rows][table_columns];
bool masks_ready = false;

void refresh_masks()
{
    if (masks_ready && std::memcmp(masks_table, cipher.table, sizeof masks_table) == 0)
        return;
    std::memcpy(masks_table, cipher.table, sizeof masks_table);
    std::uint8_t mask[256];
    for (int k = 0; k < 256; ++k) {
        std::uint8_t v = static_cast<std::uint8_t>(k);
        std::uint8_t m = 0;
        for (std::size_t c = 0; c < table_columns; ++c) {
            v = cipher.table[v][c];
            m ^= v;
        }
        mask[k] = m;
    }
    for (int k = -front_pad; k < 512 + 32; ++k)
        masks[front_pad + k] = mask[k & 0xFF];
    masks_ready = true;
}

// A draw of the block: the byte whose visit took it, and the value its key
// byte was replaced with.
struct draw {
    std::uint16_t byte;
    std::uint8_t value;
};

constexpr std::uint16_t no_draw = 0xFFFF;  // beyond any byte of a block

// At most one draw per byte, and an end mark.
draw draws[block_size + 1];

// Where each lane stands: visit t of lane j uses masks[front_pad + offset[j] + t].
int offset[lanes];

// The byte at which a lane next draws: on the visit that finds 0xFE.
std::uint32_t draw_byte(std::uint32_t visit, std::uint8_t value, int lane)
{
    return (visit + ((0xFEu - value) & 0xFFu)) * lanes + static_cast<std::uint32_t>(lane);
}

// The bytes at which the lanes first draw.
void first_draws(std::uint32_t (&t)[lanes])
{
    for (int j = 0; j < lanes; ++j)
        t[j] = draw_byte(0, cipher.working_key[(cipher.key_cursor + j) & 7], j);
}

// Records a draw taken at byte; returns how many bytes on its lane draws again.
std::uint32_t record_draw(std::size_t n, std::uint32_t byte)
{
    const auto d = static_cast<std::uint8_t>(next_random() % 256);
    draws[n] = {static_cast<std::uint16_t>(byte), static_cast<std::uint8_t>(d + 255)};
    // The replacement d - 1 is next found at 0xFE after 255 - d more visits.
    return lanes * (256u - d);
}

// Takes the block's draws in byte order before any byte is touched. Lane j
// holds bytes j, j+8, ..., so a draw's byte index names its lane.
void schedule_draws_portable(std::uint32_t length)
{
    std::uint32_t t[lanes];
    first_draws(t);
    std::size_t n = 0;
    for (;;) {
        std::uint32_t next = t[0];
        for (int j = 1; j < lanes; ++j)
            next = t[j] < next ? t[j] : next;
        if (next >= length)
            break;
        const std::uint32_t again = next + record_draw(n++, next);
        for (int j = 0; j < lanes; ++j)
            t[j] = t[j] == next ? again : t[j];
    }
    draws[n] = {no_draw, 0};
}

#if XLAT_SSE2

// The smallest of eight 16-bit values, spread to every lane.
__m128i smallest(__m128i t)
{
    t = _mm_min_epi16(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(1, 0, 3, 2)));
    t = _mm_min_epi16(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_min_epi16(t, _mm_or_si128(_mm_slli_epi32(t, 16), _mm_srli_epi32(t, 16)));
}

// The same with the eight draw bytes in one register (a block's bytes and
// the 2048 past them fit in 16 bits), so that the chain from one draw to the
// next is a few instructions long.
void schedule_draws(std::uint32_t length)
{
    std::uint32_t t[lanes];
    first_draws(t);
    __m128i times = _mm_setr_epi16(static_cast<short>(t[0]), static_cast<short>(t[1]), static_cast<short>(t[2]),
                                   static_cast<short>(t[3]), static_cast<short>(t[4]), static_cast<short>(t[5]),
                                   static_cast<short>(t[6]), static_cast<short>(t[7]));
    std::size_t n = 0;
    for (;;) {
        const __m128i next = smallest(times);
        const auto byte = static_cast<std::uint32_t>(_mm_cvtsi128_si32(next) & 0xFFFF);
        if (byte >= length)
            break;
        const __m128i step = _mm_set1_epi16(static_cast<short>(record_draw(n++, byte)));
        times = _mm_add_epi16(times, _mm_and_si128(_mm_cmpeq_epi16(times, next), step));
    }
    draws[n] = {no_draw, 0};
}

#endif

void start_lanes()
{
    for (int j = 0; j < lanes; ++j)
        offset[j] = cipher.working_key[(cipher.key_cursor + j) & 7];
}

// From the draw's visit on, its lane walks on from the replacement value.
int take_draw(const draw& d)
{
    const int lane = d.byte % lanes;
    offset[lane] = d.value - (d.byte / lanes + 1);
    return lane;
}

void finish_lanes(std::uint32_t length)
{
    for (int j = 0; j < lanes; ++j) {
        const auto visits = static_cast<int>((length + lanes - 1 - static_cast<std::uint32_t>(j)) / lanes);
        cipher.working_key[(cipher.key_cursor + j) & 7] = static_cast<std::uint8_t>((offset[j] + visits) & 0xFF);
    }
    cipher.key_cursor = static_cast<std::int16_t>((cipher.key_cursor + length) & 7);
}

// Bytes from..length-1, one at a time; next is the first draw not yet taken.
void translate_bytes(std::uint8_t* block, std::uint32_t from, std::uint32_t length, const draw* next)
{
    for (std::uint32_t i = from; i < length; ++i) {
        block[i] ^= masks[front_pad + offset[i % lanes] + static_cast<int>(i / lanes)];
        if (i == next->byte)
            take_draw(*next++);
    }
}

#if XLAT_SSE2

constexpr int chunk_visits = 16;  // one SSE row of masks per lane
constexpr std::uint32_t chunk_bytes = chunk_visits * lanes;
constexpr int stretch_chunks = 4;

const std::uint8_t* mask_at(int offset, int visit) { return masks + front_pad + offset + visit; }

__m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// Bytes k > x are 0xFF, for x = 0..15.
__m128i after(int x)
{
    static constexpr std::uint8_t ramp[32] = {
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return load(ramp + 15 - x);
}

// Interleaves one chunk's eight lane rows into its 128 bytes (row j onto
// bytes j, j+8, ...) and XORs them in.
void apply_chunk(const __m128i (&row)[lanes], std::uint8_t* bytes)
{
    const __m128i r0 = row[0], r1 = row[1], r2 = row[2], r3 = row[3];
    const __m128i r4 = row[4], r5 = row[5], r6 = row[6], r7 = row[7];
    const __m128i a0 = _mm_unpacklo_epi8(r0, r1), a1 = _mm_unpackhi_epi8(r0, r1);
    const __m128i b0 = _mm_unpacklo_epi8(r2, r3), b1 = _mm_unpackhi_epi8(r2, r3);
    const __m128i c0 = _mm_unpacklo_epi8(r4, r5), c1 = _mm_unpackhi_epi8(r4, r5);
    const __m128i d0 = _mm_unpacklo_epi8(r6, r7), d1 = _mm_unpackhi_epi8(r6, r7);
    const __m128i ab[4] = {_mm_unpacklo_epi16(a0, b0), _mm_unpackhi_epi16(a0, b0),
                           _mm_unpacklo_epi16(a1, b1), _mm_unpackhi_epi16(a1, b1)};
    const __m128i cd[4] = {_mm_unpacklo_epi16(c0, d0), _mm_unpackhi_epi16(c0, d0),
                           _mm_unpacklo_epi16(c1, d1), _mm_unpackhi_epi16(c1, d1)};
    auto* out = reinterpret_cast<__m128i*>(bytes);
    for (int q = 0; q < 4; ++q) {
        _mm_storeu_si128(out + 2 * q, _mm_xor_si128(load(out + 2 * q), _mm_unpacklo_epi32(ab[q], cd[q])));
        _mm_storeu_si128(out + 2 * q + 1, _mm_xor_si128(load(out + 2 * q + 1), _mm_unpackhi_epi32(ab[q], cd[q])));
    }
}

// Whole chunks, a stretch of eight at a time. A lane that draws in the
// stretch gets its eight rows written out, from its old run before the draw
// and its new run after it; the other lanes' rows are read straight from
// the masks. Nothing branches on where the draws fall. Returns the bytes
// done and moves next past the draws taken.
std::uint32_t translate_chunks(std::uint8_t* block, std::uint32_t length, const draw*& next)
{
    static __m128i rows[lanes][stretch_chunks];
    constexpr std::uint32_t stretch_bytes = stretch_chunks * chunk_bytes;
    std::uint32_t at = 0;
    for (; at + stretch_bytes <= length; at += stretch_bytes) {
        const int first_visit = static_cast<int>(at / lanes);
        const __m128i* source[lanes];  // row c of lane j is source[j][c]
        for (int j = 0; j < lanes; ++j)
            source[j] = reinterpret_cast<const __m128i*>(mask_at(offset[j], first_visit));
        for (; next->byte < at + stretch_bytes; ++next) {
            const int visit = next->byte / lanes - first_visit;
            const int chunk = visit / chunk_visits;
            const int lane = take_draw(*next);
            const __m128i* before = source[lane];
            const auto* after_draw = reinterpret_cast<const __m128i*>(mask_at(offset[lane], first_visit));
            const __m128i take = after(visit % chunk_visits);
            const __m128i split = _mm_or_si128(_mm_andnot_si128(take, load(before + chunk)),
                                               _mm_and_si128(take, load(after_draw + chunk)));
            for (int c = 0; c < stretch_chunks; ++c)
                rows[lane][c] = load((c < chunk ? before : after_draw) + c);
            rows[lane][chunk] = split;
            source[lane] = rows[lane];
        }
        for (int c = 0; c < stretch_chunks; ++c) {
            const __m128i row[lanes] = {load(source[0] + c), load(source[1] + c), load(source[2] + c),
                                        load(source[3] + c), load(source[4] + c), load(source[5] + c),
                                        load(source[6] + c), load(source[7] + c)};
            apply_chunk(row, block + at + static_cast<std::uint32_t>(c) * chunk_bytes);
        }
    }
    return at;
}

#endif

}  // namespace

void translate_block_portable(std::uint8_t* block, std::uint32_t length)
{
    seed_random(block_seed);
    refresh_masks();
    schedule_draws_portable(length);
    start_lanes();
    translate_bytes(block, 0, length, draws);
    finish_lanes(length);
}

void translate_block(std::uint8_t* block, std::uint32_t length)
{
#if XLAT_SSE2
    seed_random(block_seed);
    refresh_masks();
    schedule_draws(length);
    start_lanes();
    const draw* next = draws;
    const std::uint32_t done = translate_chunks(block, length, next);
    translate_bytes(block, done, length, next);
    finish_lanes(length);
#else
    translate_block_portable(block, length);
#endif
}

}  // namespace xlat
