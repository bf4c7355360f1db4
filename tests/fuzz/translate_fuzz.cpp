// Every form of the block translation against the literal one, on cipher
// states and lengths the input chooses: bytes, working key, key cursor and
// source state must all agree.
//
// Input: working key (8), key cursor (1), length (2), then table bytes,
// repeated to fill the table.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "cipher/internal.h"
#include "support/literal.h"

namespace {

using namespace xlat;

struct start_state {
    file_start file;
    std::uint8_t table[table_rows][table_columns];
};

struct outcome {
    std::vector<std::uint8_t> block;
    file_start end;
};

// From a state of its own, as each file in flight has.
outcome run(const start_state& start, std::uint32_t length, translate_fn translate)
{
    const auto state = std::make_unique<cipher_state>();
    set_table(*state, start.table);
    restore_file_start(*state, start.file);  // its source is reseeded at once
    outcome out{std::vector<std::uint8_t>(block_size, 0xA5), {}};
    translate(*state, out.block.data(), length);
    out.end = save_file_start(*state);
    return out;
}

void expect_same(const outcome& a, const outcome& b)
{
    if (a.block != b.block || a.end.random_state != b.end.random_state || a.end.key_cursor != b.end.key_cursor
        || std::memcmp(a.end.working_key, b.end.working_key, sizeof a.end.working_key) != 0)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 12)
        return 0;
    start_state start{};
    std::memcpy(start.file.working_key, data, 8);
    start.file.key_cursor = static_cast<std::int16_t>(data[8] % 8);
    start.file.random_state = 0x12345678;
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
