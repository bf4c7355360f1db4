// End-to-end: xlat.exe under Wine (XLAT_BINARY, XLAT_RUNNER), in temporary
// folders that Wine sees through its drive Z:. Attributes are set with
// Wine's own attrib.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/keystream.h"
#include "support/odd_fs_mount.h"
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

// A run on a file that the run before it has just let go. Wine's server
// may not yet have closed the files of a process that has ended, so the
// file can still be held for a moment: the run is tried again until it
// finds the file free, for up to ten seconds (on a loaded machine two were
// once too few).
outcome xlat_again_in(const fs::path& cwd, const std::vector<std::string>& args)
{
    outcome result = xlat_in(cwd, args);
    for (int tries = 0; tries < 100 && result.out == "Unable to open file." + crlf; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        result = xlat_in(cwd, args);
    }
    return result;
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

// Each named file of the folder holds what one run over all of them, in
// that order, makes of its original.
void expect_translated(const fs::path& folder, const std::vector<std::string>& order,
                       const std::map<std::string, bytes>& original)
{
    std::vector<bytes> inputs;
    for (const auto& name : order)
        inputs.push_back(original.at(name));
    const auto expected = translate_run(key, inputs);
    for (std::size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(read_file(folder / order[i]), expected[i]) << "[" << order[i] << "]";
}

// The file is open in the process and reading has begun, so that the open
// and its checks are behind it.
bool is_reading(int pid, const fs::path& file)
{
    std::error_code error;
    const std::string proc = "/proc/" + std::to_string(pid);
    for (const auto& fd : fs::directory_iterator(proc + "/fd", error)) {
        if (fs::read_symlink(fd.path(), error) != file)
            continue;
        std::ifstream info(proc + "/fdinfo/" + fd.path().filename().string());
        std::string field;
        long long position = 0;
        if (info >> field >> position && field == "pos:" && position > 0)
            return true;
    }
    return false;
}

// Runs xlat in cwd and, once it is reading file, stops it, calls
// while_stopped and lets it go on. caught: whether it was stopped in time
// (a busy machine may let a run finish first).
outcome run_stopped_while_reading(const fs::path& cwd, const std::vector<std::string>& args, const fs::path& file,
                                  const std::function<void()>& while_stopped, bool& caught)
{
    caught = false;
    run_options options;
    options.cwd = cwd;
    options.while_running = [&](int pid) {
        const auto started = std::chrono::steady_clock::now();
        while (!is_reading(pid, file)) {
            if (std::chrono::steady_clock::now() - started > std::chrono::seconds(20))
                return;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (kill(pid, SIGSTOP) != 0)
            return;
        caught = is_reading(pid, file);
        if (caught)
            while_stopped();
        kill(pid, SIGCONT);
    };
    return run_xlat(args, options);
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
        {{"*", "-"}, "Invalid key."},  // standard input is /dev/null: no line
        {{"", "-"}, "Invalid directive."},
        {{"--help", "x", "y"}, "Invalid directive."},
        {{"--list"}, "Invalid directive."},
        {{"--list", "*", key}, "Invalid directive."},
        {{"--", "*"}, "Invalid directive."},
        {{"--list", "hidden.txt"}, "File not found."},
        {{"--list", "system.*"}, "File not found."},
        {{"--list", "folder.*"}, "File not found."},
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

// Windows names cannot hold C0 controls, but DEL and the C1 controls are
// theirs to hold: the report shows them as ?, as on POSIX.
TEST_F(windows, control_characters_of_a_name_are_shown_as_question_marks)
{
    workspace dir;
    const std::vector<std::pair<std::string, std::string>> names = {
        {"csi\xc2\x9b" "2J.txt", "csi?2J.txt"}, {"del\x7f.txt", "del?.txt"}, {"nel\xc2\x85.txt", "nel?.txt"}};
    std::string expected;
    for (const auto& [name, shown] : names) {
        write_file(dir / name, pattern_bytes(10));
        expected += completed(shown);
    }
    const outcome result = xlat_in(dir.root(), {"*.txt", key});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, expected);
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

TEST_F(windows, paths_past_260_characters_and_device_namespace_paths_are_taken)
{
    workspace dir;
    const fs::path deep = dir / std::string(100, 'd') / std::string(100, 'e') / std::string(100, 'f');
    fs::create_directories(deep);
    write_file(deep / "x.txt", pattern_bytes(300));
    write_file(dir / "x.txt", pattern_bytes(300));
    const std::string root = windows_path(dir.root());
    const std::vector<std::pair<std::string, fs::path>> cases = {
        {windows_path(deep) + "\\*.txt", deep},
        {"\\\\.\\" + windows_path(deep) + "\\*.txt", deep},
        {"\\\\?\\" + windows_path(deep) + "\\*.txt", deep},
        {"\\\\.\\" + root + "\\x.txt", dir.root()},
        {"\\\\?\\" + root + "\\x.*", dir.root()},
    };
    for (const auto& [spec, folder] : cases) {
        SCOPED_TRACE(spec);
        ASSERT_TRUE(folder != deep || spec.size() > 260);
        const outcome result = xlat_in("/", {spec, key});
        EXPECT_EQ(result.out, completed("x.txt"));
        EXPECT_EQ(read_file(folder / "x.txt"), translate_run(key, {pattern_bytes(300)})[0]);
        xlat_in("/", {spec, key});
        EXPECT_EQ(read_file(folder / "x.txt"), pattern_bytes(300));
    }
}

// Windows itself would drop a trailing dot or space and open a device for
// these names; through the folder's \\?\ path each opens the file listed.
TEST_F(windows, names_windows_would_reinterpret_open_the_file_found)
{
    workspace dir;
    const std::vector<std::string> order = {"AUX", "COM7", "CON", "CON.txt", "CONIN$", "LPT1", "NUL",
                                            "a.txt", "a.txt.", "b.txt", "b.txt ", "nul.dat"};
    std::map<std::string, bytes> original;
    std::string expected_out;
    for (std::size_t i = 0; i < order.size(); ++i) {
        original[order[i]] = noise_bytes(100 + i, static_cast<std::uint32_t>(i));
        write_file(dir / order[i], original[order[i]]);
        expected_out += completed(order[i]);
    }
    const outcome result = xlat_in(dir.root(), {"*", key});
    EXPECT_EQ(result.out, expected_out);
    EXPECT_EQ(result.status, 0);
    expect_translated(dir.root(), order, original);
}

// Wine lists Linux names as they are, and a link to a file as an ordinary
// file: appended to the folder, such names would open files elsewhere.
TEST_F(windows, planted_names_and_links_reach_no_other_file)
{
    workspace dir;
    const fs::path folder = dir / "in";
    fs::create_directories(folder / "sub");
    fs::create_directories(folder / "x");
    write_file(folder / "plain", pattern_bytes(50));
    write_file(folder / "sub" / "y", pattern_bytes(60));
    write_file(dir / "victim1", pattern_bytes(80));
    write_file(dir / "victim2", pattern_bytes(90));
    write_file(dir / "outside", pattern_bytes(100));
    for (const std::string& planted :
         {std::string("sub\\y"), std::string("x\\..\\..\\victim1"), windows_path(dir / "victim2"), std::string("x:y")})
        write_file(folder / planted, pattern_bytes(10));
    fs::create_symlink(dir / "outside", folder / "link");
    auto before = snapshot(dir.root());

    // A planted name that matches fails the listing: no Windows name holds
    // \ or :, and passed over it would change the keystream of what follows.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"*", "File not found."},
        {"link", "Unable to open file."},
        {"*y", "File not found."},
        {"*victim*", "File not found."},
    };
    for (const auto& [spec, message] : cases) {
        SCOPED_TRACE(spec);
        const outcome result = xlat_in(folder, {spec, key});
        EXPECT_EQ(result.out, message + crlf);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(snapshot(dir.root()), before);
    }
    EXPECT_EQ(xlat_in(folder, {"p*", key}).out, completed("plain"));
    for (auto& entry : before)
        if (entry.path.ends_with("plain"))
            entry.content = translate_run(key, {entry.content})[0];
    EXPECT_EQ(snapshot(dir.root()), before);
}

// Wine lists a Linux name as it is, though Windows could not open it: a
// match holding a character that Windows forbids fails the listing, touching
// nothing, where it would stop the run part-way through the folder.
TEST_F(windows, a_match_whose_name_windows_forbids_fails_the_listing)
{
    workspace dir;
    write_file(dir / "a.txt", pattern_bytes(300));
    write_file(dir / "z.txt", pattern_bytes(400));
    for (const char* forbidden : {"*", "?", "\"", "<", ">", "|", "\x01", "\x1f", "\\", ":"}) {
        const std::string name = std::string("b") + forbidden + ".txt";
        SCOPED_TRACE(name);
        write_file(dir / name, pattern_bytes(500));
        const auto before = snapshot(dir.root());
        const outcome result = xlat_in(dir.root(), {"*.txt", key});
        EXPECT_EQ(result.out, "File not found." + crlf);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(snapshot(dir.root()), before);
        fs::remove(dir / name);
    }
    // One that is no match decides nothing.
    write_file(dir / "b*.dat", pattern_bytes(500));
    EXPECT_EQ(xlat_in(dir.root(), {"*.txt", key}).out, completed("a.txt") + completed("z.txt"));
    EXPECT_EQ(read_file(dir / "b*.dat"), pattern_bytes(500));
}

// Bytes that are not UTF-8 are shown as U+FFFD: two such Linux names are one
// Windows name, and the file Wine opens by it is the one its folder lists
// first. That one is the match; the other is passed over.
TEST_F(windows, of_two_linux_names_shown_as_one_the_first_listed_is_the_match)
{
    workspace dir;
    write_file(dir / "x\xfe.txt", pattern_bytes(300));
    write_file(dir / "x\xff.txt", pattern_bytes(400));
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(dir.root()))
        listed.push_back(entry.path().filename().string());
    ASSERT_EQ(listed.size(), 2u);
    const outcome result = xlat_in(dir.root(), {"*.txt", key});
    EXPECT_EQ(result.out, completed("x\xef\xbf\xbd.txt"));
    EXPECT_EQ(result.status, 0);
    const bytes first = pattern_bytes(listed[0] == "x\xfe.txt" ? 300 : 400);
    EXPECT_EQ(read_file(dir / listed[0]), translate_run(key, {first})[0]);
    EXPECT_EQ(read_file(dir / listed[1]), pattern_bytes(listed[1] == "x\xfe.txt" ? 300 : 400));
}

// Wine gives a file's number as its Linux inode number, which some FUSE file
// systems give every file, each with one link or with 0: names under one
// number are one file only when the file has more than one link.
TEST_F(windows, files_under_one_number_with_one_link_each_are_each_translated)
{
    workspace dir;
    const odd_fs_mount odd(dir / "mnt");
    if (!odd.skip_reason().empty())
        GTEST_SKIP() << odd.skip_reason();
    for (const std::string kind : {"ino", "ino0"}) {
        SCOPED_TRACE(kind);
        const fs::path folder = odd.point() / kind;
        const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt"};
        std::vector<bytes> originals;
        for (const auto& name : names)
            originals.push_back(odd_fs_mount::original(kind, name));
        const outcome first = xlat_in(folder, {"*.txt", key});
        EXPECT_EQ(first.out, completed("a.txt") + completed("b.txt") + completed("c.txt"));
        EXPECT_EQ(first.status, 0);
        const auto expected = translate_run(key, originals);
        for (std::size_t i = 0; i < names.size(); ++i)
            EXPECT_TRUE(read_file(folder / names[i]) == expected[i]) << names[i] << " not translated";
        EXPECT_EQ(xlat_again_in(folder, {"*.txt", key}).status, 0);
        for (std::size_t i = 0; i < names.size(); ++i)
            EXPECT_TRUE(read_file(folder / names[i]) == originals[i]) << names[i] << " not restored";
    }
}

// A shell that expands an unquoted *.md (bash, under Wine) passes its first
// match as SPEC and its second as KEY: a KEY that names a file of the folder
// is refused, touching nothing, under any case, as Windows finds names.
TEST_F(windows, a_key_that_names_a_file_of_the_folder_is_refused)
{
    workspace dir;
    fs::create_directories(dir / "s");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"notes.md", "todo.md"}, {"notes.md", "TODO.MD"}, {"s\\notes.md", "s\\xy.md"}};
    for (const auto& [spec, typed_key] : cases) {
        SCOPED_TRACE(spec + " " + typed_key);
        for (const char* folder : {".", "s"}) {
            write_file(dir / folder / "notes.md", pattern_bytes(100));
            write_file(dir / folder / (std::string(folder) == "." ? "todo.md" : "xy.md"), pattern_bytes(50));
        }
        const auto before = snapshot(dir.root());
        const outcome result = xlat_in(dir.root(), {spec, typed_key});
        EXPECT_EQ(result.out, "Invalid key." + crlf);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find("quote SPEC"), std::string::npos) << result.err;
        EXPECT_EQ(snapshot(dir.root()), before);
    }
    // A key that names no file is a key.
    const outcome taken = xlat_in(dir.root(), {"notes.md", "nodo.md"});
    EXPECT_EQ(taken.out, completed("notes.md"));
    EXPECT_EQ(read_file(dir / "notes.md"), translate_run("nodo.md", {pattern_bytes(100)})[0]);
}

