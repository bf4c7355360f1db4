// SHA-256, for digests of translated files in the known-answer vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace xlat::test {

class sha256 {
public:
    sha256();
    void update(const void* data, std::size_t size);
    std::string hex_digest();  // finishes the hash

private:
    void compress(const std::uint8_t* block);

    std::uint32_t h_[8];
    std::uint8_t buffer_[64];
    std::size_t buffered_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace xlat::test
