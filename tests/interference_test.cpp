// Another run, another program or the shell in the way: a second run over
// a folder being translated, a file renamed over or linked while the run
// holds it, and a key that is the name of a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/platform.h"
#include "driver/posix/calls.h"
#include "driver/run.h"
#include "support/keystream.h"
#include "support/process.h"
#include "support/workspace.h"

namespace fs = std::filesystem;

namespace xlat::test {
namespace {

using platform::calls;
using platform::system_calls;

const std::string key = "Apart77";

std::string completed(const std::string& name) { return "Translation completed (" + name + ").\n"; }

// "f" and the number (GCC 12 takes "f" + std::to_string for an overlap).
std::string numbered(int number)
{
    char name[16];
    std::snprintf(name, sizeof name, "f%d", number);
    return name;
}

// The pipe a first run reports into, full before the run starts: the run
// stalls at its first report, holding its folder, until the pipe is read.
struct full_pipe {
    full_pipe()
    {
        if (pipe(ends) != 0)
            throw std::runtime_error("pipe failed");
        fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
        const std::string filler(4096, '.');
        while (write(ends[1], filler.data(), filler.size()) > 0) {
        }
        fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) & ~O_NONBLOCK);
    }
    ~full_pipe()
    {
        for (int fd : ends)
            if (fd >= 0)
                close(fd);
    }
    // Everything but the filler, once every writer is gone.
    std::string drain()
    {
        close(ends[1]);
        ends[1] = -1;
        std::string got;
        char buffer[4096];
        for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;)
            got.append(buffer, static_cast<std::size_t>(n));
        return got.substr(got.find_first_not_of('.'));
    }
    int ends[2] = {-1, -1};
};

// Whichever starts first, the second run over the folder, or over any one
// file of it, is refused before it touches anything, and the first
// translates every file once.
TEST(two_runs, the_second_over_a_folder_being_translated_is_refused_untouched)
{
    workspace dir;
    std::vector<bytes> originals;
    std::string reports;
    for (int i = 0; i < 300; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "f%03d", i);
        originals.push_back(noise_bytes(2000, static_cast<std::uint32_t>(i)));
        write_file(dir / name, originals.back());
        reports += completed(name);
    }
    const auto translated = translate_run(key, originals);
    full_pipe first_out;
    run_options first;
    first.cwd = dir.root();
    first.stdout_fd = first_out.ends[1];
    std::vector<outcome> seconds;
    std::string first_reports;
    first.while_running = [&](int) {
        while (read_file(dir / "f000") == originals[0])
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // A second run that touched any file would leave it translated
        // twice, or not at all, at the end.
        for (const char* spec : {"*", "f123", "./f2*"}) {
            run_options second;
            second.cwd = dir.root();
            seconds.push_back(run_xlat({spec, key}, second));
        }
        first_reports = first_out.drain();
    };
    const outcome first_run = run_xlat({"*", key}, first);
    EXPECT_EQ(first_run.status, 0);
    EXPECT_EQ(first_reports, reports);
    for (const outcome& second : seconds) {
        EXPECT_EQ(second.out, "Unable to open file.\n");
        EXPECT_EQ(second.status, 1);
        EXPECT_TRUE(one_diagnostic(second.err, "another xlat run is translating this folder; nothing changed"));
    }
    for (int i = 0; i < 300; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "f%03d", i);
        EXPECT_TRUE(read_file(dir / name) == translated[static_cast<std::size_t>(i)]) << name;
    }
}

