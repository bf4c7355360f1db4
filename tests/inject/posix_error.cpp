// A struck call's words as the POSIX layer gives them: strerror's.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "inject/injector.h"

namespace xlat::inject {

void describe_host_error(failure kind, char* text, std::size_t capacity)
{
    if (capacity == 0)
        return;
    const int code = kind == failure::full ? ENOSPC : kind == failure::denied ? EACCES : EIO;
    const char* words = std::strerror(code);
    const std::size_t length = std::min(std::strlen(words), capacity - 1);
    std::memcpy(text, words, length);
    text[length] = '\0';
}

}  // namespace xlat::inject
