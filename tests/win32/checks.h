// The checks of the Windows host's test programs, which GoogleTest cannot
// serve (it does not build with the mingw-w64 toolchain's threads): each
// failed check printed, and a last line and status that windows_test.cpp
// reads under Wine. With them, files read and written whole.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace xlat::test {

inline int failures = 0;

inline void check(bool ok, const std::string& what, const std::string& detail = {})
{
    if (!ok) {
        ++failures;
        std::printf("FAILED: %s%s%s\n", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    }
}

// "all passed" or "some failed", and the program's exit status to match.
inline int verdict()
{
    std::printf("%s\n", failures == 0 ? "all passed" : "some failed");
    return failures == 0 ? 0 : 1;
}

inline std::string read_all(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_all(const std::filesystem::path& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace xlat::test