// Under Wine too, a write that stores part of its bytes and then fails (as
// on a full ntfs-3g volume) has its whole range put back.
TEST_F(windows, a_write_that_stores_part_and_fails_is_put_back_whole)
{
    workspace dir;
    const odd_fs_mount odd(dir / "mnt");
    if (!odd.skip_reason().empty())
        GTEST_SKIP() << odd.skip_reason();
    const outcome result = xlat_in(odd.point() / "torn", {"*", key});
    EXPECT_EQ(result.out, "Unable to write file." + crlf);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("xlat: a.txt: ", 0), 0u) << result.err;
    EXPECT_TRUE(read_file(odd.point() / "torn" / "a.txt") == odd_fs_mount::original("torn", "a.txt"));
}

TEST_F(windows, a_file_held_by_another_run_is_refused_and_translated_once)
{
    workspace dir;
    const bytes big = pattern_bytes(64u << 20);
    bool caught = false;
    outcome first, second;
    for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
        write_file(dir / "f", big);
        first = run_stopped_while_reading(dir.root(), {"f", key}, fs::canonical(dir / "f"),
                                       [&] { second = xlat_in(dir.root(), {"f", key}); }, caught);
    }
    ASSERT_TRUE(caught);
    EXPECT_EQ(second.out, "Unable to open file." + crlf);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(first.out, completed("f"));
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(xlat_in(dir.root(), {"f", key}).status, 0);
    EXPECT_EQ(read_file(dir / "f"), big);
}

