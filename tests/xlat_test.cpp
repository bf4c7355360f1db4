// End-to-end: the built xlat over real files in temporary folders.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

#include "support/keystream.h"
#include "support/process.h"
#include "support/workspace.h"

namespace fs = std::filesystem;

namespace xlat::test {
namespace {

const std::string key = "Secret7";

std::string completed(const std::string& name) { return "Translation completed (" + name + ").\n"; }

run_options in_folder(const fs::path& cwd)
{
    run_options options;
    options.cwd = cwd;
    return options;
}

outcome xlat_in(const fs::path& cwd, const std::vector<std::string>& args)
{
    return run_xlat(args, in_folder(cwd));
}

struct refusal {
    const char* label;
    std::vector<std::string> args;
    std::string message;
};

void PrintTo(const refusal& r, std::ostream* os) { *os << r.label; }

std::string label_of(const ::testing::TestParamInfo<refusal>& info) { return info.param.label; }

class refusal_test : public ::testing::TestWithParam<refusal> {};

TEST_P(refusal_test, prints_one_message_exits_one_and_touches_nothing)
{
    workspace dir;
    write_file(dir / "a.txt", pattern_bytes(100));
    write_file(dir / ".hidden", pattern_bytes(10));
    fs::create_directory(dir / "dir1");
    write_file(dir / "dir1" / "inner", pattern_bytes(10));
    fs::create_symlink("a.txt", dir / "link");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    const auto before = snapshot(dir.root());

    const outcome result = xlat_in(dir.root(), GetParam().args);
    EXPECT_EQ(result.out, GetParam().message + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(snapshot(dir.root()), before);
}

const std::string too_long_spec(4096, 'x');
const std::string too_long_prefix = std::string(3840, 'd') + "/*";

INSTANTIATE_TEST_SUITE_P(arguments, refusal_test, ::testing::Values(
    refusal{"no_arguments", {}, "Invalid directive."},
    refusal{"one_argument", {"*"}, "Invalid directive."},
    refusal{"three_arguments", {"*", key, "extra"}, "Invalid directive."},
    refusal{"empty_spec", {"", key}, "Invalid directive."},
    refusal{"empty_spec_before_bad_key", {"", "bad"}, "Invalid directive."},
    refusal{"spec_too_long", {too_long_spec, key}, "Invalid directive."},
    refusal{"prefix_too_long", {too_long_prefix, key}, "Invalid directive."},
    refusal{"six_character_key", {"*", "Secret"}, "Invalid key."},
    refusal{"eight_character_key", {"*", "Secret78"}, "Invalid key."},
    refusal{"empty_key", {"*", ""}, "Invalid key."}), label_of);

INSTANTIATE_TEST_SUITE_P(no_ordinary_file, refusal_test, ::testing::Values(
    refusal{"no_match", {"nothing*", key}, "File not found."},
    refusal{"missing_folder", {"missing/*", key}, "File not found."},
    refusal{"directory", {"dir*", key}, "File not found."},
    refusal{"hidden", {".h*", key}, "File not found."},
    refusal{"symbolic_link", {"link", key}, "File not found."},
    refusal{"fifo", {"fifo", key}, "File not found."},
    refusal{"other_case", {"a.TXT", key}, "File not found."},
    refusal{"file_as_folder", {"a.txt/", key}, "File not found."}), label_of);

TEST(translation, sizes_around_the_block_size_are_translated_whole_and_restored)
{
    for (std::size_t size : {0u, 1u, 16383u, 16384u, 16385u, 2u * 16384u + 1000u}) {
        SCOPED_TRACE(size);
        workspace dir;
        const bytes original = noise_bytes(size, static_cast<std::uint32_t>(size));
        write_file(dir / "file.bin", original);

        const outcome first = xlat_in(dir.root(), {"file.bin", key});
        EXPECT_EQ(first.status, 0);
        EXPECT_EQ(first.out, completed("file.bin"));
        EXPECT_EQ(first.err, "");
        const bytes translated = read_file(dir / "file.bin");
        EXPECT_EQ(translated, translate_run(key, {original})[0]);
        EXPECT_EQ(translated.size(), size);

        EXPECT_EQ(xlat_in(dir.root(), {"file.bin", key}).status, 0);
        EXPECT_EQ(read_file(dir / "file.bin"), original);
    }
}

TEST(translation, several_files_go_in_byte_order_with_a_chained_keystream)
{
    workspace dir;
    // Created out of order; the run takes them in byte order of their names.
    const std::vector<std::pair<std::string, std::size_t>> created = {
        {"b.dat", 20000}, {"a.dat", 0}, {"\xC3\xA9.dat", 7}, {"B.dat", 16384}, {"a0.dat", 300}};
    const std::vector<std::string> order = {"B.dat", "a.dat", "a0.dat", "b.dat", "\xC3\xA9.dat"};
    std::map<std::string, bytes> original;
    for (const auto& [name, size] : created) {
        original[name] = noise_bytes(size, static_cast<std::uint32_t>(name.size() + size));
        write_file(dir / name, original[name]);
    }
    write_file(dir / "c.txt", pattern_bytes(50));

    const outcome first = xlat_in(dir.root(), {"*.dat", key});
    EXPECT_EQ(first.status, 0);
    std::string expected_out;
    std::vector<bytes> inputs;
    for (const auto& name : order) {
        expected_out += completed(name);
        inputs.push_back(original[name]);
    }
    EXPECT_EQ(first.out, expected_out);
    EXPECT_EQ(first.err, "");
    const auto expected = translate_run(key, inputs);
    for (std::size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(read_file(dir / order[i]), expected[i]) << order[i];
    EXPECT_EQ(read_file(dir / "c.txt"), pattern_bytes(50));

    EXPECT_EQ(xlat_in(dir.root(), {"*.*", key}).status, 0) << "c.txt joins this run";
    EXPECT_NE(read_file(dir / "c.txt"), pattern_bytes(50));
    EXPECT_EQ(xlat_in(dir.root(), {"*.*", key}).status, 0);
    EXPECT_EQ(read_file(dir / "c.txt"), pattern_bytes(50));
    EXPECT_EQ(xlat_in(dir.root(), {"*.dat", key}).status, 0);
    for (const auto& name : order)
        EXPECT_EQ(read_file(dir / name), original[name]) << name;
}

TEST(translation, a_read_only_file_stops_the_run_after_the_files_before_it)
{
    workspace dir;
    for (const char* name : {"a", "b", "c"})
        write_file(dir / name, pattern_bytes(1000));
    fs::permissions(dir / "b", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    if (running_as_root()) {
        // root may write any file, so the run goes as an ordinary user.
        for (const char* name : {"", "a", "b", "c"})
            ASSERT_EQ(chown((dir / name).c_str(), unprivileged_id, unprivileged_id), 0);
    }

    run_options options = in_folder(dir.root());
    options.unprivileged = true;
    const outcome result = run_xlat({"*", key}, options);
    EXPECT_EQ(result.out, completed("a") + "Unable to open file.\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(dir / "a"), translate_run(key, {pattern_bytes(1000)})[0]);
    EXPECT_EQ(read_file(dir / "b"), pattern_bytes(1000));
    EXPECT_EQ(read_file(dir / "c"), pattern_bytes(1000));
}

TEST(translation, a_prefix_opens_the_file_in_the_folder_it_names)
{
    workspace dir;
    const bytes content = pattern_bytes(500);
    fs::create_directories(dir / "sub" / "deeper");
    fs::create_directories(dir / "a");
    for (const char* path : {"x.txt", "sub/x.txt", "sub/deeper/x.txt", "a/b.txt", "a\\b.txt", "c:b.txt"})
        write_file(dir / path, content);
    const bytes translated = translate_run(key, {content})[0];

    struct prefix_case {
        std::string spec;
        fs::path cwd;
        std::string changed;
    };
    const std::vector<prefix_case> cases = {
        {"sub/*.txt", dir.root(), "sub/x.txt"},
        {(dir / "sub" / "deeper" / "x.*").string(), "/", "sub/deeper/x.txt"},
        {"sub/deeper/x.txt", dir.root(), "sub/deeper/x.txt"},
        {"../x.txt", dir / "sub", "x.txt"},
        {"./sub//x.txt", dir.root(), "sub/x.txt"},
        // Backslash and colon are ordinary characters of a name here.
        {"a\\b.txt", dir.root(), "a\\b.txt"},
        {"c:b.txt", dir.root(), "c:b.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        const outcome result = xlat_in(c.cwd, {c.spec, key});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, completed(fs::path(c.changed).filename().string()));
        for (const auto& entry : snapshot(dir.root()))
            EXPECT_EQ(entry.content, entry.path == c.changed ? translated : content) << entry.path;
        xlat_in(c.cwd, {c.spec, key});
    }
}

// The same path is tested deterministically in-process (fault_test).
TEST(translation, a_signal_lets_the_current_file_finish_then_stops_the_run)
{
    workspace dir;
    const bytes big = pattern_bytes(128u << 20);
    write_file(dir / "a", big);
    write_file(dir / "b", pattern_bytes(100));
    const std::string expected = completed("a") + "Translation interrupted.\n";
    // Whatever a missed attempt translated, one more run over it undoes.
    const auto undo = [&](const outcome& missed) {
        for (const char* name : {"b", "a"})
            if (missed.out.find(completed(name)) != std::string::npos)
                xlat_in(dir.root(), {name, key});
    };

    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        std::string seen_command_line;
        const outcome result = interrupt_while_open({"*", key}, in_folder(dir.root()), fs::canonical(dir / "a"),
                                                    signal, expected, undo, &seen_command_line);
        EXPECT_EQ(result.out, expected);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(dir / "b"), pattern_bytes(100));
        EXPECT_EQ(seen_command_line.find(key), std::string::npos) << "the key stays out of the process list";

        // A complete, single translation of a is undone by one more run over it.
        EXPECT_EQ(xlat_in(dir.root(), {"a", key}).status, 0);
        EXPECT_EQ(read_file(dir / "a"), big);
    }
}

}  // namespace
}  // namespace xlat::test
