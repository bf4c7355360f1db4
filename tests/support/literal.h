// The block translation written literally, one table walk per byte: the
// oracle that every faster form must agree with, byte for byte and state for
// state.
#pragma once

#include <cstdint>

#include "cipher/state.h"

namespace xlat::test {

void translate_block_literal(cipher_state& state, std::uint8_t* block, std::uint32_t length);

}  // namespace xlat::test