// The folder renamed away and another put in its place while a file is
// translated: the name found now names a file that no search found.
TEST_F(windows, a_folder_swapped_during_a_run_is_not_followed)
{
    workspace dir;
    const bytes big = pattern_bytes(64u << 20);
    const std::string spec = windows_path(dir / "A") + "\\*";
    bool caught = false;
    outcome result;
    for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
        for (const char* folder : {"A", "A.old", "B"})
            fs::remove_all(dir / folder);
        fs::create_directories(dir / "A");
        fs::create_directories(dir / "B");
        write_file(dir / "A" / "a", big);
        write_file(dir / "A" / "b", pattern_bytes(100));
        write_file(dir / "B" / "b", pattern_bytes(200));
        result = run_stopped_while_reading("/", {spec, key}, fs::canonical(dir / "A" / "a"), [&] {
            fs::rename(dir / "A", dir / "A.old");
            fs::rename(dir / "B", dir / "A");
        }, caught);
    }
    ASSERT_TRUE(caught);
    // The name found (A\a) leads to no file by the end of a: it is put back
    // and the run stops there.
    EXPECT_EQ(result.out, "Unable to read file." + crlf);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_file(dir / "A.old" / "a"), big);
    EXPECT_EQ(read_file(dir / "A" / "b"), pattern_bytes(200));
    EXPECT_EQ(read_file(dir / "A.old" / "b"), pattern_bytes(100));
}

