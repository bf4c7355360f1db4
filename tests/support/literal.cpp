// The block translation one byte at a time, exactly as described: the
// oracle for every faster form.
#include "literal.h"

#include "cipher/state.h"

namespace xlat::test {

void translate_block_literal(std::uint8_t* block, std::uint32_t length)
{
    seed_random(block_seed);
    for (std::uint32_t i = 0; i < length; ++i) {
        std::uint8_t v = cipher.file.working_key[cipher.file.key_cursor];
        for (std::size_t c = 0; c < table_columns; ++c) {
            v = cipher.table[v][c];
            block[i] ^= v;
        }
        std::uint8_t& key_byte = cipher.file.working_key[cipher.file.key_cursor];
        key_byte = static_cast<std::uint8_t>(key_byte + 1);
        if (key_byte == 0xFF)
            key_byte = static_cast<std::uint8_t>(next_random() % 256 + 255);
        cipher.file.key_cursor = static_cast<std::int16_t>(cipher.file.key_cursor + 1);
        if (cipher.file.key_cursor > 7)
            cipher.file.key_cursor = 0;
    }
}

}  // namespace xlat::test
