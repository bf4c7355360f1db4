// End-to-end: the built xlat over real files in temporary folders.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/platform.h"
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

// Just past the host's limits: a path without room for its zero byte, and a
// prefix that leaves no room for the longest name.
const std::string too_long_spec(platform::path_capacity, 'x');
const std::string too_long_prefix =
    std::string(platform::path_capacity - platform::name_capacity, 'd') + "/*";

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
        const outcome result =
            interrupt_while_open({"*", key}, in_folder(dir.root()), fs::canonical(dir / "a"), signal, expected, undo);
        EXPECT_EQ(result.out, expected);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(dir / "b"), pattern_bytes(100));

        // A complete, single translation of a is undone by one more run over it.
        EXPECT_EQ(xlat_in(dir.root(), {"a", key}).status, 0);
        EXPECT_EQ(read_file(dir / "a"), big);
    }
}

TEST(translation, the_key_is_gone_from_the_process_list_while_a_file_is_translated)
{
    if (runs_through_runner())
        GTEST_SKIP() << "an emulator keeps its own copy of the command line";
    workspace dir;
    const bytes big = pattern_bytes(128u << 20);
    write_file(dir / "a", big);
    const auto undo = [&](const outcome& missed) {
        if (missed.out.find(completed("a")) != std::string::npos)
            xlat_in(dir.root(), {"a", key});
    };
    std::string seen;
    const outcome result = interrupt_while_open({"a", key}, in_folder(dir.root()), fs::canonical(dir / "a"), SIGINT,
                                                completed("a") + "Translation interrupted.\n", undo, &seen);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(seen.find("xlat"), std::string::npos) << "the command line was read";
    EXPECT_EQ(seen.find(key), std::string::npos) << seen;
    xlat_in(dir.root(), {"a", key});
    EXPECT_EQ(read_file(dir / "a"), big);
}

TEST(translation, control_characters_of_a_name_are_shown_as_question_marks)
{
    struct shown_name {
        std::string name;
        std::string shown;
    };
    // In byte order of the names, as the run reports them.
    const std::vector<shown_name> names = {
        {"\x01" "bell\x07", "?bell?"},
        {"cr\rover", "cr?over"},
        {"del\x7f", "del?"},
        {"esc\x1b]0;title\x07", "esc?]0;title?"},
        {"line\nTranslation completed (forged).", "line?Translation completed (forged)."},
        {"nbsp\xc2\xa0" "e\xc3\xa9" "c2\xc2\xc2\x80", "nbsp\xc2\xa0" "e\xc3\xa9" "c2\xc2?"},
        {"nel\xc2\x85" "c1\xc2\x9f" "csi\xc2\x9b", "nel?c1?csi?"},
        {"tab\tend\xc2", "tab?end\xc2"},
    };
    workspace dir;
    std::string expected;
    for (const auto& n : names) {
        write_file(dir / n.name, pattern_bytes(10));
        expected += completed(n.shown);
    }
    const outcome result = xlat_in(dir.root(), {"*", key});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, expected);
}

// A pipe whose reader reads nothing: filled up, so the next write waits.
struct full_pipe {
    int read_end = -1;
    int write_end = -1;

    full_pipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        read_end = fds[0];
        write_end = fds[1];
        fcntl(write_end, F_SETFL, O_NONBLOCK);
        const std::string filler(4096, '.');
        while (write(write_end, filler.data(), filler.size()) > 0) {
        }
        while (write(write_end, ".", 1) > 0) {
        }
    }
    ~full_pipe()
    {
        close(read_end);
        close(write_end);
    }

    // Everything written since the filler, read until the writer has ended.
    std::string drain(int pid)
    {
        fcntl(read_end, F_SETFL, O_NONBLOCK);
        std::string text;
        char buffer[65536];
        for (;;) {
            const ssize_t got = read(read_end, buffer, sizeof buffer);
            if (got > 0)
                text.append(buffer, static_cast<std::size_t>(got));
            else if (has_ended(pid))
                break;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return text.substr(text.find_first_not_of('.') == std::string::npos ? text.size()
                                                                            : text.find_first_not_of('.'));
    }

    // Ended and waiting to be reaped.
    static bool has_ended(int pid)
    {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close_paren = line.rfind(')');
        return close_paren != std::string::npos && line.size() > close_paren + 2 && line[close_paren + 2] == 'Z';
    }
};