// The shell expanded an unquoted SPEC: its second match became the KEY.
TEST(shell_key, a_key_that_names_a_file_beside_the_matches_is_refused)
{
    workspace dir;
    fs::create_directory(dir / "d");
    for (const char* name : {"notes.md", "todo.md", "d/aa.md", "d/ab.md"})
        write_file(dir / name, pattern_bytes(300));
    // A shell expands to folders and links too: xlat * in a folder of
    // notes.md and scripts/.
    fs::create_directory(dir / "scripts");
    fs::create_symlink("notes.md", dir / "link.md");
    const auto before = snapshot(dir.root());
    for (const auto& args : std::vector<std::vector<std::string>>{{"notes.md", "todo.md"},
                                                                  {"d/aa.md", "d/ab.md"},
                                                                  {"notes.md", "scripts"},
                                                                  {"notes.md", "link.md"}}) {
        SCOPED_TRACE(args[1]);
        run_options options;
        options.cwd = dir.root();
        const outcome result = run_xlat(args, options);
        EXPECT_EQ(result.out, "Invalid key.\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(one_diagnostic(result.err, "quote SPEC"));
        EXPECT_EQ(snapshot(dir.root()), before);
    }
    // A name of another folder is a key like any other.
    run_options options;
    options.cwd = dir.root();
    const outcome other_folder = run_xlat({"d/aa.md", "todo.md"}, options);
    EXPECT_EQ(other_folder.status, 0);
    EXPECT_TRUE(no_diagnostic(other_folder.err));
}

// In process, with the system calls of the POSIX layer hooked to play
// another program at a chosen moment.
class in_process : public ::testing::Test {
public:
    void SetUp() override
    {
        calls = system_calls;
        current = this;
    }
    void TearDown() override
    {
        calls = system_calls;
        current = nullptr;
    }

    int run_xlat(std::string spec)
    {
        std::string name = "xlat", key_arg = key;
        char* argv[] = {name.data(), spec.data(), key_arg.data(), nullptr};
        return run(3, argv);
    }

    static inline in_process* current = nullptr;
    workspace dir;
    int writes = 0;
};

// mv new big while big is translated: the name now leads to a file the run
// never touched, and the file it translated is put back.
TEST_F(in_process, a_file_renamed_over_while_translated_is_put_back_and_fails)
{
    const std::int64_t chunk = platform::chunk_blocks * 16384;
    const bytes big = noise_bytes(static_cast<std::size_t>(3 * chunk), 1);
    const bytes replacement = noise_bytes(1000, 2);
    write_file(dir / "big", big);
    write_file(dir / "new", replacement);
    fs::create_hard_link(dir / "big", dir / "kept");  // the translated file, reached after the rename
    calls.pwrite = [](int fd, const void* buffer, size_t count, off_t offset) {
        if (++current->writes == 2)
            fs::rename(current->dir / "new", current->dir / "big");
        return system_calls.pwrite(fd, buffer, count, offset);
    };
    EXPECT_EQ(run_xlat((dir / "big").string()), 1);
    EXPECT_TRUE(read_file(dir / "kept") == big) << "the translated file was not put back";
    EXPECT_TRUE(read_file(dir / "big") == replacement) << "the file renamed in was touched";
}

// ln -f a b while the folder is listed: a is looked at with one link, b
// with two. They are one file, translated once.
TEST_F(in_process, a_hard_link_made_while_the_folder_is_listed_is_one_file)
{
    static bytes originals[2];
    originals[0] = noise_bytes(5000, 3);
    originals[1] = noise_bytes(5000, 4);
    write_file(dir / "a", originals[0]);
    write_file(dir / "b", originals[1]);
    static int kept;  // the file both names lead to: 0 for a's, 1 for b's
    kept = -1;
    static void (*on_look)(const char*) = [](const char* name) {
        if (kept >= 0 || (std::strcmp(name, "a") != 0 && std::strcmp(name, "b") != 0))
            return;
        kept = name[0] == 'a' ? 0 : 1;
        const fs::path other = current->dir / (kept == 0 ? "b" : "a");
        fs::remove(other);
        fs::create_hard_link(current->dir / name, other);
    };
#if XLAT_POSIX_STATX
    calls.statx = [](int directory, const char* name, int flags, unsigned int mask, struct statx* st) {
        const int result = system_calls.statx(directory, name, flags, mask, st);
        if ((flags & AT_EMPTY_PATH) == 0)
            on_look(name);
        return result;
    };
#endif
    calls.fstatat = [](int directory, const char* name, struct stat* st, int flags) {
        const int result = system_calls.fstatat(directory, name, st, flags);
        on_look(name);
        return result;
    };
    EXPECT_EQ(run_xlat((dir / "*").string()), 0);
    ASSERT_GE(kept, 0);
    const bytes original = originals[kept];
    EXPECT_TRUE(read_file(dir / "a") == translate_run(key, {original})[0]) << "not translated exactly once";
    calls = system_calls;
    EXPECT_EQ(run_xlat((dir / "*").string()), 0);
    EXPECT_TRUE(read_file(dir / "a") == original) << "the restoring run did not restore it";
}

// Files in flight: the run goes on with the next files while earlier ones
// are flushed, but each report comes in run order, once its file's flush
// and close have ended.
TEST_F(in_process, each_report_follows_its_files_flush_and_close_in_run_order)
{
    static std::mutex lock;
    static std::vector<std::string> events;
    static std::map<int, std::string> names;
    events.clear();
    names.clear();
    std::vector<bytes> originals;
    std::string reports;
    for (int i = 0; i < 40; ++i) {
        const std::string name = numbered(100 + i);
        originals.push_back(noise_bytes(static_cast<std::size_t>(100 * i), static_cast<std::uint32_t>(i)));
        write_file(dir / name, originals.back());
        reports += completed(name);
    }
    const auto record = [](const std::string& event) {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(event);
    };
    static void (*recorded)(const std::string&) = record;
    calls.openat = [](int directory, const char* name, int flags) {
        const int fd = system_calls.openat(directory, name, flags);
        if ((flags & O_ACCMODE) == O_RDWR) {
            std::lock_guard<std::mutex> guard(lock);
            names[fd] = name;
        }
        return fd;
    };
    calls.fdatasync = [](int fd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(fd % 3));  // flushes end out of order
        const int result = system_calls.fdatasync(fd);
        std::string name;
        {
            std::lock_guard<std::mutex> guard(lock);
            name = names.count(fd) != 0 ? names[fd] : "";
        }
        recorded("flush " + name);
        return result;
    };
    calls.close = [](int fd) {
        std::string name;
        {
            std::lock_guard<std::mutex> guard(lock);
            name = names.count(fd) != 0 ? names[fd] : "";
            names.erase(fd);
        }
        if (!name.empty())
            recorded("close " + name);
        return system_calls.close(fd);
    };
    calls.write = [](int fd, const void* buffer, size_t count) {
        if (fd == STDOUT_FILENO) {
            const std::string line(static_cast<const char*>(buffer), count);
            const auto open = line.find('('), end = line.find(')');
            if (open != std::string::npos && end != std::string::npos)
                recorded("report " + line.substr(open + 1, end - open - 1));
        }
        return system_calls.write(fd, buffer, count);
    };
    EXPECT_EQ(run_xlat((dir / "*").string()), 0);
    std::vector<std::string> reported;
    for (int i = 0; i < 40; ++i) {
        const std::string name = numbered(100 + i);
        const auto at = [&](const std::string& event) {
            return std::find(events.begin(), events.end(), event + " " + name) - events.begin();
        };
        EXPECT_LT(at("flush"), at("close")) << name;
        EXPECT_LT(at("close"), at("report")) << name;
        EXPECT_LT(at("report"), static_cast<std::ptrdiff_t>(events.size())) << name << " not reported";
    }
    for (const std::string& event : events)
        if (event.rfind("report ", 0) == 0)
            reported.push_back(event.substr(7));
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end())) << "reports out of run order";
    const auto expected = translate_run(key, originals);
    for (int i = 0; i < 40; ++i)
        EXPECT_TRUE(read_file(dir / (numbered(100 + i))) == expected[static_cast<std::size_t>(i)]);
}

