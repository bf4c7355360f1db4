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
constexpr std::uint32_t no_event = 0xFFFFFFFF;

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

// Where the lanes of the block being translated stand.
struct lane_walks {
    std::uint32_t length;
    int offset[lanes];              // visit t of lane j uses masks[front_pad + offset[j] + t]
    std::uint32_t event[lanes];     // byte index of lane j's next draw, or no_event
    std::uint32_t next;             // the smallest event
};

std::uint32_t event_byte(const lane_walks& w, int lane, std::uint32_t visit, std::uint8_t value)
{
    // The draw comes on the visit that finds 0xFE (and raises it to 0xFF).
    const std::uint32_t at = (visit + ((0xFEu - value) & 0xFFu)) * lanes + static_cast<std::uint32_t>(lane);
    return at < w.length ? at : no_event;
}

std::uint32_t smaller(std::uint32_t a, std::uint32_t b) { return a < b ? a : b; }

void find_next_event(lane_walks& w)
{
    const std::uint32_t* e = w.event;
    w.next = smaller(smaller(smaller(e[0], e[1]), smaller(e[2], e[3])),
                     smaller(smaller(e[4], e[5]), smaller(e[6], e[7])));
}

void start_walks(lane_walks& w, std::uint32_t length)
{
    w.length = length;
    for (int j = 0; j < lanes; ++j) {
        const std::uint8_t value = cipher.working_key[(cipher.key_cursor + j) & 7];
        w.offset[j] = value;
        w.event[j] = event_byte(w, j, 0, value);
    }
    find_next_event(w);
}

// Takes the draw due at byte w.next; returns the lane it belongs to.
int take_event(lane_walks& w)
{
    const int lane = static_cast<int>(w.next % lanes);  // an event's byte index names its lane
    const std::uint32_t visit = w.next / lanes + 1;
    const auto value = static_cast<std::uint8_t>(next_random() % 256 + 255);
    w.offset[lane] = value - static_cast<int>(visit);
    w.event[lane] = event_byte(w, lane, visit, value);
    find_next_event(w);
    return lane;
}

void finish_walks(const lane_walks& w)
{
    for (int j = 0; j < lanes; ++j) {
        const auto visits = static_cast<int>((w.length + lanes - 1 - static_cast<std::uint32_t>(j)) / lanes);
        cipher.working_key[(cipher.key_cursor + j) & 7] = static_cast<std::uint8_t>((w.offset[j] + visits) & 0xFF);
    }
    cipher.key_cursor = static_cast<std::int16_t>((cipher.key_cursor + w.length) & 7);
}

void translate_bytes(lane_walks& w, std::uint8_t* block, std::uint32_t from)
{
    for (std::uint32_t i = from; i < w.length; ++i) {
        const int lane = static_cast<int>(i & 7);
        block[i] ^= masks[front_pad + w.offset[lane] + static_cast<int>(i / lanes)];
        if (i == w.next)
            take_event(w);
    }
}

#if XLAT_SSE2

// 128 bytes at a time: one 16-byte row of masks per lane, transposed so that
// row j lands on bytes j, j+8, ..., j+120.
std::uint32_t translate_chunks(lane_walks& w, std::uint8_t* block)
{
    alignas(16) static constexpr std::uint8_t ramp[32] = {
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    constexpr std::uint32_t chunk = 16 * lanes;
    std::uint32_t at = 0;
    for (; at + chunk <= w.length; at += chunk) {
        const int group = static_cast<int>(at / lanes);
        __m128i row[lanes];
        for (int j = 0; j < lanes; ++j)
            row[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(masks + front_pad + w.offset[j] + group));
        // A draw inside the chunk: the lane's bytes after it come from its new run.
        while (w.next < at + chunk) {
            const int x = static_cast<int>(w.next / lanes) - group;
            const int lane = take_event(w);
            const __m128i fresh = _mm_loadu_si128(
                reinterpret_cast<const __m128i*>(masks + front_pad + w.offset[lane] + group));
            const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ramp + 15 - x));
            row[lane] = _mm_or_si128(_mm_andnot_si128(after, row[lane]), _mm_and_si128(after, fresh));
        }
        const __m128i a0 = _mm_unpacklo_epi8(row[0], row[1]), a1 = _mm_unpackhi_epi8(row[0], row[1]);
        const __m128i b0 = _mm_unpacklo_epi8(row[2], row[3]), b1 = _mm_unpackhi_epi8(row[2], row[3]);
        const __m128i c0 = _mm_unpacklo_epi8(row[4], row[5]), c1 = _mm_unpackhi_epi8(row[4], row[5]);
        const __m128i d0 = _mm_unpacklo_epi8(row[6], row[7]), d1 = _mm_unpackhi_epi8(row[6], row[7]);
        const __m128i ab[4] = {_mm_unpacklo_epi16(a0, b0), _mm_unpackhi_epi16(a0, b0),
                               _mm_unpacklo_epi16(a1, b1), _mm_unpackhi_epi16(a1, b1)};
        const __m128i cd[4] = {_mm_unpacklo_epi16(c0, d0), _mm_unpackhi_epi16(c0, d0),
                               _mm_unpacklo_epi16(c1, d1), _mm_unpackhi_epi16(c1, d1)};
        auto* out = reinterpret_cast<__m128i*>(block + at);
        for (int q = 0; q < 4; ++q) {
            const __m128i lo = _mm_unpacklo_epi32(ab[q], cd[q]);
            const __m128i hi = _mm_unpackhi_epi32(ab[q], cd[q]);
            _mm_storeu_si128(out + 2 * q, _mm_xor_si128(_mm_loadu_si128(out + 2 * q), lo));
            _mm_storeu_si128(out + 2 * q + 1, _mm_xor_si128(_mm_loadu_si128(out + 2 * q + 1), hi));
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
    lane_walks w;
    start_walks(w, length);
    translate_bytes(w, block, 0);
    finish_walks(w);
}

void translate_block(std::uint8_t* block, std::uint32_t length)
{
#if XLAT_SSE2
    seed_random(block_seed);
    refresh_masks();
    lane_walks w;
    start_walks(w, length);
    translate_bytes(w, block, translate_chunks(w, block));
    finish_walks(w);
#else
    translate_block_portable(block, length);
#endif
}

}  // namespace xlat