// Translated and then grown by its own report, the file would change the
// keystream of every file after it.
TEST_F(windows, standard_output_s_own_file_is_passed_over)
{
    workspace dir;
    write_file(dir / "b.txt", pattern_bytes(300));
    const std::string command = "cd '" + dir.root().string() + "' && " + std::getenv("XLAT_RUNNER") + " '"
                              + xlat_binary().string() + "' '*.txt' " + key + " >> a.txt";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read_file(dir / "b.txt"), translate_run(key, {pattern_bytes(300)})[0]);
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read_file(dir / "b.txt"), pattern_bytes(300));
    const bytes report = read_file(dir / "a.txt");
    EXPECT_EQ(std::string(report.begin(), report.end()), completed("b.txt") + completed("b.txt"));
}

TEST_F(windows, a_file_under_two_names_is_translated_once_under_the_first)
{
    workspace dir;
    const bytes a = pattern_bytes(700), b = pattern_bytes(900);
    write_file(dir / "a.txt", a);
    write_file(dir / "b.txt", b);
    fs::create_hard_link(dir / "a.txt", dir / "c.txt");  // after a.txt in byte order
    fs::create_hard_link(dir / "b.txt", dir / "0.txt");  // before b.txt
    const outcome first = xlat_in(dir.root(), {"*.txt", key});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, completed("0.txt") + completed("a.txt"));
    const auto expected = translate_run(key, {b, a});
    EXPECT_EQ(read_file(dir / "b.txt"), expected[0]);
    EXPECT_EQ(read_file(dir / "a.txt"), expected[1]);
    EXPECT_EQ(xlat_in(dir.root(), {"*.txt", key}).status, 0);
    EXPECT_EQ(read_file(dir / "a.txt"), a);
    EXPECT_EQ(read_file(dir / "b.txt"), b);
}

TEST_F(windows, the_manifest_declares_long_paths_and_windows_10)
{
    std::ifstream in(xlat_binary(), std::ios::binary);
    const std::string image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto start = image.find("<assembly");
    const auto end = image.find("</assembly>");
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    const std::string manifest = image.substr(start, end - start);
    EXPECT_NE(manifest.find("WindowsSettings\">true</longPathAware>"), std::string::npos);
    EXPECT_NE(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos);
    // A console program that loads user32 or gdi32 (shell32 brings both) is
    // no longer told of a logoff or shutdown, and is ended mid-file instead.
    std::string lower = image;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* library : {"shell32.dll", "user32.dll", "gdi32.dll"})
        EXPECT_EQ(lower.find(library), std::string::npos) << library;
}

// What a program built with xlat.exe printed under Wine, standard error
// with it, and its status (pclose's); -1 when it could not be started.
struct printed {
    int status;
    std::string out;
};

printed run_under_wine(const fs::path& program, const std::vector<std::string>& args)
{
    std::string command = std::string(std::getenv("XLAT_RUNNER")) + " '" + program.string() + "'";
    for (const auto& arg : args)
        command += " '" + arg + "'";
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return {-1, "popen failed"};
    std::string out;
    char chunk[512];
    while (const std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe))
        out.append(chunk, got);
    return {pclose(pipe), out};
}

// The table every host plays (tests/faults.txt), and what only Windows has:
// short reads and writes throughout, a size or identity that cannot be had,
// a failed listing, running out of memory while listing, Ctrl-C and a
// stalled or full output; injected through the Windows layer's table of
// calls by a program built with xlat.exe.
TEST_F(windows, injected_faults_in_the_windows_layer)
{
    const fs::path program = xlat_binary().parent_path() / "xlat_win32_fault_test.exe";
    if (!fs::exists(program))
        GTEST_SKIP() << program << " was not built";
    // Wine's Z: is the Linux root.
    const printed result = run_under_wine(program, {std::string("Z:") + XLAT_FAULTS});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, "all passed" + crlf);
}

// The layer's run lock against another process, make_room, still_found,
// folder_holds and the diagnostics, called in a program built with xlat.exe,
// with answers Wine cannot give put in through the layer's table of calls.
TEST_F(windows, the_windows_layer_s_own_operations)
{
    const fs::path program = xlat_binary().parent_path() / "xlat_win32_layer_test.exe";
    if (!fs::exists(program))
        GTEST_SKIP() << program << " was not built";
    const printed result = run_under_wine(program, {});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, "all passed" + crlf);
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
                xlat_again_in(dir.root(), {name, key});
    };
    run_options options;
    options.cwd = dir.root();
    const outcome result = interrupt_while_open({"*", key}, options, fs::canonical(dir / "a"), SIGINT, expected, undo);
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_file(dir / "b"), pattern_bytes(100));
    const outcome restore = xlat_again_in(dir.root(), {"a", key});
    EXPECT_EQ(restore.status, 0) << restore.out;
    EXPECT_EQ(read_file(dir / "a"), big);
}

