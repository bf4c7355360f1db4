#include "cipher/cipher.h"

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

void translate_block(std::uint8_t* block, std::uint32_t length)
{
    seed_random(block_seed);
    for (std::uint32_t i = 0; i < length; ++i) {
        std::uint8_t& k = cipher.working_key[cipher.key_cursor];
        std::uint8_t v = k;
        for (std::size_t c = 0; c < table_columns; ++c) {
            v = cipher.table[v][c];
            block[i] ^= v;
        }
        ++k;
        if (k == 0xFF)
            k = static_cast<std::uint8_t>(next_random() - 1);
        cipher.key_cursor = static_cast<std::int16_t>((cipher.key_cursor + 1) & 7);
    }
}

}  // namespace xlat
