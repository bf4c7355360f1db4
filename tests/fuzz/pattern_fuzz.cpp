// The pattern matcher: never reads out of bounds, never takes long, and
// agrees with a plain dynamic-programming matcher on ASCII names.
//
// Input: a flags byte (bit 0: fold case), then pattern NUL name.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/path.h"
#include "input.h"

namespace {

bool same(char a, char b, bool fold)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return fold ? lower(a) == lower(b) : a == b;
}

// at[i][j]: pattern[i..] matches name[j..].
bool glob(const std::string& p, const std::string& n, bool fold)
{
    std::vector<std::vector<char>> at(p.size() + 1, std::vector<char>(n.size() + 1, 0));
    at[p.size()][n.size()] = 1;
    for (std::size_t i = p.size(); i-- > 0;) {
        for (std::size_t j = n.size() + 1; j-- > 0;) {
            if (p[i] == '*')
                at[i][j] = at[i + 1][j] || (j < n.size() && at[i][j + 1]);
            else if (j < n.size() && (p[i] == '?' || same(p[i], n[j], fold)))
                at[i][j] = at[i + 1][j + 1];
        }
    }
    return at[0][0] != 0;
}

bool reference(const std::string& p, const std::string& n, bool fold)
{
    if (glob(p, n, fold))
        return true;
    const bool dot_star = p.size() >= 2 && p.compare(p.size() - 2, 2, ".*") == 0;
    return dot_star && n.find('.') == std::string::npos && glob(p.substr(0, p.size() - 2), n, fold);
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
    const bool fold = (data[0] & 1) != 0;
    const auto texts = two_texts(data + 1, size - 1);
    if (!texts)
        return 0;
    const auto& [pattern, name] = *texts;

    const bool got = xlat::matches_pattern(pattern.c_str(), name.c_str(), fold);
    if (ascii(pattern) && ascii(name) && got != reference(pattern, name, fold))
        __builtin_trap();
    // Without wildcards a pattern is a name: only the same name matches.
    if (!fold && pattern.find_first_of("*?") == std::string::npos && got != (pattern == name))
        __builtin_trap();
    return 0;
}