TEST_F(windows, sizes_around_the_block_size_restore)
{
    workspace dir;
    for (std::size_t size : {0u, 1u, 16384u, 16385u}) {
        SCOPED_TRACE(size);
        const bytes original = noise_bytes(size, static_cast<std::uint32_t>(size));
        write_file(dir / "file.bin", original);
        EXPECT_EQ(xlat_again_in(dir.root(), {"file.bin", key}).out, completed("file.bin"));
        EXPECT_EQ(read_file(dir / "file.bin"), translate_run(key, {original})[0]);
        xlat_again_in(dir.root(), {"file.bin", key});
        EXPECT_EQ(read_file(dir / "file.bin"), original);
    }
}

std::string numbered_name(std::size_t i)
{
    std::string name = std::to_string(i);
    return name.insert(0, 1, 'k').append(".txt");
}

// Redirected input is taken as bytes, as UTF-8, without its line end.
TEST_F(windows, the_key_is_read_from_redirected_input_for_a_dash)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Secret7\r\n", "Secret7"},
        {"Secret7\n", "Secret7"},
        {"Secr\xC3\xA9t\r\nmore\r\n", "Secr\xC3\xA9t"},
        {"Secret\r\n", ""},
        {"", ""},
    };
    workspace dir;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [input, typed_key] = cases[i];
        SCOPED_TRACE(i);
        const std::string name = numbered_name(i);
        write_file(dir / name, pattern_bytes(3000));
        run_options options;
        options.cwd = dir.root();
        options.input = input;
        const outcome result = run_xlat({name, "-"}, options);
        if (typed_key.empty()) {
            EXPECT_EQ(result.out, "Invalid key." + crlf);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(read_file(dir / name), pattern_bytes(3000));
        } else {
            EXPECT_EQ(result.out, completed(name));
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(read_file(dir / name), translate_run(typed_key, {pattern_bytes(3000)})[0]);
        }
    }
}

TEST_F(windows, help_and_version_alone_answer_with_status_zero)
{
    for (const char* option : {"/?", "--help", "-h"}) {
        SCOPED_TRACE(option);
        const outcome result = run_xlat({option});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out.rfind("Usage: xlat [--] SPEC KEY" + crlf + "  or:  xlat --list [--] SPEC" + crlf, 0), 0u)
            << result.out;
        for (const std::string part :
             {"  --list ", "  --  ", "  --help ", "  --version ", "interrupted run ends with status 1", "XLAT.TXT"})
            EXPECT_NE(result.out.find(part), std::string::npos) << part;
    }
    const outcome version = run_xlat({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("xlat " XLAT_VERSION + crlf + "Copyright (c) 2026 The xlat developers." + crlf, 0), 0u)
        << version.out;
}

// --list: the names the run translates, in its order (case set aside), and
// -- before a SPEC that begins with -.
TEST_F(windows, list_names_what_the_run_translates_in_its_order)
{
    workspace dir;
    for (const char* name : {"b.txt", "A.txt", "-c.txt", "notes"})
        write_file(dir / name, pattern_bytes(100));
    write_file(dir / "hidden.txt", pattern_bytes(10));
    attrib("+h", dir / "hidden.txt");
    for (const std::string spec : {"*", "*.TXT", "-*"}) {
        SCOPED_TRACE(spec);
        const auto before = snapshot(dir.root());
        const outcome listed = xlat_in(dir.root(), {"--list", "--", spec});
        EXPECT_EQ(listed.status, 0);
        EXPECT_EQ(snapshot(dir.root()), before);
        const outcome run = xlat_in(dir.root(), {"--", spec, key});
        EXPECT_EQ(run.status, 0);
        std::string names;
        const std::string head = "Translation completed (", tail = ")." + crlf;
        for (std::size_t at = 0; (at = run.out.find(head, at)) != std::string::npos;) {
            const std::size_t end = run.out.find(tail, at);
            names += run.out.substr(at + head.size(), end - at - head.size()) + crlf;
            at = end;
        }
        EXPECT_EQ(listed.out, names);
        xlat_in(dir.root(), {"--", spec, key});
        EXPECT_EQ(snapshot(dir.root()), before);
    }
}

// A run holds the folder it lists, from before the listing to its end: a
// second run over any file of it, by any path, is refused before it touches
// anything. The first is stopped while it reads its first file, so that the
// second surely comes while it holds the folder.
TEST_F(windows, a_second_run_over_a_held_folder_is_refused)
{
    workspace dir;
    const fs::path folder = dir / "f";
    fs::create_directories(folder);
    fs::create_directory_symlink(folder, dir / "link");
    const bytes big = pattern_bytes(64u << 20), small = pattern_bytes(2000);
    struct second_run {
        fs::path cwd;
        std::string spec;
    };
    const std::vector<second_run> cases = {
        {folder, "small"},
        {"/", windows_path(folder) + "\\SMALL"},
        {dir.root(), "link\\s*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        bool caught = false;
        outcome first, second;
        for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
            write_file(folder / "big", big);
            write_file(folder / "small", small);
            first = run_stopped_while_reading(folder, {"*", key}, fs::canonical(folder / "big"),
                                              [&] { second = xlat_in(c.cwd, {c.spec, key}); }, caught);
        }
        ASSERT_TRUE(caught);
        EXPECT_EQ(second.out, "Unable to open file." + crlf);
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(first.out, completed("big") + completed("small"));
        EXPECT_EQ(first.status, 0);
        const auto expected = translate_run(key, {big, small});
        EXPECT_TRUE(read_file(folder / "big") == expected[0]);
        EXPECT_EQ(read_file(folder / "small"), expected[1]);
    }
}

