// The directory prefix, the target path and the pattern matcher, as tables
// of cases.
#include <gtest/gtest.h>

#include <string>

#include "driver/path.h"
#include "driver/pattern.h"
#include "driver/platform.h"

namespace xlat {
namespace {

struct compose_case {
    const char* spec;
    const char* name;
    const char* target;
};

// Test names are listed for CTest, whose parser takes a backslash as an escape.
std::string shown(const char* text)
{
    std::string out;
    for (; *text != '\0'; ++text)
        out += *text == '\\' ? std::string("<backslash>") : std::string(1, *text);
    return out;
}

void PrintTo(const compose_case& c, std::ostream* os) { *os << shown(c.spec) << " + " << shown(c.name); }

class compose_test : public ::testing::TestWithParam<compose_case> {};

TEST_P(compose_test, prefix_of_the_spec_then_the_found_name)
{
    const auto& c = GetParam();
    static char target[platform::path_capacity];
    compose_target_path(c.spec, c.name, target);
    EXPECT_STREQ(target, c.target);
}

// On POSIX only '/' ends the prefix; a backslash or colon is part of a name.
INSTANTIATE_TEST_SUITE_P(posix, compose_test, ::testing::Values(
    compose_case{"*.txt", "a.txt", "a.txt"},
    compose_case{"data/*.txt", "report.txt", "data/report.txt"},
    compose_case{"/abs/olute/x*", "x1", "/abs/olute/x1"},
    compose_case{"/*.bak", "z.bak", "/z.bak"},
    compose_case{"a/b//c/*", "n", "a/b//c/n"},
    compose_case{"dir/", "n", "dir/n"},
    compose_case{"./*", "n", "./n"},
    compose_case{"C:\\DATA\\*.TXT", "C:\\DATA\\R.TXT", "C:\\DATA\\R.TXT"},
    compose_case{"A:*.*", "A:X.DOC", "A:X.DOC"},
    compose_case{"sub/dir\\*", "dir\\x", "sub/dir\\x"}));

struct pattern_case {
    const char* pattern;
    const char* name;
    bool matches;
};

void PrintTo(const pattern_case& c, std::ostream* os) { *os << shown(c.pattern) << " ~ " << shown(c.name); }

class pattern_test : public ::testing::TestWithParam<pattern_case> {};

TEST_P(pattern_test, matches_as_listed)
{
    const auto& c = GetParam();
    EXPECT_EQ(matches_pattern(c.pattern, c.name), c.matches) << c.pattern << " vs " << c.name;
}

INSTANTIATE_TEST_SUITE_P(rules, pattern_test, ::testing::Values(
    // Literal names match only themselves, case-sensitively.
    pattern_case{"notes.txt", "notes.txt", true},
    pattern_case{"notes.txt", "Notes.txt", false},
    pattern_case{"notes.txt", "notes.txt2", false},
    pattern_case{"notes", "notes.txt", false},
    // '*' takes any run, none included.
    pattern_case{"*", "anything", true},
    pattern_case{"*.txt", ".txt", true},
    pattern_case{"*.txt", "a.txt.bak", false},
    pattern_case{"a*b*c", "abc", true},
    pattern_case{"a*b*c", "axxbyyc", true},
    pattern_case{"a*b*c", "axxbyy", false},
    pattern_case{"**x", "yyx", true},
    pattern_case{"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    // '?' takes exactly one character; a UTF-8 letter counts as one.
    pattern_case{"?", "a", true},
    pattern_case{"?", "", false},
    pattern_case{"??", "a", false},
    pattern_case{"f?.txt", "f1.txt", true},
    pattern_case{"f?.txt", "f12.txt", false},
    pattern_case{"?.txt", "\xC3\xA9.txt", true},
    pattern_case{"??.txt", "\xC3\xA9.txt", false},
    pattern_case{"*\xC3\xA9", "caf\xC3\xA9", true},
    // A trailing ".*" also matches a name without a dot.
    pattern_case{"*.*", "README", true},
    pattern_case{"*.*", "a.b.c", true},
    pattern_case{"notes.*", "notes", true},
    pattern_case{"notes.*", "notes.", true},
    pattern_case{"notes.*", "notes.md", true},
    pattern_case{"notes.*", "notesx", false},
    pattern_case{"a?.*", "ab", true},
    pattern_case{"n*.*", "x.y", false},
    pattern_case{"*.", "README", false},
    // Case matters: a host that ignores it folds both sides first.
    pattern_case{"*.TXT", "a.txt", false},
    // Every other character is itself, '[' and '\' included.
    pattern_case{"[ab].txt", "[ab].txt", true},
    pattern_case{"[ab].txt", "a.txt", false},
    pattern_case{"a\\*", "a\\b", true},
    pattern_case{"a\\*", "a*", false},
    pattern_case{"a\\*", "a\\", true}));

TEST(directory_prefix, ends_at_the_last_separator)
{
    EXPECT_EQ(directory_prefix_length(""), 0u);
    EXPECT_EQ(directory_prefix_length("x*"), 0u);
    EXPECT_EQ(directory_prefix_length("/"), 1u);
    EXPECT_EQ(directory_prefix_length("a/b/c"), 4u);
}

}  // namespace
}  // namespace xlat