// xlat '*.txt' - < key.txt, run in the key's own folder: the file the key
// is read from is no match, or the key would be translated with the rest.
TEST(key_file, the_file_standard_input_gives_the_key_from_is_passed_over)
{
    workspace dir;
    const bytes diary = noise_bytes(700, 5);
    write_file(dir / "diary.txt", diary);
    write_file(dir / "key.txt", bytes(key.begin(), key.end()));
    const bytes key_file = read_file(dir / "key.txt");
    // Through the emulator where a cross build's tests run under one.
    const char* runner = std::getenv("XLAT_RUNNER");
    const std::string command = "cd '" + dir.root().string() + "' && " + (runner != nullptr ? runner : "") + " '"
                              + xlat_binary().string() + "' '*.txt' - < key.txt > out 2> err";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(slurp(dir / "out"), completed("diary.txt"));
    EXPECT_TRUE(read_file(dir / "key.txt") == key_file) << "the key's own file was translated";
    EXPECT_TRUE(read_file(dir / "diary.txt") == translate_run(key, {diary})[0]);
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(read_file(dir / "diary.txt") == diary) << "the second run did not restore it";
}

// Files in flight: another program changes one after its last write, while
// its flush is still going. At landing the run sees it.
class in_flight_change : public in_process {};

TEST_F(in_flight_change, a_small_file_renamed_over_while_in_flight_is_put_back)
{
    const bytes small = noise_bytes(3000, 6), replacement = noise_bytes(500, 7);
    write_file(dir / "a", small);
    write_file(dir / "new", replacement);
    fs::create_hard_link(dir / "a", dir / "kept");
    calls.fdatasync = [](int fd) {
        static bool done = false;
        if (!done) {
            done = true;
            fs::rename(current->dir / "new", current->dir / "a");
        }
        return system_calls.fdatasync(fd);
    };
    EXPECT_EQ(run_xlat((dir / "a").string()), 1);
    EXPECT_TRUE(read_file(dir / "kept") == small) << "the translated file was not put back";
    EXPECT_TRUE(read_file(dir / "a") == replacement) << "the file renamed in was touched";
}

// Another program writes a file while it is in flight, after the run's
// last write: grown, or written over at its size (told by the system's
// stamp of its last write, past the file system's clock step). Not
// reported; the change is that program's.
struct in_flight_write {
    const char* label;
    int delay_ms;
    off_t offset;
    std::size_t count;
};

class written_in_flight : public in_process, public ::testing::WithParamInterface<in_flight_write> {
public:
    static inline in_flight_write change{};
    static inline int flushes = 0;
};

TEST_P(written_in_flight, the_file_is_not_reported)
{
    write_file(dir / "a", noise_bytes(3000, 8));
    change = GetParam();
    flushes = 0;
    calls.fdatasync = [](int fd) {
        if (flushes++ == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(change.delay_ms));
            const bytes other(change.count, 0x4E);
            EXPECT_EQ(pwrite(fd, other.data(), other.size(), change.offset), static_cast<ssize_t>(change.count));
        }
        return system_calls.fdatasync(fd);
    };
    testing::internal::CaptureStdout();
    const int status = run_xlat((dir / "a").string());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "Unable to read file.\n");
}

INSTANTIATE_TEST_SUITE_P(by_another_program, written_in_flight,
                         ::testing::Values(in_flight_write{"grown", 0, 3000, 18},
                                           in_flight_write{"written_over", 30, 0, 8}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace xlat::test
