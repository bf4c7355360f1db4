// A file's name as the reports and the progress line show it.
#include "driver/shown_name.h"

#include "driver/platform.h"

namespace xlat {
namespace {

bool continues(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF)
{
    return byte >= low && byte <= high;
}

}  // namespace

std::size_t utf8_length(const char* text, std::size_t available)
{
    const auto* at = reinterpret_cast<const unsigned char*>(text);
    if (available == 0)
        return 0;
    if (at[0] < 0x80)
        return 1;
    // The second byte's range, which rules out overlong forms, surrogates
    // and code points past U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (at[0] >= 0xC2 && at[0] <= 0xDF) {
        length = 2;
    } else if (at[0] >= 0xE0 && at[0] <= 0xEF) {
        length = 3;
        low = at[0] == 0xE0 ? 0xA0 : 0x80;
        high = at[0] == 0xED ? 0x9F : 0xBF;
    } else if (at[0] >= 0xF0 && at[0] <= 0xF4) {
        length = 4;
        low = at[0] == 0xF0 ? 0x90 : 0x80;
        high = at[0] == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (available < length || !continues(at[1], low, high))
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (!continues(at[i]))
            return 0;
    return length;
}

char* append_shown(char* to, const char* name)
{
    std::size_t left = 0;
    while (name[left] != '\0')
        ++left;
    const char* at = name;
    while (left > 0) {
        const auto byte = static_cast<unsigned char>(*at);
        const std::size_t length = utf8_length(at, left);
        const bool raw_c1 = length == 0 && byte >= 0x80 && byte <= 0x9F;
        const bool control = byte < 0x20 || byte == 0x7F || (raw_c1 && platform::raw_c1_is_control)
                          || (length == 2 && byte == 0xC2 && static_cast<unsigned char>(at[1]) <= 0x9F);
        const std::size_t taken = length == 0 ? 1 : length;
        if (control) {
            *to++ = '?';
        } else {
            for (std::size_t i = 0; i < taken; ++i)
                *to++ = at[i];
        }
        at += taken;
        left -= taken;
    }
    *to = '\0';
    return to;
}

int columns_of(const char* text, std::size_t length)
{
    int columns = 0;
    std::size_t at = 0;
    while (at < length) {
        const std::size_t bytes = utf8_length(text + at, length - at);
        columns += bytes > 1 ? 2 : 1;
        at += bytes == 0 ? 1 : bytes;
    }
    return columns;
}

}  // namespace xlat
