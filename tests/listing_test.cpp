// Which names the listing takes, and that it fails rather than pass over a
// match it cannot tell: a restoring run that misses one name garbles the
// file after it. In-process through the POSIX layer's table of calls; through
// the built xlat on a small FUSE file system and on an overlay; and the fault
// signals, held only when another process sends them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/match_list.h"
#include "driver/platform.h"
#include "driver/run.h"
#include "support/fake_calls.h"
#include "support/keystream.h"
#include "support/odd_fs_mount.h"
#include "support/process.h"
#include "support/workspace.h"

namespace fs = std::filesystem;

namespace xlat::test {
namespace {

const std::string key = "Listed7";

std::string completed(const std::string& name) { return "Translation completed (" + name + ").\n"; }

class listing : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_fake_calls(dir.root());
        for (const char* name : {"a", "b", "c"}) {
            original[name] = noise_bytes(20000 + static_cast<std::size_t>(name[0]), static_cast<std::uint32_t>(name[0]));
            write_file(dir / name, original[name]);
        }
    }

    void TearDown() override { remove_fake_calls(); }

    int run_xlat(std::string spec)
    {
        console.clear();
        std::string name = "xlat";
        std::string key_arg = key;
        char* argv[] = {name.data(), spec.data(), key_arg.data(), nullptr};
        return run(3, argv);
    }

    // The named files hold one run's translation, in that order; the others
    // are as they were.
    void expect_translated(const std::vector<std::string>& order)
    {
        std::vector<bytes> inputs;
        for (const auto& name : order)
            inputs.push_back(original[name]);
        const auto expected = translate_run(key, inputs);
        for (const auto& [name, content] : original) {
            const auto at = std::find(order.begin(), order.end(), name);
            const bytes& want = at == order.end() ? content : expected[static_cast<std::size_t>(at - order.begin())];
            EXPECT_TRUE(read_file(dir / name) == want) << name << (at == order.end() ? " touched" : " not translated");
        }
    }

    workspace dir;
    std::map<std::string, bytes> original;
};

struct failing_look {
    const char* label;
    int error;
    bool no_statx;
};

class a_failing_look : public listing, public ::testing::WithParamInterface<failing_look> {};

void PrintTo(const failing_look& c, std::ostream* os) { *os << c.label; }

// On ext4 a damaged inode checksum gives EBADMSG, a FUSE file system EIO for
// whatever it likes; a folder without search permission gives EACCES.
TEST_P(a_failing_look, fails_the_listing_with_nothing_touched)
{
    plan.failing_look = "b";
    plan.look_error = GetParam().error;
    plan.no_statx = GetParam().no_statx;
    EXPECT_EQ(run_xlat((dir / "*").string()), 1);
    EXPECT_EQ(console, "File not found.\n");
    expect_translated({});
}