bool ends_within(int pid, std::chrono::seconds limit)
{
    const auto started = std::chrono::steady_clock::now();
    while (!full_pipe::has_ended(pid)) {
        if (std::chrono::steady_clock::now() - started > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Once a file holds its translation the run is at that file's report, which
// a full pipe holds up.
void wait_until_translated(const fs::path& file, const bytes& translated)
{
    const auto started = std::chrono::steady_clock::now();
    while (read_file(file) != translated && std::chrono::steady_clock::now() - started < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(output, an_interrupt_ends_a_run_held_up_by_a_reader_that_reads_nothing)
{
    workspace dir;
    write_file(dir / "a", pattern_bytes(1000));
    write_file(dir / "b", pattern_bytes(1000));
    const bytes translated = translate_run(key, {pattern_bytes(1000)})[0];
    full_pipe out;
    fcntl(out.write_end, F_SETFL, 0);

    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        write_file(dir / "a", pattern_bytes(1000));
        bool ended_at_once = false;
        run_options options = in_folder(dir.root());
        options.stdout_fd = out.write_end;
        options.while_running = [&](int pid) {
            wait_until_translated(dir / "a", translated);
            kill(pid, signal);
            ended_at_once = ends_within(pid, std::chrono::seconds(10));
            if (!ended_at_once)
                out.drain(pid);
        };
        const outcome result = run_xlat({"*", key}, options);
        EXPECT_TRUE(ended_at_once);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(dir / "b"), pattern_bytes(1000)) << "no file is opened after the interrupt";
    }
}

TEST(output, a_non_blocking_output_is_waited_on)
{
    workspace dir;
    write_file(dir / "a", pattern_bytes(1000));
    write_file(dir / "b", pattern_bytes(1000));
    full_pipe out;  // left non-blocking: the run's writes meet EAGAIN
    std::string reports;
    run_options options = in_folder(dir.root());
    options.stdout_fd = out.write_end;
    options.while_running = [&](int pid) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        reports = out.drain(pid);
    };
    const outcome result = run_xlat({"*", key}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(reports, completed("a") + completed("b"));
}

// Closed, or open for reading only: either way no report could be written.
TEST(standard_descriptors, without_an_output_the_run_ends_before_touching_a_file)
{
    if (runs_through_runner())
        GTEST_SKIP() << "the runner keeps its own descriptors";
    workspace dir;
    write_file(dir / "a", pattern_bytes(1000));
    const int read_only = open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    for (bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "closed" : "read-only");
        run_options options = in_folder(dir.root());
        if (closed)
            options.closed = {1};
        else
            options.stdout_fd = read_only;
        const outcome result = run_xlat({"*", key}, options);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(dir / "a"), pattern_bytes(1000));
    }
    close(read_only);
}

struct closed_case {
    const char* label;
    std::vector<int> descriptors;
};

void PrintTo(const closed_case& c, std::ostream* os) { *os << c.label; }

class missing_descriptors : public ::testing::TestWithParam<closed_case> {};

// A closed input or error descriptor would be the next one the run opens, so
// that the folder or a file could take it; it reads /dev/null instead. The
// full pipe holds the run at its first report, with the folder open.
TEST_P(missing_descriptors, are_opened_onto_dev_null_before_anything_else)
{
    if (runs_through_runner() || !fs::exists("/proc/self/fd"))
        GTEST_SKIP() << "needs the program's own descriptors under /proc";
    workspace dir;
    write_file(dir / "a", pattern_bytes(1000));
    write_file(dir / "b", pattern_bytes(1000));
    const bytes translated = translate_run(key, {pattern_bytes(1000)})[0];
    full_pipe out;
    fcntl(out.write_end, F_SETFL, 0);
    run_options options = in_folder(dir.root());
    options.stdout_fd = out.write_end;
    options.closed = GetParam().descriptors;
    std::map<int, std::string> targets;
    std::string reports;
    options.while_running = [&](int pid) {
        wait_until_translated(dir / "a", translated);
        for (int fd : GetParam().descriptors) {
            std::error_code unreadable;
            targets[fd] = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), unreadable);
        }
        reports = out.drain(pid);
    };
    const outcome result = run_xlat({"*", key}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(reports, completed("a") + completed("b"));
    for (int fd : GetParam().descriptors)
        EXPECT_EQ(targets[fd], "/dev/null") << "descriptor " << fd;
}

INSTANTIATE_TEST_SUITE_P(at_start_up, missing_descriptors, ::testing::Values(
    closed_case{"input", {0}}, closed_case{"error", {2}}, closed_case{"input_and_error", {0, 2}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace xlat::test
