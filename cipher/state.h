// The cipher's state: a value its owner holds (the run, a test, the web
// module) and hands to every operation of cipher/cipher.h. Its members are
// the cipher's own; only the cipher's files and the tests, through
// cipher/internal.h, read or set them. All of it is key material: the owner
// wipes it whole when done.
#pragma once

#include <cstdint>

#include "cipher/format.h"
#include "cipher/lanes.h"

namespace xlat {

// What a file's keystream depends on besides its table: a copy taken before
// its first block lets the same keystream be laid on again, to translate
// back what was written. It holds the working key: wipe it with the key.
struct file_start {
    std::uint8_t working_key[key_length + 1];
    std::int16_t key_cursor;  // 0..7; position 7 is the key's zero byte
    std::uint32_t random_state;
};

// As constructed, every byte is zero, as a wipe leaves it: a run starts with
// reset_random and store_key.
struct cipher_state {
    std::uint8_t saved_key[key_length + 1] = {};
    file_start file = {};  // the working key, the key cursor and the source
    std::uint8_t table[table_rows][table_columns] = {};
    // masks[k]: the XOR of the seven values that key value k's walk through
    // the table gives, derived whenever the table is set.
    std::uint8_t masks[table_rows] = {};
#if XLAT_LANES
    lanes::cache lanes = {};
#endif
};

}  // namespace xlat
