// The key's line as every host assembles it (driver/key_line.h): what is
// kept, what is counted, and how the input's end and an interrupt end it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/key_line.h"

namespace xlat::test {
namespace {

// The host's input as a script: 'B' erases, 'E' ends the input, 'I'
// interrupts; any other byte is typed ('\n' the line's end).
struct script {
    std::string inputs;
    std::size_t at = 0;
};

key_input next_scripted(void* host, char& byte)
{
    script& s = *static_cast<script*>(host);
    if (s.at == s.inputs.size())
        return key_input::ended;
    const char c = s.inputs[s.at++];
    switch (c) {
    case 'B':
        return key_input::erase;
    case 'E':
        return key_input::ended;
    case 'I':
        return key_input::interrupted;
    default:
        byte = c;
        return c == '\n' ? key_input::line_end : key_input::byte;
    }
}

TEST(key_line, keeps_the_first_bytes_and_counts_the_line)
{
    struct line_case {
        std::string inputs;
        bool whole;
        platform::line_read result;
        std::size_t length;
        std::string kept;  // the first min(length, 4) bytes of the line
        std::size_t left;  // inputs not read
    };
    using platform::line_read;
    const std::vector<line_case> cases = {
        {"abc\nrest", false, line_read::read, 3, "abc", 4},
        {"abcd\n", false, line_read::read, 4, "abcd", 0},
        // Past the room of 4: the line's rest is left to the input, or read
        // and counted where it was typed at a terminal.
        {"abcdef\nx", false, line_read::read, 5, "abcd", 3},
        {"abcdef\nx", true, line_read::read, 6, "abcd", 1},
        {"\n", false, line_read::read, 0, "", 0},
        {"", false, line_read::none, 0, "", 0},
        {"ab", false, line_read::read, 2, "ab", 0},
        {"abI\n", true, line_read::interrupted, 2, "ab", 1},
        {"I", true, line_read::interrupted, 0, "", 0},
        // An erase takes back the last byte, counted past the room too.
        {"abBc\n", true, line_read::read, 2, "ac", 0},
        {"Bab\n", true, line_read::read, 2, "ab", 0},
        {"abcdefBBBx\n", true, line_read::read, 4, "abcx", 0},
        {"abE\n", true, line_read::read, 2, "ab", 1},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.inputs + (c.whole ? " (whole)" : ""));
        script s{c.inputs};
        char line[4] = {'\x01', '\x01', '\x01', '\x01'};
        std::size_t length = 99;
        EXPECT_EQ(read_key_line(next_scripted, &s, line, sizeof line, length, c.whole), c.result);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(std::string(line, c.kept.size()), c.kept);
        EXPECT_EQ(s.inputs.size() - s.at, c.left);
    }
}

}  // namespace
}  // namespace xlat::test
