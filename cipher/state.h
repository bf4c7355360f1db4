// The cipher's whole state, one object: the operations of cipher.h work on
// its one instance, and forget_key clears it in one call.
#pragma once

#include "cipher/cipher.h"
#include "cipher/lanes.h"

namespace xlat {

struct cipher_state {
    std::uint8_t saved_key[key_length + 1];
    file_start file;  // the working key, the key cursor and the source
    std::uint8_t table[table_rows][table_columns];
    // masks[k]: the XOR of the seven values that key value k's walk through
    // the table gives, derived whenever the table is set.
    std::uint8_t masks[table_rows];
#if XLAT_LANES
    xlat::lanes::cache lanes;
#endif
};

extern cipher_state cipher;

// Sets a table that build_translation_table would not make (tests do), and
// derives from it what build_translation_table derives.
void set_table(const std::uint8_t (&table)[table_rows][table_columns]);

}  // namespace xlat