INSTANTIATE_TEST_SUITE_P(of_a_match, a_failing_look, ::testing::Values(
    failing_look{"input_output_error", EIO, false},
    failing_look{"damaged_inode_checksum", EBADMSG, false},
    failing_look{"no_search_permission", EACCES, false},
    failing_look{"out_of_kernel_memory", ENOMEM, false},
    failing_look{"too_large_for_the_call", EOVERFLOW, false},
    failing_look{"input_output_error_without_statx", EIO, true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(listing, a_name_gone_since_the_folder_was_read_is_no_match)
{
    for (const bool no_statx : {false, true}) {
        SCOPED_TRACE(no_statx ? "without statx" : "with statx");
        plan.failing_look = "b";
        plan.look_error = ENOENT;
        plan.no_statx = no_statx;
        EXPECT_EQ(run_xlat((dir / "*").string()), 0);
        EXPECT_EQ(console, completed("a") + completed("c"));
        expect_translated({"a", "c"});
        EXPECT_EQ(run_xlat((dir / "*").string()), 0);
        expect_translated({});
    }
}

// Names that are no match (hidden, or not matching the pattern) are not
// looked at, so a look that would fail decides nothing.
TEST_F(listing, a_name_that_is_no_match_is_not_looked_at)
{
    write_file(dir / ".b", {1, 2, 3});
    plan.failing_look = ".b";
    plan.look_error = EIO;
    EXPECT_EQ(run_xlat((dir / "*").string()), 0);
    EXPECT_EQ(console, completed("a") + completed("b") + completed("c"));
    EXPECT_EQ(run_xlat((dir / "*").string()), 0);
    plan.failing_look = "b";
    EXPECT_EQ(run_xlat((dir / "a").string()), 0);
    EXPECT_EQ(console, completed("a"));
    EXPECT_EQ(run_xlat((dir / "a").string()), 0);
    expect_translated({});
}

// As some FUSE file systems report every file: one number, one link each.
TEST_F(listing, files_under_one_number_with_one_link_each_are_each_translated)
{
    for (const bool no_statx : {false, true}) {
        SCOPED_TRACE(no_statx ? "without statx" : "with statx");
        plan.one_number = true;
        plan.links = 1;
        plan.no_statx = no_statx;
        EXPECT_EQ(run_xlat((dir / "*").string()), 0);
        EXPECT_EQ(console, completed("a") + completed("b") + completed("c"));
        expect_translated({"a", "b", "c"});
        EXPECT_EQ(run_xlat((dir / "*").string()), 0);
        expect_translated({});
    }
}

TEST_F(listing, names_of_a_file_with_more_than_one_link_are_translated_once)
{
    plan.one_number = true;
    plan.links = 2;
    EXPECT_EQ(run_xlat((dir / "*").string()), 0);
    EXPECT_EQ(console, completed("a"));
    expect_translated({"a"});
}

// Only regular files match: a socket and a device among the names are
// passed over in silence, and the keystream goes on as if they were not there.
TEST_F(listing, a_socket_and_a_device_among_the_matches_are_passed_over)
{
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir / "b0").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // The null device's numbers; a container without CAP_MKNOD refuses it.
    const bool device = mknod((dir / "a0").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    EXPECT_EQ(run_xlat((dir / "*").string()), 0);
    EXPECT_EQ(console, completed("a") + completed("b") + completed("c"));
    expect_translated({"a", "b", "c"});
    EXPECT_EQ(run_xlat((dir / "b0").string()), 1);
    EXPECT_EQ(console, "File not found.\n");
    if (device) {
        EXPECT_EQ(run_xlat((dir / "a0").string()), 1);
        EXPECT_EQ(console, "File not found.\n");
    }
    close(listener);
    if (!device)
        GTEST_SKIP() << "no device could be made here: the socket alone was among the matches";
}

// A folder that cannot be read (mode 000) or searched (444): the listing
// fails, nothing is touched. Root may read any folder, so as root the run
// is made by an unprivileged user, in a child.
TEST_F(listing, an_unreadable_folder_fails_the_listing)
{
    fs::permissions(dir.root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const fs::perms mode : {fs::perms::none, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read}) {
        SCOPED_TRACE(static_cast<int>(mode));
        fs::create_directory(dir / "locked");
        write_file(dir / "locked" / "x", original["a"]);
        fs::permissions(dir / "locked", mode);
        // The folder itself can be reached: only its own mode refuses.
        const auto attempt = [this] {
            return access((dir / "locked").c_str(), F_OK) == 0 && run_xlat((dir / "locked" / "*").string()) == 1
                   && console == "File not found.\n";
        };
        if (geteuid() != 0) {
            EXPECT_TRUE(attempt()) << console;
        } else {
            const pid_t child = fork();
            if (child == 0)
                _exit(setgid(65534) == 0 && setuid(65534) == 0 && attempt() ? 0 : 1);
            int status = -1;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        fs::permissions(dir / "locked", fs::perms::owner_all);
        EXPECT_EQ(read_file(dir / "locked" / "x"), original["a"]);
        fs::remove_all(dir / "locked");
    }
}

// The rule itself, as both layers give it their listings: device, number,
// birth stamp (0: unknown) and link count (0 or 1: no other name, as some
// FUSE file systems give every file one number and 0 links).
TEST(match_list, two_names_are_one_file_only_when_the_system_says_the_file_has_more_links)
{
    struct listed {
        const char* name;
        std::uint64_t device, file, birth, links;
    };
    struct list_case {
        const char* label;
        std::vector<listed> names;
        std::vector<std::string> taken;
    };
    const std::vector<list_case> cases = {
        {"hard_links", {{"c", 1, 7, 0, 2}, {"a", 1, 7, 0, 2}, {"b", 1, 8, 0, 1}}, {"a", "b"}},
        {"no_links_each", {{"b", 1, 7, 0, 0}, {"a", 1, 7, 0, 0}}, {"a", "b"}},
        {"one_link_each", {{"b", 1, 7, 0, 1}, {"a", 1, 7, 0, 1}, {"c", 1, 7, 0, 1}}, {"a", "b", "c"}},
        {"linked_while_listed", {{"a", 1, 7, 0, 1}, {"b", 1, 7, 0, 2}}, {"a"}},
        {"linked_while_listed_later_name_first", {{"b", 1, 7, 0, 2}, {"a", 1, 7, 0, 1}}, {"a"}},
        {"no_links_beside_a_linked_one", {{"a", 1, 7, 0, 0}, {"b", 1, 7, 0, 2}}, {"a"}},
        {"births_agree", {{"a", 1, 7, 5, 2}, {"b", 1, 7, 5, 2}}, {"a"}},
        {"births_differ", {{"a", 1, 7, 5, 2}, {"b", 1, 7, 6, 2}, {"c", 1, 7, 5, 2}}, {"a", "b"}},
        {"a_birth_unknown", {{"a", 1, 7, 5, 2}, {"b", 1, 7, 0, 2}}, {"a"}},
        {"other_device", {{"a", 1, 7, 0, 2}, {"b", 2, 7, 0, 2}}, {"a", "b"}},
        {"identity_unknown", {{"a", 0, 0, 0, 2}, {"b", 0, 0, 0, 2}}, {"a", "b"}},
    };
    platform::match_list list;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        platform::search_record found;
        const auto result = list.first(
            [&] {
                for (const auto& n : c.names)
                    list.add(n.name, n.device, n.file, n.birth, n.links);
                return true;
            },
            found);
        std::vector<std::string> taken;
        for (auto more = result; more == platform::search_result::found; more = list.next(found))
            taken.push_back(found.name);
        EXPECT_EQ(taken, c.taken);
    }
}

// Two Linux names that Wine shows as one: the entry listed first is kept,
// the file Wine opens by that name, however many names the sort moves.
TEST(match_list, of_two_entries_under_one_name_the_first_listed_is_kept)
{
    platform::match_list list;
    platform::search_record found;
    auto more = list.first(
        [&] {
            for (std::uint64_t i = 0; i < 40; ++i)
                list.add(std::to_string(139 - i % 20), 1, 100 + i, 0, 1);
            return true;
        },
        found);
    for (int taken = 0; more == platform::search_result::found; more = list.next(found), ++taken) {
        SCOPED_TRACE(found.name);
        EXPECT_LT(found.identity[1], 120u);
        EXPECT_LT(taken, 20);
    }
}

// The fault signals, in a child that holds interrupts as a run does: sent
// by a process, itself included, they are held; a real fault, or the
// process's own abort, ends it as it always did.
enum class sender { kill, queue, thread_kill, itself };

// The child's status: 0 once it has found the signal held.
int status_after(int signal, sender from, void (*fault)() = nullptr)
{
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        platform::hold_interrupts();
        if (fault != nullptr)
            fault();
        const pid_t self = getpid();
        if (from == sender::itself) {
            kill(self, signal);
        } else {
            const pid_t other = fork();
            if (other == 0) {
                if (from == sender::kill)
                    kill(self, signal);
                else if (from == sender::queue)
                    sigqueue(self, signal, sigval{});
                else
                    syscall(SYS_tgkill, self, self, signal);
                _exit(0);
            }
            waitpid(other, nullptr, 0);
        }
        _exit(platform::interrupt_requested() ? 0 : 3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

TEST(fault_signals, sent_by_another_process_are_held)
{
    // qemu-user now and then takes a fault signal sent to it (SIGSEGV,
    // SIGBUS, SIGILL seen) for a fault of its own, and ends: the native
    // builds test this.
    if (runs_through_runner())
        GTEST_SKIP() << "an emulator takes fault signals sent to it for its own";
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) {
        for (const sender from : {sender::kill, sender::queue, sender::thread_kill, sender::itself}) {
            SCOPED_TRACE(std::string(strsignal(signal)) + " by " + std::to_string(static_cast<int>(from)));
            const int status = status_after(signal, from);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        }
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// Ended by the signal, by the action it had before the run: a sanitizer's
// handler, where it had one, reports and then exits or aborts instead.
bool ended_by(int status, int signal)
{
    if (WIFSIGNALED(status) && WTERMSIG(status) == signal)
        return true;
    return sanitized
        && ((WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3)
            || (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT));
}

TEST(fault_signals, of_the_process_itself_keep_their_action)
{
    const int aborted = status_after(SIGABRT, sender::kill, [] { std::abort(); });
    EXPECT_TRUE(ended_by(aborted, SIGABRT)) << "status " << aborted;
    const int segfault = status_after(SIGINT, sender::kill, [] {
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile char*>(page) = 1;
    });
    EXPECT_TRUE(ended_by(segfault, SIGSEGV)) << "status " << segfault;
    const int divided = status_after(SIGINT, sender::kill, [] {
        volatile int one = 1, zero = 0;
        std::_Exit(one / zero);
    });
#if defined(__x86_64__) || defined(__i386__)
    EXPECT_TRUE(ended_by(divided, SIGFPE)) << "status " << divided;
#else
    (void)divided;  // elsewhere a division by zero need not fault
#endif
}

// Through the built xlat: the file in hand is finished and reported.
TEST(fault_signals, sent_while_a_file_is_translated_finish_the_file_then_stop_the_run)
{
    if (runs_through_runner())
        GTEST_SKIP() << "an emulator takes fault signals sent to it for its own";
    workspace dir;
    const bytes big = pattern_bytes(32u << 20);
    write_file(dir / "a", big);
    write_file(dir / "b", pattern_bytes(100));
    run_options in_folder;
    in_folder.cwd = dir.root();
    const std::string expected = completed("a") + "Translation interrupted.\n";
    const auto undo = [&](const outcome& missed) {
        for (const char* name : {"b", "a"})
            if (missed.out.find(completed(name)) != std::string::npos)
                run_xlat({name, key}, in_folder);
    };
    for (int signal : {SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(strsignal(signal));
        const outcome result = interrupt_while_open({"*", key}, in_folder, fs::canonical(dir / "a"), signal, expected, undo);
        EXPECT_EQ(result.out, expected);
        EXPECT_EQ(result.signal, signal) << "ended by the signal, status " << result.status;
        EXPECT_EQ(read_file(dir / "b"), pattern_bytes(100));
        EXPECT_EQ(run_xlat({"a", key}, in_folder).status, 0);
        EXPECT_EQ(read_file(dir / "a"), big);
    }
}

// tests/support/odd_fs.py, mounted in a fresh folder for each test.
class odd_file_system : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!odd.skip_reason().empty())
            GTEST_SKIP() << odd.skip_reason();
    }

    static bytes original(const std::string& folder, const std::string& name)
    {
        return odd_fs_mount::original(folder, name);
    }

    void expect_translated(const std::string& folder, const std::vector<std::string>& names,
                           const std::vector<std::string>& order)
    {
        std::vector<bytes> inputs;
        for (const auto& name : order)
            inputs.push_back(original(folder, name));
        const auto expected = translate_run(key, inputs);
        for (const auto& name : names) {
            const auto at = std::find(order.begin(), order.end(), name);
            const bytes want = at == order.end() ? original(folder, name) : expected[static_cast<std::size_t>(at - order.begin())];
            EXPECT_TRUE(read_file(mount / folder / name) == want)
                << name.substr(0, 20) << (at == order.end() ? " touched" : " not translated");
        }
    }

    outcome xlat(const std::string& spec) { return run_xlat({(mount / spec).string(), key}); }

    workspace dir;
    fs::path mount = dir / "mnt";
    odd_fs_mount odd{mount};
};

TEST_F(odd_file_system, a_match_whose_look_fails_fails_the_listing_with_nothing_touched)
{
    const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt"};
    const outcome first = xlat("eio/*.txt");
    EXPECT_EQ(first.out, "File not found.\n");
    EXPECT_EQ(first.status, 1);
    // Once the file system answers for b.txt, it and the others are as they
    // were, and the restoring run takes all three.
    close(open((mount / "eio" / ".heal").c_str(), O_WRONLY | O_CREAT, 0644));
    expect_translated("eio", names, {});
    EXPECT_EQ(xlat("eio/*.txt").out, completed("a.txt") + completed("b.txt") + completed("c.txt"));
    expect_translated("eio", names, names);
    EXPECT_EQ(xlat("eio/*.txt").status, 0);
    expect_translated("eio", names, {});
}

TEST_F(odd_file_system, a_match_longer_than_the_name_limit_fails_the_listing)
{
    const std::string long_name = std::string(300, 'n') + ".txt";
    const std::vector<std::string> names = {"a.txt", "c.txt", long_name};
    for (const char* spec : {"long/*.txt", "long/*", "long/n*"}) {
        SCOPED_TRACE(spec);
        const outcome result = xlat(spec);
        EXPECT_EQ(result.out, "File not found.\n");
        EXPECT_EQ(result.status, 1);
        expect_translated("long", names, {});
    }
    // A long name that is no match decides nothing.
    EXPECT_EQ(xlat("long/?.txt").out, completed("a.txt") + completed("c.txt"));
    expect_translated("long", names, {"a.txt", "c.txt"});
}

TEST_F(odd_file_system, files_under_one_number_with_one_link_each_are_each_translated)
{
    const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt"};
    const outcome result = xlat("ino/*");
    EXPECT_EQ(result.out, completed("a.txt") + completed("b.txt") + completed("c.txt"));
    EXPECT_EQ(result.status, 0);
    expect_translated("ino", names, names);
    EXPECT_EQ(xlat("ino/*").status, 0);
    expect_translated("ino", names, {});
}

TEST_F(odd_file_system, files_under_one_number_with_no_links_are_each_translated)
{
    const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt"};
    const outcome result = xlat("ino0/*");
    EXPECT_EQ(result.out, completed("a.txt") + completed("b.txt") + completed("c.txt"));
    EXPECT_EQ(result.status, 0);
    expect_translated("ino0", names, names);
}

// The call stored part of its bytes before it failed: the whole range it
// was given is put back, not only what it said it wrote.
TEST_F(odd_file_system, a_write_that_stores_part_and_fails_is_put_back_whole)
{
    const outcome result = xlat("torn/*");
    EXPECT_EQ(result.out, "Unable to write file.\n");
    EXPECT_EQ(result.status, 1);
    expect_translated("torn", {"a.txt"}, {});
}

// An overlay over a lower folder, mounted for one test and unmounted
// whatever the test does; empty when it cannot be had.
struct overlay_mount {
    explicit overlay_mount(const fs::path& root) : merged(root / "merged")
    {
        for (const char* folder : {"lower", "upper", "work", "merged"})
            fs::create_directory(root / folder);
        const std::string options = "lowerdir=" + (root / "lower").string() + ",upperdir=" + (root / "upper").string()
                                  + ",workdir=" + (root / "work").string();
        lower = root / "lower";
        upper = root / "upper";
        mounted = running_as_root() && mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) == 0;
    }
    ~overlay_mount()
    {
        if (mounted)
            umount2(merged.c_str(), MNT_DETACH);
    }
    fs::path merged, lower, upper;
    bool mounted = false;
};

// Opened for writing, a name of a lower file with two links is copied up as
// a file of its own, under a new number: translated under one name, the file
// would be two files to the restoring run. Refused before any copy is made,
// the run gives the same answer every time.
TEST(overlay, a_lower_file_with_two_names_fails_the_listing_every_run)
{
    if (!running_as_root())
        GTEST_SKIP() << "mounting an overlay needs root";
    struct overlay_case {
        const char* label;
        bool linked;
    };
    for (const overlay_case& c : {overlay_case{"one_name_each", false}, overlay_case{"two_names_of_one_file", true}}) {
        SCOPED_TRACE(c.label);
        workspace dir;
        fs::create_directory(dir / "lower");
        write_file(dir / "lower" / "a.txt", pattern_bytes(5000));
        write_file(dir / "lower" / "b.txt", noise_bytes(3000, 1));
        if (c.linked)
            fs::create_hard_link(dir / "lower" / "a.txt", dir / "lower" / "c.txt");
        overlay_mount overlay(dir.root());
        if (!overlay.mounted)
            GTEST_SKIP() << "no overlay could be mounted here";
        run_options in_merged;
        in_merged.cwd = overlay.merged;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const outcome result = run_xlat({"*.txt", key}, in_merged);
            if (c.linked) {
                EXPECT_EQ(result.out, "File not found.\n");
                EXPECT_EQ(result.status, 1);
                EXPECT_TRUE(fs::is_empty(overlay.upper)) << "a file was copied up";
            } else {
                EXPECT_EQ(result.out, completed("a.txt") + completed("b.txt"));
                EXPECT_EQ(result.status, 0);
            }
        }
        EXPECT_EQ(read_file(overlay.merged / "a.txt"), pattern_bytes(5000));
        EXPECT_EQ(read_file(overlay.merged / "b.txt"), noise_bytes(3000, 1));
    }
}

}  // namespace
}  // namespace xlat::test
