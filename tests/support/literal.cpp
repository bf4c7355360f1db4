// The block translation one byte at a time, exactly as described: the
// oracle for every faster form.
#include "literal.h"

#include "cipher/internal.h"

namespace xlat::test {

void translate_block_literal(cipher_state& state, std::uint8_t* block, std::uint32_t length)
{
    seed_random(state, block_seed);
    file_start& file = state.file;
    for (std::uint32_t i = 0; i < length; ++i) {
        std::uint8_t v = file.working_key[file.key_cursor];
        for (std::size_t c = 0; c < table_columns; ++c) {
            v = state.table[v][c];
            block[i] ^= v;
        }
        std::uint8_t& key_byte = file.working_key[file.key_cursor];
        key_byte = static_cast<std::uint8_t>(key_byte + 1);
        if (key_byte == 0xFF)
            key_byte = static_cast<std::uint8_t>(next_random(state) % 256 + 255);
        file.key_cursor = static_cast<std::int16_t>(file.key_cursor + 1);
        if (file.key_cursor > 7)
            file.key_cursor = 0;
    }
}

}  // namespace xlat::test
