// Splits a fuzz input into the two zero-terminated texts it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

// first NUL second [NUL ...]; nothing without the first NUL.
inline std::optional<std::pair<std::string, std::string>> two_texts(const std::uint8_t* data, std::size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const void* split = std::memchr(text, '\0', size);
    if (split == nullptr)
        return std::nullopt;
    const char* second = static_cast<const char*>(split) + 1;
    const std::size_t rest = size - static_cast<std::size_t>(second - text);
    return std::make_pair(std::string(text, static_cast<const char*>(split)), std::string(second, strnlen(second, rest)));
}
