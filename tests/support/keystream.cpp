// The expected translation of a run, in-process through the cipher library.
#include "keystream.h"

#include <algorithm>
#include <memory>

#include "cipher/cipher.h"

namespace xlat::test {

std::vector<bytes> translate_run(const std::string& key, std::vector<bytes> files)
{
    // A state of the run's own, as each run of xlat starts from one.
    const auto state = std::make_unique<cipher_state>();
    reset_random(*state);
    store_key(*state, key.c_str());
    for (auto& file : files) {
        build_translation_table(*state);
        reset_key_cursor(*state);
        for (std::size_t at = 0; at < file.size(); at += block_size) {
            const std::size_t length = std::min(block_size, file.size() - at);
            translate_block(*state, file.data() + at, static_cast<std::uint32_t>(length));
        }
    }
    return files;
}

}  // namespace xlat::test