// The same command started twice at once: whichever run takes the folder
// first translates every file, the other is refused. The run that reaches
// the big file, the last, first is stopped there until the other has ended:
// without the folder held, the other would translate the small files back.
TEST_F(windows, of_two_runs_started_together_one_translates_and_one_is_refused)
{
    workspace dir;
    const bytes big = pattern_bytes(64u << 20), small = pattern_bytes(2000);
    const std::vector<std::pair<fs::path, std::string>> commands = {
        {dir.root(), "*"}, {"/", windows_path(dir.root()) + "\\*"}};
    bool caught = false;
    outcome results[2];
    int holder = -1;
    for (int attempt = 0; attempt < 3 && !caught; ++attempt) {
        write_file(dir / "a", small);
        write_file(dir / "b", small);
        write_file(dir / "zbig", big);
        std::atomic<int> pids[2] = {0, 0};
        std::atomic<bool> done[2] = {false, false};
        std::vector<std::thread> runs;
        for (int i = 0; i < 2; ++i)
            runs.emplace_back([&, i] {
                run_options options;
                options.cwd = commands[i].first;
                options.while_running = [&, i](int pid) { pids[i] = pid; };
                results[i] = run_xlat({commands[i].second, key}, options);
                done[i] = true;
            });
        const fs::path file = fs::canonical(dir / "zbig");
        holder = -1;
        const auto started = std::chrono::steady_clock::now();
        while (holder < 0 && !(done[0] && done[1])
               && std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
            for (int i = 0; i < 2 && holder < 0; ++i)
                if (pids[i] != 0 && !done[i] && is_reading(pids[i], file) && kill(pids[i], SIGSTOP) == 0)
                    holder = i;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (holder >= 0) {
            for (int waited = 0; waited < 3000 && !done[1 - holder]; ++waited)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            caught = done[1 - holder];
            kill(pids[holder], SIGCONT);
        }
        for (auto& run : runs)
            run.join();
    }
    ASSERT_TRUE(caught);
    EXPECT_EQ(results[holder].out, completed("a") + completed("b") + completed("zbig"));
    EXPECT_EQ(results[holder].status, 0);
    EXPECT_EQ(results[1 - holder].out, "Unable to open file." + crlf);
    EXPECT_EQ(results[1 - holder].status, 1);
    const auto expected = translate_run(key, {small, small, big});
    EXPECT_EQ(read_file(dir / "a"), expected[0]);
    EXPECT_EQ(read_file(dir / "b"), expected[1]);
    EXPECT_TRUE(read_file(dir / "zbig") == expected[2]);
}

// xlat.exe under Wine on a pseudo-terminal of its own, so that Wine's console
// reads the terminal: what it wrote there, and its status once ended.
struct terminal_run {
    bool had_terminal = false;  // a pseudo-terminal could be made
    std::string screen;
    int status = -1;
    bool ended_in_time = false;
};

// Types typed once "Key:" shows, and again once "Again:" shows where the run
// asks for the key twice, and waits up to wait for the run to end; a run
// still going then gets Enter, and is killed if that does not end it.
terminal_run run_on_terminal(const fs::path& cwd, const std::vector<std::string>& args, const std::string& typed,
                             const std::string& again, std::chrono::milliseconds wait)
{
    terminal_run result;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return result;
    result.had_terminal = true;
    const std::string slave_name = ptsname(master);
    std::vector<std::string> words = {std::getenv("XLAT_RUNNER"), xlat_binary().string()};
    words.insert(words.end(), args.begin(), args.end());
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int slave = open(slave_name.c_str(), O_RDWR);
        if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0 || chdir(cwd.c_str()) != 0)
            _exit(127);
        for (int fd = 0; fd < 3; ++fd)
            dup2(slave, fd);
        close(master);
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int wstatus = 0;
    bool ended = false;
    const auto read_for = [&](std::chrono::milliseconds span, const std::string& until) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            if (!until.empty() && result.screen.find(until) != std::string::npos)
                return true;
            pollfd ready = {master, POLLIN, 0};
            if (poll(&ready, 1, 20) > 0) {
                char chunk[4096];
                const ssize_t got = read(master, chunk, sizeof chunk);
                if (got > 0)
                    result.screen.append(chunk, static_cast<std::size_t>(got));
            }
            if (!ended && waitpid(pid, &wstatus, WNOHANG) == pid)
                ended = true;
            if (ended)
                return until.empty() || result.screen.find(until) != std::string::npos;
        }
        return false;
    };
    const auto type = [&](const std::string& text) {
        // Wine's console takes input once its read has begun.
        read_for(std::chrono::milliseconds(300), "");
        for (const char c : text) {
            (void)!write(master, &c, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    if (read_for(std::chrono::seconds(30), "Key:")) {
        type(typed);
        const auto typed_at = std::chrono::steady_clock::now();
        if (!again.empty() && read_for(wait, "Again:"))
            type(again);
        read_for(wait - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - typed_at),
                 "");
        result.ended_in_time = ended;
    }
    if (!ended) {
        (void)!write(master, "\r", 1);
        read_for(std::chrono::seconds(10), "");
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
    }
    read_for(std::chrono::milliseconds(100), "");
    close(master);
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return result;
}

// The key typed at the console, twice: Ctrl-C ends the run at once, without
// Enter, and Enter ends the key, erased characters left out; two lines that
// differ touch nothing.
TEST_F(windows, the_key_prompt_on_a_terminal_ends_at_ctrl_c_and_takes_erasures)
{
    struct prompt_case {
        std::string typed;
        std::string typed_key;  // empty: interrupted, or refused
        std::string again = typed_key.empty() ? "" : typed_key + "\r";
        std::string message = "Translation interrupted.";
    };
    const std::vector<prompt_case> cases = {
        {"Zq9!Kp\x03", ""},
        {"\x03", ""},
        {"Secret8\x7f" "7\r", key},
        {"Zq9!Kp\x08\x08\x08\x08\x08\x08" "Secret7\r", key},
        {"Secret7\r", "", "Zq9\x03"},
        {"Secret7\r", "", "Secret8\r", "Invalid key."},
    };
    workspace dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.typed));
        write_file(dir / "a.txt", pattern_bytes(3000));
        const terminal_run run = run_on_terminal(dir.root(), {"*.txt", "-"}, c.typed, c.again, std::chrono::seconds(8));
        if (!run.had_terminal)
            GTEST_SKIP() << "no pseudo-terminal (/dev/ptmx)";
        EXPECT_TRUE(run.ended_in_time) << run.screen;
        EXPECT_EQ(run.screen.find("Again:") != std::string::npos, !c.again.empty()) << run.screen;
        if (c.typed_key.empty()) {
            EXPECT_NE(run.screen.find(c.message), std::string::npos) << run.screen;
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(read_file(dir / "a.txt"), pattern_bytes(3000));
        } else {
            EXPECT_NE(run.screen.find("Translation completed (a.txt)."), std::string::npos) << run.screen;
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(read_file(dir / "a.txt"), translate_run(c.typed_key, {pattern_bytes(3000)})[0]);
        }
        // Nothing typed reaches the terminal: the prompt does not echo.
        EXPECT_EQ(run.screen.find("Zq9"), std::string::npos) << run.screen;
        EXPECT_EQ(run.screen.find("Secret"), std::string::npos) << run.screen;
    }
}

