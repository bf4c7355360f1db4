// A file's name as the reports and the progress line show it: which bytes
// become '?', and the columns a shown name takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/shown_name.h"

namespace xlat::test {
namespace {

std::string shown(const std::string& name)
{
    std::string to(name.size() + 1, '\x01');
    char* end = append_shown(to.data(), name.c_str());
    EXPECT_EQ(*end, '\0');
    to.resize(static_cast<std::size_t>(end - to.data()));
    return to;
}

struct name_case {
    const char* label;
    std::string name;
    std::string shown;
};

TEST(shown_name, control_characters_become_question_marks_and_valid_utf8_stays)
{
    const std::vector<name_case> cases = {
        {"ascii", "notes.txt", "notes.txt"},
        {"c0_and_del", "a\tb\nc\x7f", "a?b?c?"},
        {"c1_as_utf8", "a\xc2\x9b[2Kb\xc2\x85", "a?[2Kb?"},
        // 0x9B is CSI on an 8-bit terminal: it would erase the line before.
        {"raw_csi", "\x9b" "2K" "x\x9b" "1A", "?2Kx?1A"},
        {"raw_c1_after_a_cut_sequence", "\xe9\x9b", "\xe9?"},
        {"raw_c1_after_an_overlong_lead", "\xc0\x9b", "\xc0?"},
        {"surrogate", "\xed\xa0\x80", "\xed\xa0?"},
        {"sequence_cut_by_the_end", "x\xe2\x80", "x\xe2?"},
        {"latin1", "caf\xe9-cr\xe8me", "caf\xe9-cr\xe8me"},
        {"nbsp_and_accent", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
        // Continuation bytes 0x80 and 0x9B inside a valid character.
        {"c1_values_as_continuations", "\xe2\x80\x9b\xe2\x80\x94", "\xe2\x80\x9b\xe2\x80\x94"},
        {"wide_and_four_bytes", "\xe6\x97\xa5\xf0\x9f\x98\x80", "\xe6\x97\xa5\xf0\x9f\x98\x80"},
        {"past_u10ffff", "\xf4\x90\x80\x80", "\xf4???"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(shown(c.name), c.shown);
    }
}

TEST(shown_name, every_raw_c1_byte_is_a_question_mark)
{
    for (int byte = 0x80; byte <= 0x9f; ++byte) {
        SCOPED_TRACE(byte);
        EXPECT_EQ(shown(std::string("a") + static_cast<char>(byte) + "b"), "a?b");
    }
}

TEST(shown_name, columns_count_a_character_of_several_bytes_as_two_and_any_other_byte_as_one)
{
    struct columns_case {
        const char* label;
        std::string text;
        int columns;
    };
    const std::vector<columns_case> cases = {
        {"ascii", "abc", 3},
        {"wide", "\xe6\x97\xa5\xe6\x9c\xac", 4},
        {"stray_continuations", std::string(12, '\xa0'), 12},
        {"latin1", "caf\xe9", 4},
        {"overlong", "\xc0\xaf", 2},
        {"wide_then_strays", "\xe6\x97\xa5\x80\x80", 4},
        {"cut_sequence", "\xe6\x97", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(columns_of(c.text.data(), c.text.size()), c.columns);
    }
}

}  // namespace
}  // namespace xlat::test
