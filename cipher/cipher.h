// The translation cipher as the run uses it: the per-file key schedule and
// the per-block translation, each over a state the caller owns
// (cipher/state.h), and the wipe. Pure computation: no I/O. The hooks that
// tests and the translation's forms take are in cipher/internal.h.
#pragma once

#include <cstdint>

#include "cipher/format.h"
#include "cipher/state.h"
#include "cipher/wipe.h"

namespace xlat {

// Puts the source at its start value, where a run's first table draws from.
void reset_random(cipher_state& state);
// key points to exactly key_length bytes.
void store_key(cipher_state& state, const char* key);
void build_translation_table(cipher_state& state);
void reset_key_cursor(cipher_state& state);
file_start save_file_start(const cipher_state& state);
void restore_file_start(cipher_state& state, const file_start& start);
// length is 0..block_size. Takes the best form of the translation that the
// processor has, chosen at the first call.
void translate_block(cipher_state& state, std::uint8_t* block, std::uint32_t length);

// When done, the owner wipes the state whole (wipe(&state, sizeof state)),
// so that no copy of the key or of anything derived from it outlives the
// run: DOS hands a program's memory to the next one as it is.

}  // namespace xlat
