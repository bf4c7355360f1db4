// End-to-end: the built xlat over real files in temporary folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/platform.h"
#include "support/keystream.h"
#include "support/process.h"
#include "support/terminal.h"
#include "support/workspace.h"

namespace fs = std::filesystem;

namespace xlat::test {
namespace {

// Seven bytes, the one length a key may have: the refusal cases try six and eight. Its size also
// cuts the key out of a typed line in key_at_the_terminal, so another length here would upset more
// than the translations.
const std::string key = "Secret7";

// The exact report line, newline included, so that a test can join several into the whole expected
// output. The name goes in as the report shows it: control characters must already be replaced by
// the caller.
std::string completed(const std::string& name) { return "Translation completed (" + name + ").\n"; }

run_options in_folder(const fs::path& cwd)
{
    run_options options;
    options.cwd = cwd;
    return options;
}

// Sets the folder and leaves the other options at their defaults. A test that needs its own
// descriptors, input or a callback fills in run_options itself and calls run_xlat.
outcome xlat_in(const fs::path& cwd, const std::vector<std::string>& args)
{
    return run_xlat(args, in_folder(cwd));
}

// One command line that must be refused. The message is held without its newline, which the test
// adds. The label becomes part of the test's name, so it has to be unique within its suite and
// made of letters, digits and underscores.
struct refusal {
    const char* label;
    std::vector<std::string> args;
    std::string message;
};

// GoogleTest finds this through the argument's namespace and prints the label in failure messages
// instead of the bytes of the struct, so it must stay in the same namespace as refusal.
void PrintTo(const refusal& r, std::ostream* os) { *os << r.label; }

std::string label_of(const ::testing::TestParamInfo<refusal>& info) { return info.param.label; }

class refusal_test : public ::testing::TestWithParam<refusal> {};

// The refusals' folder: a file among a hidden file, a folder, a link and a
// fifo, which a run passes over.
void make_refusals_folder(const workspace& dir)
{
    write_file(dir / "a.txt", pattern_bytes(100));
    write_file(dir / ".hidden", pattern_bytes(10));
    fs::create_directory(dir / "dir1");
    write_file(dir / "dir1" / "inner", pattern_bytes(10));
    // The target is relative, so the link leads to a.txt beside it. A run that followed links
    // would find an ordinary file here.
    fs::create_symlink("a.txt", dir / "link");
    // A failed ASSERT returns from this function alone, which is why it returns void and why its
    // callers wrap the call in ASSERT_NO_FATAL_FAILURE: otherwise a test would go on without its
    // fifo.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
}

TEST_P(refusal_test, prints_one_message_exits_one_and_touches_nothing)
{
    workspace dir;
    ASSERT_NO_FATAL_FAILURE(make_refusals_folder(dir));
    // Taken before the run and compared after it, so that a refusal which changed a file, or left
    // a new one behind, shows up as a difference between the two.
    const auto before = snapshot(dir.root());

    const outcome result = xlat_in(dir.root(), GetParam().args);
    EXPECT_EQ(result.out, GetParam().message + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(one_diagnostic(result.err));
    EXPECT_EQ(snapshot(dir.root()), before);
}

// Just past the host's limits: a path without room for its zero byte, and a
// prefix that leaves no room for the longest name.
const std::string too_long_spec(platform::path_capacity, 'x');
// With its slash the prefix is path_capacity - name_capacity + 1 bytes long, which leaves
// name_capacity - 1 for a name: one too few. The star keeps the whole SPEC itself shorter than the
// limit that too_long_spec breaks.
const std::string too_long_prefix =
    std::string(platform::path_capacity - platform::name_capacity, 'd') + "/*";

// These fail on the arguments alone. Where both arguments are bad, the SPEC is judged first: an
// empty SPEC with the key \"bad\", or with - for a key still to be read, is an invalid directive
// and not an invalid key. Options count in first place: --list after a SPEC is taken as a key, and
// its six bytes are one too few.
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
    refusal{"empty_key", {"*", ""}, "Invalid key."},
    // Standard input is /dev/null: no line to read the key from.
    refusal{"key_to_read_without_a_line", {"*", "-"}, "Invalid key."},
    refusal{"empty_spec_before_the_key_is_read", {"", "-"}, "Invalid directive."},
    refusal{"help_is_asked_for_alone", {"--help", "extra", "x"}, "Invalid directive."},
    refusal{"options_are_exact", {"--HELP"}, "Invalid directive."},
    refusal{"slash_help_is_dos_and_windows", {"/?"}, "Invalid directive."},
    refusal{"a_dash_alone", {"-"}, "Invalid directive."},
    refusal{"list_without_spec", {"--list"}, "Invalid directive."},
    refusal{"list_takes_no_key", {"--list", "*", key}, "Invalid directive."},
    refusal{"list_of_an_empty_spec", {"--list", ""}, "Invalid directive."},
    refusal{"list_after_spec_is_a_key", {"*", "--list"}, "Invalid key."},
    refusal{"dashes_alone", {"--"}, "Invalid directive."},
    refusal{"dashes_then_spec_alone", {"--", "*"}, "Invalid directive."},
    refusal{"dashes_then_help", {"--", "--help"}, "Invalid directive."},
    refusal{"dashes_twice", {"--", "--", "*", key}, "Invalid directive."},
    refusal{"dashes_then_a_bad_key", {"--", "*", "Secret"}, "Invalid key."}), label_of);

// Here the directive is well formed, so the run gets as far as looking for files. Most patterns do
// hit something in the folder, but nothing that may be translated: dir* meets dir1, and [fl]i*
// meets both fifo and link. With a key beside it, --help is a SPEC that no file answers to.
INSTANTIATE_TEST_SUITE_P(no_ordinary_file, refusal_test, ::testing::Values(
    refusal{"no_match", {"nothing*", key}, "File not found."},
    refusal{"missing_folder", {"missing/*", key}, "File not found."},
    refusal{"directory", {"dir*", key}, "File not found."},
    refusal{"hidden", {".h*", key}, "File not found."},
    refusal{"symbolic_link", {"link", key}, "File not found."},
    refusal{"fifo", {"fifo", key}, "File not found."},
    refusal{"other_case", {"a.TXT", key}, "File not found."},
    refusal{"file_as_folder", {"a.txt/", key}, "File not found."},
    refusal{"help_beside_a_key_is_a_spec", {"--help", key}, "File not found."},
    refusal{"list_after_dashes_is_a_spec", {"--", "--list", key}, "File not found."},
    refusal{"list_of_no_match", {"--list", "nothing*"}, "File not found."},
    refusal{"list_of_a_directory", {"--list", "dir*"}, "File not found."},
    refusal{"list_of_hidden", {"--list", ".h*"}, "File not found."},
    refusal{"list_of_a_link_and_a_fifo", {"--list", "[fl]i*"}, "File not found."}), label_of);

TEST(translation, sizes_around_the_block_size_are_translated_whole_and_restored)
{
    // Nothing, a single byte, then one byte below, at and above a block of 16384, and last 2 *
    // 16384 + 1000 = 33768 bytes: two full blocks with a partial one behind them.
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
        // translate_run works out the expected bytes in the test process, taking the files of one
        // run in order and giving back one result for each. A run over one file is a list of one,
        // hence the [0].
        EXPECT_EQ(translated, translate_run(key, {original})[0]);
        EXPECT_EQ(translated.size(), size);

        // Translating twice under the same key gives the original back, so the second run checks
        // the restoring as well as the first one's bytes.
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
    // Bytes are compared as unsigned numbers: B (0x42) comes before a (0x61), a.dat before a0.dat
    // because the dot (0x2E) is less than 0 (0x30), and the name that begins with 0xC3 comes after
    // the ASCII ones. A locale's order would differ.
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
    // Output and inputs are gathered in the same order, because both depend on it. The empty a.dat
    // is among them: it has no bytes to change but still gets its report.
    for (const auto& name : order) {
        expected_out += completed(name);
        inputs.push_back(original[name]);
    }
    EXPECT_EQ(first.out, expected_out);
    EXPECT_EQ(first.err, "");
    // The contents go into one call, since the keystream runs on from one file to the next. A call
    // per file would start it afresh each time and match the first file alone.
    const auto expected = translate_run(key, inputs);
    for (std::size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(read_file(dir / order[i]), expected[i]) << order[i];
    EXPECT_EQ(read_file(dir / "c.txt"), pattern_bytes(50));

    // At this point the .dat files still hold the first run's translation. c.txt falls between
    // b.dat and the last file, so its 50 bytes shift the keystream that the last file gets. The
    // two *.* runs therefore have to cancel each other before a *.dat run, with the same files in
    // the same order as the first, can restore the originals.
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
    // Readable by everyone and writable by no one, so that b can be read but not opened for
    // writing. The run has to find that out at b, after a is done.
    fs::permissions(dir / "b", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    if (running_as_root()) {
        // root may write any file, so the run goes as an ordinary user.
        for (const char* name : {"", "a", "b", "c"})
            ASSERT_EQ(chown((dir / name).c_str(), unprivileged_id, unprivileged_id), 0);
    }

    run_options options = in_folder(dir.root());
    // Root passes over permission bits, and b would then be translated like the others. The chown
    // above hands the folder, through the empty name, and its files to the user this run goes as.
    options.unprivileged = true;
    const outcome result = run_xlat({"*", key}, options);
    EXPECT_EQ(result.out, completed("a") + "Unable to open file.\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(one_diagnostic(result.err, "b: Permission denied; left as it was"));
    // What was finished before the failure stays translated and reported; the run does not roll a
    // back. c sorts after b and is not reached.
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
    // The files share one content, so the loop below can tell from content alone which file a run
    // touched. a/b.txt and a\\b.txt stand side by side to show a backslash that is wrongly taken
    // for a separator.
    for (const char* path : {"x.txt", "sub/x.txt", "sub/deeper/x.txt", "a/b.txt", "a\\b.txt", "c:b.txt"})
        write_file(dir / path, content);
    // One expected result serves the whole table, because each SPEC there matches a single file
    // and the keystream starts anew with each run.
    const bytes translated = translate_run(key, {content})[0];

    struct prefix_case {
        std::string spec;
        fs::path cwd;
        // Relative to the workspace's root, whatever cwd is, because it is compared with the paths
        // in the snapshot.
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
        // The report gives the bare name without the folder: sub/deeper/x.txt is reported as
        // x.txt.
        EXPECT_EQ(result.out, completed(fs::path(c.changed).filename().string()));
        for (const auto& entry : snapshot(dir.root()))
            EXPECT_EQ(entry.content, entry.path == c.changed ? translated : content) << entry.path;
        // Undoes the translation, since the next case expects the original content in every file
        // but its own.
        xlat_in(c.cwd, {c.spec, key});
    }
}

// The same path is tested deterministically in-process (fault_test).
TEST(translation, a_signal_lets_the_current_file_finish_then_stops_the_run)
{
    workspace dir;
    // 128 MiB, so that translating a takes long enough for a signal to arrive while the file is
    // still open.
    const bytes big = pattern_bytes(128u << 20);
    write_file(dir / "a", big);
    write_file(dir / "b", pattern_bytes(100));
    // The signal comes while a is open, yet its report is expected first: the file is completed,
    // then the interruption is told, and b gets no line. interrupt_while_open is given this text
    // along with undo, which clears up after an attempt that missed the moment.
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
        // The process must die of the signal and not exit with a status of its own, so that a
        // shell or script that started it can tell it was interrupted.
        EXPECT_EQ(result.signal, signal) << "ended by the signal, status " << result.status;
        EXPECT_TRUE(one_diagnostic(result.err, "interrupted"));
        EXPECT_EQ(read_file(dir / "b"), pattern_bytes(100));

        // A complete, single translation of a is undone by one more run over it.
        EXPECT_EQ(xlat_in(dir.root(), {"a", key}).status, 0);
        EXPECT_EQ(read_file(dir / "a"), big);
    }
}

TEST(translation, the_key_is_gone_from_the_process_list_while_a_file_is_translated)
{
    // With a runner in front, the command line that can be read from outside belongs to the
    // runner, and the program cannot clear the key from it.
    if (runs_through_runner())
        GTEST_SKIP() << "an emulator keeps its own copy of the command line";
    workspace dir;
    const bytes big = pattern_bytes(128u << 20);
    write_file(dir / "a", big);
    const auto undo = [&](const outcome& missed) {
        if (missed.out.find(completed("a")) != std::string::npos)
            xlat_in(dir.root(), {"a", key});
    };
    // Receives the command line as it reads while the file is open. It has to be taken then, as it
    // is gone once the process has ended.
    std::string seen;
    const outcome result = interrupt_while_open({"a", key}, in_folder(dir.root()), fs::canonical(dir / "a"), SIGINT,
                                                completed("a") + "Translation interrupted.\n", undo, &seen);
    EXPECT_EQ(result.signal, SIGINT);
    // Guards the check after it: an empty or unread command line would hold no key either and
    // would pass without proving anything.
    EXPECT_NE(seen.find("xlat"), std::string::npos) << "the command line was read";
    EXPECT_EQ(seen.find(key), std::string::npos) << seen;
    xlat_in(dir.root(), {"a", key});
    EXPECT_EQ(read_file(dir / "a"), big);
}

TEST(translation, control_characters_of_a_name_are_shown_as_question_marks)
{
    // Some literals below are split in two because a hex escape takes in every hex digit that
    // follows: \"\\x01bell\" would read the b and the e as part of the escape.
    struct shown_name {
        std::string name;
        // One question mark stands for one control character, not for one byte: 0xC2 0x85 is a
        // single control in UTF-8 and becomes a single mark. 0xC2 0xA0, a no-break space, is kept,
        // and so is a 0xC2 with no continuation byte. In 0xC2 0xC2 0x80 the first byte therefore
        // stays and the other two become one mark.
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
    // The whole output is compared, so a name with a newline in it must not add a line that reads
    // like a report of its own.
    EXPECT_EQ(result.out, expected);
}

// A pipe whose reader reads nothing: filled up, so the next write waits.
struct full_pipe {
    int read_end = -1;
    int write_end = -1;

    full_pipe()
    {
        int fds[2];
        // Close-on-exec keeps a started program from inheriting these two ends by accident. A test
        // hands the write end on by naming it as stdout_fd.
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        read_end = fds[0];
        write_end = fds[1];
        // Without this the write that finds the pipe full would block the test itself; now it
        // fails and ends the loop. The end stays non-blocking afterwards, and a test that wants a
        // blocking output has to clear the flag.
        fcntl(write_end, F_SETFL, O_NONBLOCK);
        const std::string filler(4096, '.');
        while (write(write_end, filler.data(), filler.size()) > 0) {
        }
        // A non-blocking write of 4096 bytes to a pipe goes in whole or not at all on Linux, so
        // the first loop can stop with some room left. Single bytes take up that rest, and then
        // not even a short report fits.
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
        // This object holds the write end open too, so a read would not come to an end of file,
        // and a blocking one would wait for ever once the pipe is empty. Instead an empty pipe
        // makes read fail, and the loop then asks whether the process has ended.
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
        // Drops the dots at the front and no others, so the full stop that closes a report is
        // kept. If nothing but filler was read, the start is text.size() and the result is empty;
        // passing npos to substr would throw.
        return text.substr(text.find_first_not_of('.') == std::string::npos ? text.size()
                                                                            : text.find_first_not_of('.'));
    }

    // Ended and waiting to be reaped.
    static bool has_ended(int pid)
    {
        // The state is the letter after the command name, which is in parentheses and may hold
        // spaces or parentheses itself, hence the search for the last one. In \"1234 (xlat) Z 1\"
        // it is at index 10 and the state at 12. Z lasts until the parent waits for the process;
        // after that the file is gone and the answer is false, so callers must ask before the
        // process is reaped.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close_paren = line.rfind(')');
        return close_paren != std::string::npos && line.size() > close_paren + 2 && line[close_paren + 2] == 'Z';
    }
};

// Polls each millisecond and gives up once the limit has passed. The process must not have been
// reaped, or this waits out the limit and answers false.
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
    // Gives up quietly after 20 seconds, so a run that does not get there fails in the caller's
    // own checks and does not hang the test.
    const auto started = std::chrono::steady_clock::now();
    while (read_file(file) != translated && std::chrono::steady_clock::now() - started < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The file's last byte is written a little before the report is. The pause gives the run time
    // to reach the write that the full pipe blocks.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(output, an_interrupt_ends_a_run_held_up_by_a_reader_that_reads_nothing)
{
    workspace dir;
    write_file(dir / "a", pattern_bytes(1000));
    write_file(dir / "b", pattern_bytes(1000));
    const bytes translated = translate_run(key, {pattern_bytes(1000)})[0];
    full_pipe out;
    // Back to blocking, so that the run waits inside its write. The flag belongs to the open pipe
    // and not to one descriptor, so the started program sees the change as well.
    fcntl(out.write_end, F_SETFL, 0);

    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        // The round before left a translated. b needs no rewriting, as it must come through each
        // round unchanged.
        write_file(dir / "a", pattern_bytes(1000));
        bool ended_at_once = false;
        run_options options = in_folder(dir.root());
        options.stdout_fd = out.write_end;
        // Called with the process id while the run is going on; the outcome is there only after it
        // returns. The reader does not read before the signal, so the run has to end with its
        // report still unwritten.
        options.while_running = [&](int pid) {
            wait_until_translated(dir / "a", translated);
            kill(pid, signal);
            ended_at_once = ends_within(pid, std::chrono::seconds(10));
            // If the signal did not end the run, emptying the pipe lets it go on and finish. The
            // test then fails on ended_at_once and does not wait for ever.
            if (!ended_at_once)
                out.drain(pid);
        };
        const outcome result = run_xlat({"*", key}, options);
        EXPECT_TRUE(ended_at_once);
        EXPECT_EQ(result.signal, signal);
        EXPECT_TRUE(diagnostics(result.err, "interrupted"));
        EXPECT_EQ(read_file(dir / "b"), pattern_bytes(1000)) << "b, in flight behind a, is not put back";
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
        // Gives the run time to meet the full pipe before there is room again. A run that took
        // EAGAIN for an error would have ended by then, with its reports lost.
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
    // Any readable file would serve as an output that cannot be written to. Using a itself is
    // harmless, as the descriptor does not permit writing.
    const int read_only = open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    for (bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "closed" : "read-only");
        run_options options = in_folder(dir.root());
        // Descriptor 1 is not there at all in the first round; in the second it is there, but a
        // write to it would fail. The run must tell both before it opens a, since a translated
        // file without a report could not be told from an untouched one.
        if (closed)
            options.closed = {1};
        else
            options.stdout_fd = read_only;
        const outcome result = run_xlat({"*", key}, options);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(one_diagnostic(result.err, "standard output is closed or read-only"));
        EXPECT_EQ(read_file(dir / "a"), pattern_bytes(1000));
    }
    close(read_only);
}

struct closed_case {
    const char* label;
    // Numbers as the started program has them: 0 is standard input and 2 standard error.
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
    // Filled while the run is held up and checked after it, because /proc shows a process's
    // descriptors only as long as it lives.
    std::map<int, std::string> targets;
    std::string reports;
    options.while_running = [&](int pid) {
        wait_until_translated(dir / "a", translated);
        for (int fd : GetParam().descriptors) {
            // With an error code the call yields an empty path where it would otherwise throw out
            // of the callback. The comparison with /dev/null below then reports the descriptor
            // that could not be read.
            std::error_code unreadable;
            targets[fd] = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), unreadable);
        }
        // Must come after the links are read: it lets the run go on and returns once the process
        // has ended.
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

// Splits without keeping the newlines. A newline at the end adds no empty line, while an empty
// line in between is kept: \"a\\n\\nb\\n\" gives a, an empty string and b.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream split(text);
    for (std::string line; std::getline(split, line);)
        lines.push_back(line);
    return lines;
}

// As the GNU standards have them: the usage lines first, each option, the
// exit status and where the manual is; the version, then copyright and
// license. Every line fits a terminal of 80 columns.
TEST(options, help_and_version_alone_answer_with_status_zero)
{
    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        const outcome result = run_xlat({option});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        // rfind with position 0 can match only at the very start, which makes it a test for a
        // prefix that does not search the rest of the text.
        EXPECT_EQ(result.out.rfind("Usage: xlat [--] 'SPEC' KEY\n  or:  xlat --list [--] 'SPEC'\n", 0), 0u)
            << result.out;
        for (const char* part : {"exactly seven bytes", "again restores", "not encryption", "\n  --list ", "\n  --  ",
                                 "\n  -  ", "typed twice", "\n  --help ", "\n  --version ", "\nExit status: 0 ",
                                 "ends by that signal", "man xlat", "./man/xlat.1"})
            EXPECT_NE(result.out.find(part), std::string::npos) << part;
        for (const auto& line : lines_of(result.out))
            EXPECT_LT(line.size(), 80u) << line;
    }
    const outcome version = run_xlat({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.err, "");
    const auto lines = lines_of(version.out);
    // An ASSERT and not an EXPECT, because the lines below index the first three and would read
    // past the end of a shorter answer.
    ASSERT_GE(lines.size(), 3u) << version.out;
    // XLAT_VERSION is a string literal that the compiler joins to the one before it, so the
    // program is held to the version this test was built with.
    EXPECT_EQ(lines[0], "xlat " XLAT_VERSION);
    EXPECT_EQ(lines[1], "Copyright (c) 2026 The xlat developers.") << "as LICENSE has it";
    EXPECT_EQ(lines[2].rfind("License MIT", 0), 0u) << lines[2];
    for (const auto& line : lines)
        EXPECT_LT(line.size(), 80u) << line;
}

// "Invalid directive." alone on standard output; standard error's one line
// ends in the pointer to the usage.
TEST(options, a_refused_directive_points_to_the_help)
{
    // The first item spells out its type so that the list has one to deduce; the plain braces
    // after it are then taken as the same kind of vector.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"*"}, {"--list"}, {"--", "*"}, {"", key}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const outcome result = run_xlat(args);
        EXPECT_EQ(result.out, "Invalid directive.\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(one_diagnostic(result.err, "Try 'xlat --help'."));
        EXPECT_EQ(result.err.rfind("xlat: ", 0), 0u) << result.err;
        // Compares the last characters of the text, newline included, so the pointer has to close
        // the line and not merely appear somewhere in it.
        EXPECT_EQ(result.err.substr(result.err.size() - std::string("Try 'xlat --help'.\n").size()),
                  "Try 'xlat --help'.\n");
    }
}

// The names a run would translate, as its reports show them and in its
// order, on the behaviour suite's own folders; the folder is as it was.
TEST(options, list_names_what_the_run_translates_in_its_order)
{
    workspace dir;
    ASSERT_NO_FATAL_FAILURE(make_refusals_folder(dir));
    // The order's folder, created out of order, and names with controls.
    const std::vector<std::pair<std::string, std::size_t>> files = {
        {"b.dat", 20000}, {"a.dat", 0},  {"\xC3\xA9.dat", 7}, {"B.dat", 16384}, {"a0.dat", 300},
        {"notes", 50},    {"esc\x1b]0;t\x07", 10}, {"line\nTranslation completed (forged).", 10}};
    for (const auto& [name, size] : files)
        write_file(dir / name, pattern_bytes(size));
    // One file under two names. Whatever the run does about the second name, the list has to say
    // the same.
    fs::create_hard_link(dir / "b.dat", dir / "c.dat");

    for (const std::string spec : {"*", "*.*", "*.dat", "?.dat", "notes.*", "a.txt", "dir1/*", "l*"}) {
        SCOPED_TRACE(spec);
        const auto before = snapshot(dir.root());
        const outcome listed = xlat_in(dir.root(), {"--list", spec});
        EXPECT_EQ(snapshot(dir.root()), before) << "the list touches nothing";
        const outcome run = xlat_in(dir.root(), {spec, key});
        // The run itself is the measure for the list: the names are cut out of its reports. For
        // \"Translation completed (a.txt).\", 30 characters long, the head takes 23 and the
        // closing \").\" takes 2, which leaves the 5 of a.txt. Splitting into lines works because
        // a newline inside a name is shown as a question mark.
        std::string names;
        for (const auto& line : lines_of(run.out)) {
            const std::string head = "Translation completed (";
            if (line.rfind(head, 0) == 0)
                names += line.substr(head.size(), line.size() - head.size() - 2) + "\n";
        }
        // Where the run is refused, the list must print the same refusal and end with the same
        // status; otherwise it prints the names alone, one to a line.
        EXPECT_EQ(listed.out, run.status == 0 ? names : run.out);
        EXPECT_EQ(listed.status, run.status);
        EXPECT_TRUE(listed.status == 0 ? no_diagnostic(listed.err) : one_diagnostic(listed.err));
        // The same SPEC again undoes the run, so the next pattern starts from the same folder.
        // After a refusal there is nothing to undo and this changes nothing.
        xlat_in(dir.root(), {spec, key});
        EXPECT_EQ(snapshot(dir.root()), before) << "restored";
    }
}

// -- ends the options: a SPEC may then begin with - and be an option's name.
TEST(options, two_dashes_end_the_options)
{
    workspace dir;
    for (const char* name : {"-", "--help", "--list", "-k.txt", "m.txt"})
        write_file(dir / name, pattern_bytes(100));
    const bytes translated = translate_run(key, {pattern_bytes(100)})[0];
    struct dash_case {
        std::vector<std::string> args;
        std::string out;
    };
    // After --list the next argument is a SPEC even if it is an option's name, so \"--list
    // --help\" lists the file called --help. In the list for -* the lone dash comes first, as it
    // is the beginning of the other names, and --help goes before -k.txt because a dash (0x2D) is
    // less than k (0x6B).
    const std::vector<dash_case> cases = {
        {{"--", "-k.txt", key}, completed("-k.txt")},
        {{"--", "--list", key}, completed("--list")},
        {{"--", "--help", key}, completed("--help")},
        {{"--", "-", key}, completed("-")},
        {{"--", "m.txt", key}, completed("m.txt")},
        {{"--list", "--", "--list"}, "--list\n"},
        {{"--list", "--", "-*"}, "-\n--help\n--list\n-k.txt\n"},
        {{"--list", "--help"}, "--help\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto before = snapshot(dir.root());
        const outcome result = xlat_in(dir.root(), c.args);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.status, 0);
        if (c.args[0] == "--list") {
            EXPECT_EQ(snapshot(dir.root()), before);
            continue;
        }
        // The cases that translate begin with --, so the SPEC is the second argument. It is also
        // the file's name, as none of them holds a wildcard.
        const std::string name = c.args[1];
        for (const auto& entry : snapshot(dir.root()))
            EXPECT_EQ(entry.content, entry.path == name ? translated : pattern_bytes(100)) << entry.path;
        // The same run without --, where the first argument is no option.
        if (name[0] != '-') {
            xlat_in(dir.root(), {name, key});
        } else {
            // These names begin with a dash, so they are undone with the same arguments, --
            // included.
            xlat_in(dir.root(), c.args);
        }
        EXPECT_EQ(snapshot(dir.root()), before);
    }
}

struct key_line {
    const char* label;
    // What standard input holds, byte for byte, with the line end or without one.
    std::string input;
    std::string key;  // the key the line gives; empty: none
};

void PrintTo(const key_line& k, std::ostream* os) { *os << k.label; }

class key_from_input : public ::testing::TestWithParam<key_line> {};

TEST_P(key_from_input, is_the_first_line_as_bytes_without_its_line_end)
{
    workspace dir;
    write_file(dir / "a.txt", pattern_bytes(1000));
    run_options options = in_folder(dir.root());
    options.input = GetParam().input;
    const outcome result = run_xlat({"a.txt", "-"}, options);
    // The expected key doubles as the outcome: an empty one means that the line must be refused
    // with a diagnostic that names KEY, and anything else that the run succeeds in silence.
    EXPECT_TRUE(GetParam().key.empty() ? one_diagnostic(result.err, "KEY") : no_diagnostic(result.err));
    if (GetParam().key.empty()) {
        EXPECT_EQ(result.out, "Invalid key.\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(read_file(dir / "a.txt"), pattern_bytes(1000));
    } else {
        EXPECT_EQ(result.out, completed("a.txt"));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(read_file(dir / "a.txt"), translate_run(GetParam().key, {pattern_bytes(1000)})[0]);
    }
}

// One line end is removed, LF or CR LF, and nothing else. \"Secret7\\r\\r\\n\" thus keeps a CR and
// has eight bytes, while \" Secre \" has seven with its blanks. The zero byte's case gives the
// length 8, as the string would otherwise stop at that byte; its line is seven bytes long and is
// refused all the same.
INSTANTIATE_TEST_SUITE_P(lines, key_from_input, ::testing::Values(
    key_line{"lf", "Secret7\n", "Secret7"},
    key_line{"cr_lf", "Secret7\r\n", "Secret7"},
    key_line{"no_line_end", "Secret7", "Secret7"},
    key_line{"first_line_only", "Secret7\nOther77\n", "Secret7"},
    key_line{"blanks_are_kept", " Secre \n", " Secre "},
    key_line{"bytes_as_they_are", "\xC3\xA9\xFF" "abcd\n", "\xC3\xA9\xFF" "abcd"},
    key_line{"six_bytes", "Secret\n", ""},
    key_line{"eight_bytes", "Secret78\n", ""},
    key_line{"one_line_end_removed", "Secret7\r\r\n", ""},
    key_line{"nul_byte", std::string("Secr\0t7\n", 8), ""},
    key_line{"empty_line", "\n", ""},
    key_line{"no_line", "", ""}), [](const auto& info) { return std::string(info.param.label); });

enum class output_to { terminal, file, pipe };
enum class error_to { file, terminal, null_device };

// xlat on a pseudo-terminal that is its controlling terminal and its
// standard input; its standard output is the terminal, a file or a pipe,
// its standard error a file, the terminal or the null device.
class on_terminal {
public:
    on_terminal(const fs::path& cwd, const std::vector<std::string>& args, output_to output,
                unsigned short columns = 80, error_to error = error_to::file)
        : terminal_(columns)
    {
        // Stays at -1 unless a pipe is asked for, and both the destructor and the parent's close
        // below go by that.
        int piped[2] = {-1, -1};
        if (output == output_to::pipe && pipe2(piped, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        pipe_ = piped[0];
        // The pipe is read along with the terminal. What came through it is what out() returns
        // when no output file was made.
        terminal_.read_beside(pipe_);
        std::vector<std::string> words = runner_command();
        words.push_back(xlat_binary().string());
        words.insert(words.end(), args.begin(), args.end());
        // execv wants an array of pointers that ends in a null one. The pointers lead into words,
        // which must not be changed from here on.
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        // Empties the stdio buffers before the fork, so that the child does not start with a copy
        // of output the test has yet to write.
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // From here to execv this is the child. Its files are opened in capture_ before the
            // chdir takes it to the folder of the run.
            const int slave = terminal_.slave();
            const int out = output == output_to::terminal ? slave
                          : output == output_to::pipe     ? piped[1]
                                                          : ::open((capture_ / "out").c_str(), O_WRONLY | O_CREAT, 0666);
            const int err = error == error_to::terminal
                              ? slave
                              : ::open(error == error_to::null_device ? "/dev/null" : (capture_ / "err").c_str(),
                                       O_WRONLY | O_CREAT, 0666);
            // setsid has to come first: only a session leader without a terminal can take one with
            // TIOCSCTTY, and that is what makes it the controlling terminal. If any step fails,
            // the child leaves with 127 and the test sees a status it does not expect.
            if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0 || out < 0 || err < 0 || dup2(slave, 0) < 0
                || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(cwd.c_str()) != 0)
                _exit(127);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // The parent's copy of the write end has to go, or the pipe would not come to its end when
        // the program does.
        if (piped[1] >= 0)
            close(piped[1]);
    }
    ~on_terminal()
    {
        // A failed ASSERT can leave a test while its run still waits at a prompt. The run is then
        // killed and reaped here, before the members, and the terminal with them, are destroyed.
        if (pid_ > 0 && status_ == -2) {
            kill(pid_, SIGKILL);
            finish();
        }
        if (pipe_ >= 0)
            close(pipe_);
    }
    on_terminal(const on_terminal&) = delete;
    on_terminal& operator=(const on_terminal&) = delete;

    int pid() const { return pid_; }
    // What the terminal showed so far, once text is among it.
    bool wait_for(const std::string& text) { return terminal_.wait_for(text, 1, 20); }
    void type(const std::string& text) { terminal_.type(text); }
    bool echo_on() const { return terminal_.echo_on(); }
    // Bytes typed that no one has read.
    int unread() const { return terminal_.unread(); }
    // The exit status, -1 when a signal ended it; the terminal read to the end.
    int finish()
    {
        // The process can be reaped once, so its status is kept and a later call just returns it.
        // The progress test relies on that when it finishes the same run twice.
        if (status_ != -2)
            return status_;
        // The terminal is read while waiting. A run with more to show than the terminal can hold
        // would otherwise block in its write and not end.
        const int wstatus = terminal_.wait_reading(pid_);
        status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        return status_;
    }
    const std::string& shown() const { return terminal_.shown(); }
    // Standard output, a file's or a pipe's.
    std::string out() const { return fs::exists(capture_ / "out") ? slurp(capture_ / "out") : terminal_.beside(); }
    // Standard error's file; empty when it went elsewhere.
    std::string err() const { return fs::exists(capture_ / "err") ? slurp(capture_ / "err") : ""; }

private:
    // A folder apart from the one the run works in, so that the captured output is not among the
    // files a pattern can match.
    workspace capture_;
    pseudo_terminal terminal_;
    int pipe_ = -1;  // the read end, when standard output is a pipe
    pid_t pid_ = -1;
    int status_ = -2;  // -2: still running
};

struct typed_line {
    const char* label;
    std::string typed;
    // As sent to the terminal, with the newline that ends the line.
    std::optional<std::string> again;  // typed at "Again: "; none: not asked again
    std::string message;               // empty: the file is translated under the key typed
    std::string diagnostic = "";
};

void PrintTo(const typed_line& t, std::ostream* os) { *os << t.label; }

class key_at_the_terminal : public ::testing::TestWithParam<typed_line> {};

// The prompts and the lines go to the terminal itself, standard output
// stays the reports alone, and the whole of each line is read: nothing of
// it is left for the shell to run. A key is typed twice, and two lines
// that differ touch nothing; after a line that is no key the second is
// still read, so that a key typed again never reaches the shell.
TEST_P(key_at_the_terminal, is_typed_twice_without_echo_and_echo_comes_back)
{
    workspace dir;
    write_file(dir / "a.txt", pattern_bytes(1000));
    on_terminal run(dir.root(), {"a.txt", "-"}, output_to::file);
    // Typing must wait for the prompt: what arrives while echo is still on would be shown by the
    // terminal and spoil the comparison of what it showed.
    ASSERT_TRUE(run.wait_for("Key: ")) << run.shown();
    EXPECT_FALSE(run.echo_on());
    run.type(GetParam().typed);
    if (GetParam().again) {
        ASSERT_TRUE(run.wait_for("Again: ")) << run.shown();
        EXPECT_FALSE(run.echo_on());
        run.type(*GetParam().again);
    }
    const bool translated = GetParam().message.empty();
    EXPECT_EQ(run.finish(), translated ? 0 : 1);
    EXPECT_TRUE(run.echo_on());
    EXPECT_EQ(run.unread(), 0);
    // The exact text, so that a single echoed character would fail it. The line breaks cannot come
    // from the typed newlines, as echo is off; the terminal turns each newline written to it into
    // CR LF.
    EXPECT_EQ(run.shown(), GetParam().again ? "Key: \r\nAgain: \r\n" : "Key: \r\n");
    EXPECT_EQ(run.out(), translated ? completed("a.txt") : GetParam().message + "\n");
    EXPECT_TRUE(translated ? no_diagnostic(run.err()) : one_diagnostic(run.err(), GetParam().diagnostic));
    // The typed line without its newline, when it holds a key. For the other cases the value is
    // not used.
    const std::string typed_key = GetParam().typed.substr(0, key.size());
    EXPECT_EQ(read_file(dir / "a.txt"),
              translated ? translate_run(typed_key, {pattern_bytes(1000)})[0] : pattern_bytes(1000));
}

// The lines of 5000 bytes are longer than the 4096 that a Linux terminal buffers, and must be read
// off in full all the same. A right key on the second line does not make up for a wrong first one,
// and a second line that differs in one byte, in case or in length is refused by a message of its
// own.
INSTANTIATE_TEST_SUITE_P(lines, key_at_the_terminal, ::testing::Values(
    typed_line{"seven_bytes_twice", key + "\n", key + "\n", ""},
    typed_line{"six_bytes", "Secret\n", "Secret\n", "Invalid key.", "exactly 7 bytes"},
    typed_line{"a_long_line", std::string(5000, 'k') + "\n", std::string(5000, 'k') + "\n", "Invalid key.",
               "exactly 7 bytes"},
    typed_line{"six_bytes_then_the_key", "Secret\n", key + "\n", "Invalid key.", "exactly 7 bytes"},
    typed_line{"the_last_byte_differs", key + "\n", "Secret8\n", "Invalid key.", "the two lines typed differ"},
    typed_line{"the_case_differs", key + "\n", "secret7\n", "Invalid key.", "the two lines typed differ"},
    typed_line{"again_too_short", key + "\n", "Secret\n", "Invalid key.", "the two lines typed differ"},
    typed_line{"again_longer", key + "\n", key + "7\n", "Invalid key.", "the two lines typed differ"},
    typed_line{"again_empty", key + "\n", "\n", "Invalid key.", "the two lines typed differ"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(terminal, a_signal_while_the_key_is_typed_ends_the_run_with_echo_back_on)
{
    // The last ones at the second prompt, the key typed once.
    const std::vector<std::pair<int, bool>> cases = {
        {SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGINT, true}, {SIGTERM, true}};
    for (const auto& [signal, again] : cases) {
        SCOPED_TRACE(std::to_string(signal) + (again ? " at Again" : " at Key"));
        workspace dir;
        write_file(dir / "a.txt", pattern_bytes(1000));
        on_terminal run(dir.root(), {"a.txt", "-"}, output_to::file);
        ASSERT_TRUE(run.wait_for("Key: "));
        if (again) {
            run.type(key + "\n");
            ASSERT_TRUE(run.wait_for("Again: "));
        }
        // Part of a line without its newline, so the run is still waiting for the rest when the
        // signal comes.
        run.type("Sec");
        kill(run.pid(), signal);
        EXPECT_EQ(run.finish(), -1) << "ended by the signal";
        // The run has to put echo back before it dies of the signal, or the user's shell would be
        // left with a terminal that shows nothing typed.
        EXPECT_TRUE(run.echo_on());
        EXPECT_EQ(run.out(), "Translation interrupted.\n");
        EXPECT_TRUE(one_diagnostic(run.err(), "interrupted at the prompt; nothing changed"));
        EXPECT_EQ(run.shown().find("Sec"), std::string::npos);
        EXPECT_EQ(read_file(dir / "a.txt"), pattern_bytes(1000));
    }
}

// Where the progress line goes on a real terminal: standard error's, when
// it is one, whatever standard output is, with the report's blank before
// the report. A frame needs a second of the run's own, so each run is
// stopped part-way through its file for longer than that, all at once;
// what frames hold, on a clock the test sets, is progress_test.cpp's.
struct progress_case {
    const char* label;
    output_to out;
    error_to err;
    bool frames;  // the terminal shows frames, then the blank
};

TEST(terminal, the_progress_line_is_on_standard_error_s_terminal_only)
{
    const std::vector<progress_case> cases = {
        {"both_on_the_terminal", output_to::terminal, error_to::terminal, true},
        {"reports_to_a_file", output_to::file, error_to::terminal, true},
        {"error_to_the_null_device", output_to::terminal, error_to::null_device, false},
        {"error_to_a_file", output_to::pipe, error_to::file, false},
    };
    // 39 characters, which together with the figures of a frame are too many for the 60 columns
    // these terminals are given, so the name has to be cut.
    const std::string name = "a-file-with-a-name-too-long-to-show.bin";
    const bytes big = pattern_bytes(64u << 20);
    // Worked out while the runs are stopped.
    std::future<bytes> translated = std::async(std::launch::async, [&] { return translate_run(key, {big})[0]; });
    // Declared before runs and so destroyed after it: a run that is still going is killed before
    // its folder is removed.
    std::vector<std::unique_ptr<workspace>> dirs;
    std::vector<std::unique_ptr<on_terminal>> runs(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        dirs.push_back(std::make_unique<workspace>());
    // A busy machine may let a run end before it is stopped: that run is
    // tried again.
    std::vector<bool> stopped_mid_file(cases.size(), false);
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::vector<std::size_t> stopped;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            // A case that has had its stop keeps its finished run for the checks below; the others
            // get a fresh file and a new process.
            if (stopped_mid_file[i])
                continue;
            const fs::path file = *dirs[i] / name;
            write_file(file, big);
            runs[i] = std::make_unique<on_terminal>(dirs[i]->root(), std::vector<std::string>{name, key}, cases[i].out,
                                                    60, cases[i].err);
            // xlat has begun to write the file back once its first byte changes.
            const auto first_byte = [&] {
                std::ifstream in(file, std::ios::binary);
                return static_cast<char>(in.get());
            };
            // Polls every tenth of a millisecond, because the time between the first changed byte
            // and the end of the file is short. It gives up after 20 seconds.
            const auto started = std::chrono::steady_clock::now();
            while (first_byte() == static_cast<char>(big[0])
                   && std::chrono::steady_clock::now() - started < std::chrono::seconds(20))
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            kill(runs[i]->pid(), SIGSTOP);
            siginfo_t info{};
            // Returns when the process has stopped, or when it ended before the signal reached it,
            // so it does not hang either way; si_code tells which. WNOWAIT leaves an ended process
            // to be reaped by finish.
            waitid(P_PID, static_cast<id_t>(runs[i]->pid()), &info, WSTOPPED | WEXITED | WNOWAIT);
            if (info.si_code == CLD_STOPPED)
                stopped.push_back(i);
        }
        // One wait serves the stopped runs together. It is longer than the second a frame needs,
        // so they are due to show one as soon as they go on.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        for (std::size_t i : stopped) {
            kill(runs[i]->pid(), SIGCONT);
            stopped_mid_file[i] = true;
        }
        // Includes runs of an earlier attempt, for which finish returns the status it kept.
        for (auto& run : runs)
            if (run)
                run->finish();
        if (std::find(stopped_mid_file.begin(), stopped_mid_file.end(), false) == stopped_mid_file.end())
            break;
    }
    const bytes translation = translated.get();
    // Read in one call: a byte at a time, 64 MiB four times takes seconds.
    const auto holds_translation = [&](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        // Room for one byte more than expected, so that a file which is too long is noticed.
        // Reading then stops at the end of a file of the right size, and gcount gives the bytes
        // that really came.
        bytes content(translation.size() + 1);
        in.read(reinterpret_cast<char*>(content.data()), static_cast<std::streamsize>(content.size()));
        content.resize(static_cast<std::size_t>(in.gcount()));
        return content == translation;
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const progress_case& c = cases[i];
        SCOPED_TRACE(c.label);
        on_terminal& run = *runs[i];
        EXPECT_TRUE(stopped_mid_file[i]);
        EXPECT_EQ(run.finish(), 0);
        EXPECT_EQ(run.err(), "");
        EXPECT_TRUE(holds_translation(*dirs[i] / name));
        const std::string report = "Translation completed (" + name + ").";
        EXPECT_EQ(run.out(), c.out == output_to::terminal ? "" : report + "\n");
        // The terminal shows the report with CR LF, while a file or pipe holds the plain newline.
        const std::string shown_report = c.out == output_to::terminal ? report + "\r\n" : "";
        const std::string& shown = run.shown();
        if (!c.frames) {
            EXPECT_EQ(shown, shown_report);
            continue;
        }
        // Has to hold before the subtraction below, which would wrap round if less was shown than
        // the report.
        ASSERT_GE(shown.size(), shown_report.size());
        EXPECT_EQ(shown.substr(shown.size() - shown_report.size()), shown_report);
        // Frames, each from the line's start, then the blank, which comes
        // before the report.
        std::vector<std::string> pieces;
        // Each piece starts where a carriage return took the cursor back. \"\\rF1\\rF2\\r   \\r\"
        // gives an empty piece, F1, F2 and the blanks; the last return adds no piece. Three is
        // therefore the least there can be: the empty one, one frame and the blank.
        std::istringstream split(shown.substr(0, shown.size() - shown_report.size()));
        for (std::string piece; std::getline(split, piece, '\r');)
            pieces.push_back(piece);
        ASSERT_GE(pieces.size(), 3u) << shown;
        EXPECT_EQ(pieces[0], "");
        const std::string blank = pieces.back();
        EXPECT_EQ(blank.find_first_not_of(' '), std::string::npos);
        std::size_t widest = 0;
        // Leaves out the empty first piece and the blank at the end.
        for (std::size_t p = 1; p + 1 < pieces.size(); ++p) {
            const std::string& frame = pieces[p];
            SCOPED_TRACE(frame);
            widest = std::max(widest, frame.size());
            // One less than the 60 columns: a character in the last one could move the cursor on
            // to the next line, and a carriage return would then no longer reach the start of the
            // frame.
            EXPECT_LE(frame.size(), 59u) << "a frame never wraps";
            EXPECT_EQ(frame.rfind(name.substr(0, 5), 0), 0u);
            EXPECT_EQ(frame.find(name), std::string::npos) << "the name is cut to the width";
            EXPECT_NE(frame.find("% "), std::string::npos);
            EXPECT_NE(frame.find(" MiB/s "), std::string::npos);
            EXPECT_NE(frame.find(" left"), std::string::npos);
        }
        // Blanks narrower than the widest frame would leave the end of that frame standing beside
        // the report.
        EXPECT_GE(blank.size(), widest);
    }
}

}  // namespace
}  // namespace xlat::test
