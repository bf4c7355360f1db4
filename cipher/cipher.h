// The translation cipher: its pseudo-random source, the per-file key schedule
// and the per-block translation, all over one state (cipher/state.h). Pure
// computation: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xlat {

inline constexpr std::size_t key_length = 7;
inline constexpr std::size_t block_size = 16384;
inline constexpr std::size_t table_rows = 256;
inline constexpr std::size_t table_columns = 7;

// Format constants: changing any of them changes every translated file.
inline constexpr std::int16_t key_cursor_start = 0;
inline constexpr std::uint32_t random_start = 0x1D872B41;
inline constexpr std::uint16_t block_seed = 0x5A3C;

// What a file's keystream depends on besides its table: a copy taken before
// its first block lets the same keystream be laid on again, to translate
// back what was written. It holds the working key: wipe it with the key.
struct file_start {
    std::uint8_t working_key[key_length + 1];
    std::int16_t key_cursor;  // 0..7; position 7 is the key's zero byte
    std::uint32_t random_state;
};

// Puts the source at its start value, where a run's first table draws from.
void reset_random();
void seed_random(std::uint16_t seed);
// A value in 0..32767.
std::uint16_t next_random();
// The source state that follows state.
constexpr std::uint32_t next_source_state(std::uint32_t state) { return state * 22695477u + 1u; }

// key points to exactly key_length bytes.
void store_key(const char* key);
void build_translation_table();
void reset_key_cursor();
file_start save_file_start();
void restore_file_start(const file_start& start);
// Clears the whole state, so that no copy of the key or of anything derived
// from it outlives the run: DOS hands a program's memory to the next one as
// it is.
void forget_key();
// length is 0..block_size. Takes the best form of translation_forms that the
// processor has, chosen at the first call.
void translate_block(std::uint8_t* block, std::uint32_t length);

// The forms of the block translation this build has, best first; each gives
// the same bytes and state. The last, compact, is always available.
struct translation_form {
    const char* name;
    bool (*available)();  // on this processor
    void (*translate)(std::uint8_t* block, std::uint32_t length);
};
extern const translation_form translation_forms[];
extern const std::size_t translation_form_count;
// The form translate_block takes.
const translation_form& translation_form_taken();

void translate_block_compact(std::uint8_t* block, std::uint32_t length);
// Only where translation_forms lists them.
void translate_block_sse2(std::uint8_t* block, std::uint32_t length);
void translate_block_avx2(std::uint8_t* block, std::uint32_t length);
void translate_block_neon(std::uint8_t* block, std::uint32_t length);
void translate_block_wasm(std::uint8_t* block, std::uint32_t length);

}  // namespace xlat
