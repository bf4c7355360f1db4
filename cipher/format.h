// The keystream's constants, as docs/format.md gives them: changing any of
// them changes every translated file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xlat {

inline constexpr std::size_t key_length = 7;
inline constexpr std::size_t block_size = 16384;
inline constexpr std::size_t table_rows = 256;
inline constexpr std::size_t table_columns = 7;

inline constexpr std::int16_t key_cursor_start = 0;
inline constexpr std::uint32_t random_start = 0x1D872B41;
inline constexpr std::uint16_t block_seed = 0x5A3C;

// The source state that follows state.
constexpr std::uint32_t next_source_state(std::uint32_t state) { return state * 22695477u + 1u; }

}  // namespace xlat
