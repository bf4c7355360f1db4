// The cipher's entry points for the web page: one run of files, each handed
// in pieces that start at a block boundary of its file. The module imports
// nothing; the page copies bytes in and out of piece.
#include "cipher/cipher.h"
#include "cipher/lanes.h"

namespace {

// A multiple of the block: the page reads files in pieces this large, since
// a read per block costs the browser more than the translation.
constexpr std::uint32_t piece_size = 1024 * xlat::block_size;
static_assert(piece_size % xlat::block_size == 0);

alignas(16) std::uint8_t piece[piece_size];
char key[xlat::key_length];
// The run's cipher state: one run at a time per module.
xlat::cipher_state state;

}  // namespace

extern "C" {

std::uint8_t* xlat_piece() { return piece; }
std::uint32_t xlat_piece_size() { return piece_size; }
char* xlat_key() { return key; }

// Whether this build translates with the wasm SIMD form.
int xlat_simd()
{
#if XLAT_ROWS_WASM
    return 1;
#else
    return 0;
#endif
}

// The key's seven bytes are in key: the run starts as the command line's
// does, the source at its start value once for all the files.
void xlat_start_run()
{
    xlat::store_key(state, key);
    xlat::wipe(key, sizeof key);
    xlat::reset_random(state);
}

// Each file in run order: its table draws from where the file before left
// the source.
void xlat_start_file()
{
    xlat::build_translation_table(state);
    xlat::reset_key_cursor(state);
}

// The first length bytes of piece, block by block.
void xlat_translate(std::uint32_t length)
{
    if (length > piece_size)
        length = piece_size;
    for (std::uint32_t at = 0; at < length; at += xlat::block_size) {
        const std::uint32_t rest = length - at;
        xlat::translate_block(state, piece + at, rest < xlat::block_size ? rest : xlat::block_size);
    }
}

// After the run, whatever its end: the key, all derived from it, and the last
// piece in the clear.
void xlat_forget()
{
    xlat::wipe(&state, sizeof state);
    xlat::wipe(key, sizeof key);
    xlat::wipe(piece, sizeof piece);
}

}  // extern "C"
