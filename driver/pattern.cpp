// Matching a found name against the name pattern of a file specification.
#include "driver/pattern.h"

#include <cstddef>
#include <cstring>

namespace xlat {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// One character of a UTF-8 name: a lead byte and its continuation bytes, so
// that '?' stands for what the user sees as one letter.
const unsigned char* skip_character(const unsigned char* n, const unsigned char* end)
{
    if (*n++ >= 0xC0) {
        while (n < end && is_continuation(*n))
            ++n;
    }
    return n;
}

// Iterative glob match over [p, pe) and [n, ne): on a mismatch, let the most
// recent '*' swallow one more character and retry. Linear in practice, never
// exponential.
bool glob(const unsigned char* p, const unsigned char* pe,
          const unsigned char* n, const unsigned char* ne)
{
    const unsigned char* star_p = nullptr;
    const unsigned char* star_n = nullptr;
    while (n < ne) {
        if (p < pe && *p == '*') {
            star_p = ++p;
            star_n = n;
        } else if (p < pe && *p == '?') {
            ++p;
            n = skip_character(n, ne);
        } else if (p < pe && *p == *n) {
            ++p;
            ++n;
        } else if (star_p != nullptr) {
            p = star_p;
            n = star_n = skip_character(star_n, ne);
        } else {
            return false;
        }
    }
    while (p < pe && *p == '*')
        ++p;
    return p == pe;
}

}  // namespace

bool matches_pattern(const char* pattern, const char* name)
{
    const auto* p = reinterpret_cast<const unsigned char*>(pattern);
    const auto* n = reinterpret_cast<const unsigned char*>(name);
    const std::size_t plen = std::strlen(pattern);
    const std::size_t nlen = std::strlen(name);
    if (glob(p, p + plen, n, n + nlen))
        return true;
    // "notes.*" finds "notes" too, as DOS users expect.
    const bool ends_in_dot_star = plen >= 2 && pattern[plen - 2] == '.' && pattern[plen - 1] == '*';
    return ends_in_dot_star && std::strchr(name, '.') == nullptr
        && glob(p, p + plen - 2, n, n + nlen);
}

}  // namespace xlat