// The files the run's own output goes to, standard error's included, are
// passed over, under every name they have: each grows as the run writes it.
TEST_F(windows, the_files_of_standard_output_and_error_are_passed_over)
{
    struct redirection {
        std::string words;
        std::string log_holds;  // what the run adds to log.txt
        std::string out;        // standard output when not in log.txt
    };
    const std::vector<redirection> cases = {
        {">> log.txt", completed("b.txt"), ""},
        {"2>> log.txt > ../out", "", completed("b.txt")},
        {">> log.txt 2>&1", completed("b.txt"), ""},
        {"2>> log2.txt > ../out", "", completed("b.txt")},  // log2.txt: a second name of log.txt
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        workspace dir;
        fs::create_directories(dir / "in");
        write_file(dir / "in" / "b.txt", pattern_bytes(300));
        const std::string old = "earlier lines" + crlf;
        write_file(dir / "in" / "log.txt", bytes(old.begin(), old.end()));
        fs::create_hard_link(dir / "in" / "log.txt", dir / "in" / "log2.txt");
        const std::string command = "cd '" + (dir / "in").string() + "' && " + std::getenv("XLAT_RUNNER") + " '"
                                  + xlat_binary().string() + "' '*.txt' " + key + " " + c.words;
        ASSERT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(read_file(dir / "in" / "b.txt"), translate_run(key, {pattern_bytes(300)})[0]);
        const bytes log = read_file(dir / "in" / "log.txt");
        EXPECT_EQ(std::string(log.begin(), log.end()), old + c.log_holds);
        if (!c.out.empty()) {
            const bytes out = read_file(dir / "out");
            EXPECT_EQ(std::string(out.begin(), out.end()), c.out);
        }
    }
}

// Two fresh tmpfs mounts for one test, unmounted whatever the test does.
class two_mounts {
public:
    explicit two_mounts(const fs::path& root) : first_(root / "m1"), second_(root / "m2")
    {
        if (geteuid() != 0) {
            skip_reason_ = "mounting tmpfs needs root";
            return;
        }
        fs::create_directories(first_);
        fs::create_directories(second_);
        // Of two sizes: Wine tells two mounts apart by their sizes only.
        for (const auto& [point, size] : {std::pair{first_, "size=8m"}, std::pair{second_, "size=16m"}})
            if (mount("xlat-test", point.c_str(), "tmpfs", 0, size) == 0)
                mounted_.push_back(point);
        if (mounted_.size() != 2)
            skip_reason_ = "tmpfs could not be mounted";
    }
    ~two_mounts()
    {
        for (const auto& point : mounted_)
            if (umount2(point.c_str(), 0) != 0)
                umount2(point.c_str(), MNT_DETACH);
    }
    two_mounts(const two_mounts&) = delete;
    two_mounts& operator=(const two_mounts&) = delete;

    const std::string& skip_reason() const { return skip_reason_; }
    const fs::path& first() const { return first_; }
    const fs::path& second() const { return second_; }

private:
    fs::path first_, second_;
    std::vector<fs::path> mounted_;
    std::string skip_reason_;
};

