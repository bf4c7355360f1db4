// End-to-end: xlat.exe under Wine (XLAT_BINARY, XLAT_RUNNER), in temporary
// folders that Wine sees through its drive Z:. Attributes are set with
// Wine's own attrib.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>

#include "support/keystream.h"
#include "support/process.h"
#include "support/workspace.h"

namespace fs = std::filesystem;

namespace xlat::test {
namespace {

const std::string key = "Secret7";
const std::string crlf = "\r\n";

std::string completed(const std::string& name) { return "Translation completed (" + name + ")." + crlf; }

outcome xlat_in(const fs::path& cwd, const std::vector<std::string>& args)
{
    run_options options;
    options.cwd = cwd;
    return run_xlat(args, options);
}

// The folder as Windows paths name it.
std::string windows_path(const fs::path& path)
{
    std::string text = "Z:" + path.string();
    for (char& c : text)
        c = c == '/' ? '\\' : c;
    return text;
}

void attrib(const std::string& flags, const fs::path& file)
{
    const std::string command = std::string(std::getenv("XLAT_RUNNER")) + " attrib " + flags + " '"
                              + windows_path(file) + "' > /dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class windows : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("XLAT_RUNNER") == nullptr || newline() != crlf)
            GTEST_SKIP() << "set XLAT_BINARY to xlat.exe and XLAT_RUNNER to wine";
    }
};

TEST_F(windows, refusals_print_one_crlf_line_and_touch_nothing)
{
    workspace dir;
    write_file(dir / "a.txt", pattern_bytes(100));
    write_file(dir / "hidden.txt", pattern_bytes(10));
    write_file(dir / "system.txt", pattern_bytes(10));
    attrib("+h", dir / "hidden.txt");
    attrib("+s", dir / "system.txt");
    fs::create_directory(dir / "folder.txt");
    const auto before = snapshot(dir.root());
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "Invalid directive."},
        {{"*"}, "Invalid directive."},
        {{"*", key, "extra"}, "Invalid directive."},
        {{"", key}, "Invalid directive."},
        {{"*", "Secret"}, "Invalid key."},
        {{"*", "Secret78"}, "Invalid key."},
        {{"nothing*", key}, "File not found."},
        {{"missing\\*", key}, "File not found."},
        {{"folder.*", key}, "File not found."},
        {{"hidden.txt", key}, "File not found."},
        {{"system.*", key}, "File not found."},
    };
    for (const auto& [args, message] : cases) {
        const outcome result = xlat_in(dir.root(), args);
        EXPECT_EQ(result.out, message + crlf) << (args.empty() ? "(none)" : args[0]);
        EXPECT_EQ(result.status, 1);
    }
    EXPECT_EQ(snapshot(dir.root()), before);
}

TEST_F(windows, a_name_matched_only_through_its_short_name_is_not_taken)
{
    workspace dir;
    write_file(dir / "page.html", pattern_bytes(10));
    const outcome result = xlat_in(dir.root(), {"*.htm", key});
    EXPECT_EQ(result.out, "File not found." + crlf);
    EXPECT_EQ(read_file(dir / "page.html"), pattern_bytes(10));
}

TEST_F(windows, files_go_in_byte_order_case_folded_with_the_posix_keystream)
{
    workspace dir;
    const std::vector<std::pair<std::string, std::size_t>> created = {
        {"b.dat", 20000}, {"a.DAT", 0}, {"\xC3\xA9.dat", 7}, {"A0.dat", 16384}, {"c.txt", 5}};
    const std::vector<std::string> order = {"A0.dat", "a.DAT", "b.dat", "\xC3\xA9.dat"};
    std::map<std::string, bytes> original;
    for (const auto& [name, size] : created) {
        original[name] = noise_bytes(size, static_cast<std::uint32_t>(size + name.size()));
        write_file(dir / name, original[name]);
    }
    const outcome first = xlat_in(dir.root(), {"*.dat", key});
    std::string expected_out;
    std::vector<bytes> inputs;
    for (const auto& name : order) {
        expected_out += completed(name);
        inputs.push_back(original[name]);
    }
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, expected_out);
    const auto expected = translate_run(key, inputs);
    for (std::size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(read_file(dir / order[i]), expected[i]) << order[i];
    EXPECT_EQ(read_file(dir / "c.txt"), original["c.txt"]);

    EXPECT_EQ(xlat_in(dir.root(), {"*.DAT", key}).status, 0);
    for (const auto& name : order)
        EXPECT_EQ(read_file(dir / name), original[name]) << name;
}

