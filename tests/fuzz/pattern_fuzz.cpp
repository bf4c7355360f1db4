// The pattern matcher: never reads out of bounds, never takes long, and
// agrees with a plain dynamic-programming matcher on ASCII names.
//
// Input: a byte the corpus keeps in front (not used), then pattern NUL name.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/pattern.h"
#include "input.h"

namespace {

// at[i][j]: pattern[i..] matches name[j..].
bool glob(const std::string& p, const std::string& n)
{
    std::vector<std::vector<char>> at(p.size() + 1, std::vector<char>(n.size() + 1, 0));
    at[p.size()][n.size()] = 1;
    for (std::size_t i = p.size(); i-- > 0;) {
        for (std::size_t j = n.size() + 1; j-- > 0;) {
            if (p[i] == '*')
                at[i][j] = at[i + 1][j] || (j < n.size() && at[i][j + 1]);
            else if (j < n.size() && (p[i] == '?' || p[i] == n[j]))
                at[i][j] = at[i + 1][j + 1];
        }
    }
    return at[0][0] != 0;
}

bool reference(const std::string& p, const std::string& n)
{
    if (glob(p, n))
        return true;
    const bool dot_star = p.size() >= 2 && p.compare(p.size() - 2, 2, ".*") == 0;
    return dot_star && n.find('.') == std::string::npos && glob(p.substr(0, p.size() - 2), n);
}

bool ascii(const std::string& s)
{
    for (unsigned char c : s)
        if (c >= 0x80)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const auto texts = two_texts(data + 1, size - 1);
    if (!texts)
        return 0;
    const auto& [pattern, name] = *texts;

    const bool got = xlat::matches_pattern(pattern.c_str(), name.c_str());
    if (ascii(pattern) && ascii(name) && got != reference(pattern, name))
        __builtin_trap();
    // Without wildcards a pattern is a name: only the same name matches.
    if (pattern.find_first_of("*?") == std::string::npos && got != (pattern == name))
        __builtin_trap();
    return 0;
}