// Wine gives every Linux mount one volume serial, and the first file of a
// fresh tmpfs is number 2 on each: a file of the folder that shares only
// the number of the report's file on another mount (of another size) is
// translated.
TEST_F(windows, a_file_sharing_only_its_number_with_the_report_file_is_translated)
{
    workspace dir;
    const two_mounts mounts(dir.root());
    if (!mounts.skip_reason().empty())
        GTEST_SKIP() << mounts.skip_reason();
    const std::string old = "earlier" + crlf;
    write_file(mounts.first() / "out.txt", bytes(old.begin(), old.end()));
    write_file(mounts.second() / "x.txt", pattern_bytes(500));
    struct stat out_st{}, x_st{};
    ASSERT_EQ(stat((mounts.first() / "out.txt").c_str(), &out_st), 0);
    ASSERT_EQ(stat((mounts.second() / "x.txt").c_str(), &x_st), 0);
    if (out_st.st_ino != x_st.st_ino)
        GTEST_SKIP() << "the two files have numbers " << out_st.st_ino << " and " << x_st.st_ino;
    for (const std::string& redirect : {std::string(">>"), std::string("> /dev/null 2>>")}) {
        SCOPED_TRACE(redirect);
        const std::string command = "cd '" + mounts.second().string() + "' && " + std::getenv("XLAT_RUNNER") + " '"
                                  + xlat_binary().string() + "' '*.txt' " + key + " " + redirect + " '"
                                  + (mounts.first() / "out.txt").string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        // The second run, whose reports go elsewhere, restores x.txt.
        const bytes report = read_file(mounts.first() / "out.txt");
        EXPECT_EQ(std::string(report.begin(), report.end()), old + completed("x.txt"));
        EXPECT_EQ(read_file(mounts.second() / "x.txt"),
                  redirect == ">>" ? translate_run(key, {pattern_bytes(500)})[0] : pattern_bytes(500));
    }
}

// Another file renamed over the name while a file of several chunks is
// translated: the name no longer leads to the file translated, which is put
// back, and the file now under the name is left as it is.
TEST_F(windows, a_file_renamed_over_the_one_translated_fails_it)
{
    workspace dir;
    const bytes big = pattern_bytes(64u << 20);
    bool caught = false;
    outcome result;
    for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
        fs::remove(dir / "keep");
        write_file(dir / "big", big);
        write_file(dir / "new", pattern_bytes(100));
        fs::create_hard_link(dir / "big", dir / "keep");
        result = run_stopped_while_reading(dir.root(), {"big", key}, fs::canonical(dir / "big"),
                                           [&] { fs::rename(dir / "new", dir / "big"); }, caught);
    }
    ASSERT_TRUE(caught);
    EXPECT_EQ(result.out, "Unable to read file." + crlf);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("xlat: big: "), std::string::npos) << result.err;
    EXPECT_TRUE(read_file(dir / "keep") == big);
    EXPECT_EQ(read_file(dir / "big"), pattern_bytes(100));
}

// Each failure is told on standard error in the host's words: Windows' text
// for the code, without its period, as one CR LF line.
TEST_F(windows, a_failure_is_told_on_standard_error_in_windows_words)
{
    workspace dir;
    write_file(dir / "a", pattern_bytes(100));
    write_file(dir / "b", pattern_bytes(100));
    attrib("+r", dir / "b");
    const outcome result = xlat_in(dir.root(), {"*", key});
    EXPECT_EQ(result.out, completed("a") + "Unable to open file." + crlf);
    const std::string start = "xlat: b: ", end = "; left as it was" + crlf;
    ASSERT_GT(result.err.size(), start.size() + end.size()) << result.err;
    EXPECT_EQ(result.err.substr(0, start.size()), start) << result.err;
    EXPECT_EQ(result.err.substr(result.err.size() - end.size()), end) << result.err;
    const std::string words = result.err.substr(start.size(), result.err.size() - start.size() - end.size());
    EXPECT_EQ(words.find_first_of("\r\n"), std::string::npos) << words;
    EXPECT_NE(words.back(), '.') << words;
    EXPECT_EQ(result.err.find("Windows error"), std::string::npos) << result.err;
}

// Standard error a pipe that is full and never read: the run does not wait
// on it, and its reports go out as they would.
TEST_F(windows, a_stalled_standard_error_does_not_hold_the_run)
{
    workspace dir;
    write_file(dir / "a", pattern_bytes(100));
    write_file(dir / "b", pattern_bytes(100));
    attrib("+r", dir / "b");
    int error_pipe[2];
    ASSERT_EQ(pipe(error_pipe), 0);
    fcntl(error_pipe[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, 'x');
    while (write(error_pipe[1], filler.data(), filler.size()) > 0) {
    }
    fcntl(error_pipe[1], F_SETFL, 0);
    const fs::path out = dir / "out";
    const std::string command = "cd '" + dir.root().string() + "' && " + std::getenv("XLAT_RUNNER") + " '"
                              + xlat_binary().string() + "' '*' " + key + " > '" + out.string() + "' 2>&"
                              + std::to_string(error_pipe[1]);
    const auto started = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const auto took = std::chrono::steady_clock::now() - started;
    close(error_pipe[0]);
    close(error_pipe[1]);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_LT(took, std::chrono::seconds(15));
    const bytes report = read_file(out);
    EXPECT_EQ(std::string(report.begin(), report.end()), completed("a") + "Unable to open file." + crlf);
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