TEST_F(windows, a_read_only_file_stops_the_run_after_the_files_before_it)
{
    workspace dir;
    for (const char* name : {"a", "b", "c"})
        write_file(dir / name, pattern_bytes(1000));
    attrib("+r", dir / "b");
    const outcome result = xlat_in(dir.root(), {"*", key});
    EXPECT_EQ(result.out, completed("a") + "Unable to open file." + crlf);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_file(dir / "a"), translate_run(key, {pattern_bytes(1000)})[0]);
    EXPECT_EQ(read_file(dir / "b"), pattern_bytes(1000));
    EXPECT_EQ(read_file(dir / "c"), pattern_bytes(1000));
}

TEST_F(windows, drive_backslash_and_slash_prefixes_open_the_folder_they_name)
{
    workspace dir;
    const bytes content = pattern_bytes(500);
    fs::create_directories(dir / "sub" / "deeper");
    for (const char* path : {"x.txt", "sub/x.txt", "sub/deeper/x.txt"})
        write_file(dir / path, content);
    const bytes translated = translate_run(key, {content})[0];
    const std::string sub = windows_path(dir / "sub");
    struct prefix_case {
        std::string spec;
        fs::path cwd;
        std::string changed;
    };
    const std::vector<prefix_case> cases = {
        {"sub\\*.txt", dir.root(), "sub/x.txt"},
        {"sub/deeper/x.*", dir.root(), "sub/deeper/x.txt"},
        {sub + "\\*.TXT", "/", "sub/x.txt"},
        {sub.substr(2) + "\\deeper\\x.txt", "/", "sub/deeper/x.txt"},  // from the root of the current drive
        {"Z:x.txt", dir.root(), "x.txt"},                               // the current folder of drive Z:
        {"..\\x.txt", dir / "sub", "x.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        const outcome result = xlat_in(c.cwd, {c.spec, key});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, completed("x.txt"));
        for (const auto& entry : snapshot(dir.root()))
            EXPECT_EQ(entry.content, entry.path == c.changed ? translated : content) << entry.path;
        xlat_in(c.cwd, {c.spec, key});
    }
}

TEST_F(windows, a_path_past_260_characters_is_taken)
{
    workspace dir;
    const fs::path deep = dir / std::string(100, 'd') / std::string(100, 'e') / std::string(100, 'f');
    fs::create_directories(deep);
    write_file(deep / "x.txt", pattern_bytes(300));
    const std::string spec = windows_path(deep) + "\\*.txt";
    ASSERT_GT(spec.size(), 260u);
    const outcome result = xlat_in("/", {spec, key});
    EXPECT_EQ(result.out, completed("x.txt"));
    EXPECT_EQ(read_file(deep / "x.txt"), translate_run(key, {pattern_bytes(300)})[0]);
}

// Wine turns SIGINT into the console's Ctrl-C event.
TEST_F(windows, ctrl_c_lets_the_current_file_finish_then_stops_the_run)
{
    workspace dir;
    const bytes big = pattern_bytes(128u << 20);
    write_file(dir / "a", big);
    write_file(dir / "b", pattern_bytes(100));
    const std::string expected = completed("a") + "Translation interrupted." + crlf;
    const auto undo = [&](const outcome& missed) {
        for (const char* name : {"b", "a"})
            if (missed.out.find(completed(name)) != std::string::npos)
                xlat_in(dir.root(), {name, key});
    };
    run_options options;
    options.cwd = dir.root();
    const outcome result = interrupt_while_open({"*", key}, options, fs::canonical(dir / "a"), SIGINT, expected, undo);
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_file(dir / "b"), pattern_bytes(100));
    EXPECT_EQ(xlat_in(dir.root(), {"a", key}).status, 0);
    EXPECT_EQ(read_file(dir / "a"), big);
}

TEST_F(windows, sizes_around_the_block_size_restore)
{
    workspace dir;
    for (std::size_t size : {0u, 1u, 16384u, 16385u}) {
        SCOPED_TRACE(size);
        const bytes original = noise_bytes(size, static_cast<std::uint32_t>(size));
        write_file(dir / "file.bin", original);
        EXPECT_EQ(xlat_in(dir.root(), {"file.bin", key}).out, completed("file.bin"));
        EXPECT_EQ(read_file(dir / "file.bin"), translate_run(key, {original})[0]);
        xlat_in(dir.root(), {"file.bin", key});
        EXPECT_EQ(read_file(dir / "file.bin"), original);
    }
}

}  // namespace
}  // namespace xlat::test

// The program under test is the Windows build, through Wine, unless the
// environment names another.
int main(int argc, char** argv)
{
#if defined(XLAT_WINDOWS_EXE) && defined(XLAT_WINE)
    setenv("XLAT_BINARY", XLAT_WINDOWS_EXE, 0);
    setenv("XLAT_RUNNER", XLAT_WINE, 0);
#endif
    setenv("WINEDEBUG", "-all", 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
