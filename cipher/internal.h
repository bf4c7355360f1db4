// The cipher's internals that its forms and the tests share: the source
// drawn from directly, a table set from outside, and the forms of the block
// translation with the table the product chooses from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipher/cipher.h"

namespace xlat {

void seed_random(cipher_state& state, std::uint16_t seed);
// A value in 0..32767.
std::uint16_t next_random(cipher_state& state);

// Sets a table that build_translation_table would not make (tests do), and
// derives from it what build_translation_table derives.
void set_table(cipher_state& state, const std::uint8_t (&table)[table_rows][table_columns]);

using translate_fn = void (*)(cipher_state& state, std::uint8_t* block, std::uint32_t length);

// The forms of the block translation this build has, best first; each gives
// the same bytes and state. The last, compact, is always available.
struct translation_form {
    const char* name;
    bool (*available)();  // on this processor
    translate_fn translate;
};
extern const translation_form translation_forms[];
extern const std::size_t translation_form_count;
// The form translate_block takes.
const translation_form& translation_form_taken();

void translate_block_compact(cipher_state& state, std::uint8_t* block, std::uint32_t length);
// Only where translation_forms lists them.
void translate_block_sse2(cipher_state& state, std::uint8_t* block, std::uint32_t length);
void translate_block_avx2(cipher_state& state, std::uint8_t* block, std::uint32_t length);
void translate_block_neon(cipher_state& state, std::uint8_t* block, std::uint32_t length);
void translate_block_wasm(cipher_state& state, std::uint8_t* block, std::uint32_t length);

}  // namespace xlat
