// A struck call's words as the DOS layer gives them for DOS's own codes
// (5, 30, 29) and for a write that stored less without an error.
#include <cstring>

#include "inject/injector.h"

namespace xlat::inject {

void describe_host_error(failure kind, char* text, std::size_t capacity)
{
    if (capacity == 0)
        return;
    const char* words = kind == failure::full         ? "Disk full"
                        : kind == failure::denied     ? "Access denied"
                        : kind == failure::read_fault ? "Read fault"
                                                      : "Write fault";
    const std::size_t length = std::strlen(words);
    const std::size_t kept = length < capacity ? length : capacity - 1;
    std::memcpy(text, words, kept);
    text[kept] = '\0';
}

}  // namespace xlat::inject
