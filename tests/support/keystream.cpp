// The expected translation of a run, in-process through the cipher library.
#include "keystream.h"

#include <algorithm>

#include "cipher/cipher.h"

namespace xlat::test {

std::vector<bytes> translate_run(const std::string& key, std::vector<bytes> files)
{
    reset_random();
    store_key(key.c_str());
    for (auto& file : files) {
        build_translation_table();
        reset_key_cursor();
        for (std::size_t at = 0; at < file.size(); at += block_size) {
            const std::size_t length = std::min(block_size, file.size() - at);
            translate_block(file.data() + at, static_cast<std::uint32_t>(length));
        }
    }
    return files;
}

}  // namespace xlat::test
