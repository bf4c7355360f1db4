// Every form of the block translation against the literal one, on cipher
// states and lengths the input chooses: bytes, working key, key cursor and
// source state must all agree.
//
// Input: working key (8), key cursor (1), length (2), then table bytes,
// repeated to fill the table.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cipher/cipher.h"
#include "support/literal.h"

namespace {

using namespace xlat;

struct outcome {
    std::vector<std::uint8_t> block;
    cipher_state state;
    std::uint32_t source;
};

template <class Translate>
outcome run(const cipher_state& start, std::uint32_t length, Translate translate)
{
    cipher = start;
    derive_masks();
    random_state = 0x12345678;  // reseeded at once
    outcome out{std::vector<std::uint8_t>(block_size, 0xA5), {}, 0};
    translate(out.block.data(), length);
    out.state = cipher;
    out.source = random_state;
    return out;
}

void expect_same(const outcome& a, const outcome& b)
{
    if (a.block != b.block || a.source != b.source || a.state.key_cursor != b.state.key_cursor
        || std::memcmp(a.state.working_key, b.state.working_key, sizeof a.state.working_key) != 0)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 12)
        return 0;
    cipher_state start{};
    std::memcpy(start.working_key, data, 8);
    start.key_cursor = static_cast<std::int16_t>(data[8] % 8);
    const std::uint32_t length = (data[9] | data[10] << 8) % (block_size + 1);
    auto* table = &start.table[0][0];
    for (std::size_t i = 0; i < sizeof start.table; ++i)
        table[i] = data[11 + i % (size - 11)];

    const outcome literal = run(start, length, test::translate_block_literal);
    expect_same(literal, run(start, length, translate_block));
    for (std::size_t i = 0; i < translation_form_count; ++i)
        if (translation_forms[i].available())
            expect_same(literal, run(start, length, translation_forms[i].translate));
    return 0;
}
