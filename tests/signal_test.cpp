// Fault signals that a process forges with rt_sigqueueinfo: any code of 0 or
// less, under any sender pid, is a request to stop like any other, held
// until the file in hand is finished.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/platform.h"
#include "driver/run.h"
#include "support/keystream.h"
#include "support/process.h"
#include "support/workspace.h"

namespace fs = std::filesystem;

namespace xlat::test {
namespace {

const std::string key = "Forged7";

constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};

// The codes a sender may write itself (the kernel refuses a code above 0,
// and SI_TKILL, from another process), and the pid it claims.
struct forged_code {
    const char* label;
    int code;
    bool own_pid;  // the sender claims to be the receiver itself
};

const std::vector<forged_code> codes = {
    {"queue_as_itself", SI_QUEUE, true}, {"queue", SI_QUEUE, false},      {"timer", SI_TIMER, false},
    {"mesgq", SI_MESGQ, false},          {"asyncio", SI_ASYNCIO, false},  {"sigio", SI_SIGIO, false},
    {"dethread", SI_DETHREAD, true},     {"asyncnl", SI_ASYNCNL, false},  {"low", -1000, true},
};

// rt_sigqueueinfo, which sends whatever siginfo the caller fills in.
int forge(pid_t to, int signal, const forged_code& forged)
{
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    info.si_signo = signal;
    info.si_code = forged.code;
    info.si_pid = forged.own_pid ? to : getpid() + 1;
    info.si_uid = getuid();
    return static_cast<int>(syscall(SYS_rt_sigqueueinfo, to, signal, &info));
}

// A child that holds interrupts as a run does gets the forged signal from
// another process: 0 once it found it held.
int status_after_forged(int signal, const forged_code& forged)
{
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        platform::hold_interrupts();
        const pid_t self = getpid();
        const pid_t sender = fork();
        if (sender == 0)
            _exit(forge(self, signal, forged) == 0 ? 0 : 1);
        int sent = 0;
        waitpid(sender, &sent, 0);
        if (!WIFEXITED(sent) || WEXITSTATUS(sent) != 0)
            _exit(4);
        _exit(platform::interrupt_requested() ? 0 : 3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

TEST(forged_fault_signals, of_every_code_from_another_process_are_held)
{
    if (runs_through_runner())
        GTEST_SKIP() << "an emulator takes fault signals sent to it for its own";
    for (int signal : fault_signals)
        for (const auto& forged : codes) {
            SCOPED_TRACE(std::string(strsignal(signal)) + " as " + forged.label);
            const int status = status_after_forged(signal, forged);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        }
}

// Through the built xlat, each code once, the signals in turn: sent once
// the first file has begun to change, the file is finished and reported,
// and the run stops before the next.
TEST(forged_fault_signals, sent_mid_file_finish_the_file_then_stop_the_run)
{
    if (runs_through_runner())
        GTEST_SKIP() << "an emulator takes fault signals sent to it for its own";
    const bytes big = pattern_bytes(32u << 20);
    const bytes small = pattern_bytes(100);
    const std::string expected = "Translation completed (a).\nTranslation interrupted.\n";
    std::size_t turn = 0;
    for (const auto& forged : codes) {
        const int signal = fault_signals[turn++ % std::size(fault_signals)];
        SCOPED_TRACE(std::string(strsignal(signal)) + " as " + forged.label);
        workspace dir;
        outcome result;
        bool sent = false;
        // A busy machine can miss the window while a is rewritten: the
        // attempt is undone and tried again.
        for (int attempt = 0; attempt < 5; ++attempt) {
            write_file(dir / "a", big);
            write_file(dir / "b", small);
            run_options options;
            options.cwd = dir.root();
            sent = false;
            options.while_running = [&](int pid) {
                const std::string before = head_of(dir / "a");
                const auto started = std::chrono::steady_clock::now();
                while (head_of(dir / "a") == before) {
                    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(20))
                        return;
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
                sent = forge(pid, signal, forged) == 0;
            };
            result = run_xlat({"*", key}, options);
            if (sent && result.out == expected)
                break;
        }
        EXPECT_TRUE(sent);
        EXPECT_EQ(result.out, expected);
        EXPECT_EQ(result.signal, signal) << "ended by the signal, status " << result.status;
        EXPECT_EQ(read_file(dir / "a"), translate_run(key, {big})[0]) << "a is translated whole";
        EXPECT_EQ(read_file(dir / "b"), small);
    }
}

// Ctrl-C in a shell loop: the run finishes its file, says so, and ends by
// the signal, so that the shell (which goes on after a command that exits
// with a status) stops the loop.
TEST(interrupted_runs, end_by_the_signal_so_that_a_shell_loop_stops)
{
    if (runs_through_runner())
        GTEST_SKIP() << "the runner stands between the terminal and xlat";
    if (access("/bin/bash", X_OK) != 0)
        GTEST_SKIP() << "needs bash, whose loop goes on after a status";
    const bytes big = pattern_bytes(32u << 20);
    const bytes small = pattern_bytes(100);
    workspace dir;
    for (const char* folder : {"d1", "d2", "d3"})
        fs::create_directory(dir / folder);
    int wstatus = 0;
    std::string shown;
    bool sent = false;
    for (int attempt = 0; attempt < 5; ++attempt) {
        write_file(dir / "d1" / "a", big);
        write_file(dir / "d2" / "a", small);
        write_file(dir / "d3" / "a", small);
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        const std::string binary = xlat_binary().string();
        std::fflush(nullptr);
        const pid_t shell = fork();
        if (shell == 0) {
            if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0 || dup2(slave, 0) < 0 || dup2(slave, 1) < 0
                || dup2(slave, 2) < 0 || chdir(dir.root().c_str()) != 0)
                _exit(120);
            execl("/bin/bash", "bash", "-c", "for d in d1 d2 d3; do \"$0\" \"$d/*\" Forged7; done", binary.c_str(),
                  nullptr);
            _exit(127);
        }
        close(slave);
        const std::string before = head_of(dir / "d1" / "a");
        const auto started = std::chrono::steady_clock::now();
        while (head_of(dir / "d1" / "a") == before
               && std::chrono::steady_clock::now() - started < std::chrono::seconds(20))
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        sent = write(master, "\x03", 1) == 1;  // Ctrl-C: SIGINT to the shell and xlat
        shown.clear();
        for (;;) {
            pollfd ready = {master, POLLIN, 0};
            char chunk[256];
            if (poll(&ready, 1, 50) == 1) {
                const ssize_t got = read(master, chunk, sizeof chunk);
                if (got > 0)
                    shown.append(chunk, static_cast<std::size_t>(got));
            }
            if (waitpid(shell, &wstatus, WNOHANG) == shell)
                break;
        }
        close(master);
        if (sent && shown.find("Translation completed (d1/a).") != std::string::npos)
            break;
    }
    EXPECT_TRUE(sent);
    EXPECT_NE(shown.find("Translation interrupted."), std::string::npos) << shown;
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGINT) << "the shell ends by SIGINT: " << wstatus;
    EXPECT_EQ(read_file(dir / "d1" / "a"), translate_run("Forged7", {big})[0]);
    EXPECT_EQ(read_file(dir / "d2" / "a"), small) << "the loop went on: " << shown;
    EXPECT_EQ(read_file(dir / "d3" / "a"), small);
}

// A run in process puts back, once it returns, every action and the mask
// as they were before it: the one after it (a test, a program that calls
// the run) gets its signals as before.
TEST(interrupts, after_a_run_every_action_and_the_mask_are_as_they_were)
{
    struct set_action {
        int signal;
        void (*handler)(int);  // null: with_info's
        bool with_info;
    };
    static void (*const first)(int) = [](int) {};
    static void (*const with_info)(int, siginfo_t*, void*) = [](int, siginfo_t*, void*) {};
    const std::vector<set_action> actions = {
        {SIGINT, first, false},    {SIGTERM, nullptr, true}, {SIGHUP, SIG_IGN, false}, {SIGUSR1, SIG_DFL, false},
        {SIGPIPE, SIG_DFL, false}, {SIGXFSZ, first, false},  {SIGSEGV, nullptr, true}, {SIGRTMIN, first, false},
    };
    std::vector<struct sigaction> saved(actions.size());
    for (std::size_t i = 0; i < actions.size(); ++i) {
        struct sigaction action {};
        if (actions[i].with_info) {
            action.sa_sigaction = with_info;
            action.sa_flags = SA_SIGINFO;
        } else {
            action.sa_handler = actions[i].handler;
        }
        ASSERT_EQ(sigaction(actions[i].signal, &action, &saved[i]), 0);
    }
    sigset_t mask_before, mask_after, usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    sigprocmask(SIG_BLOCK, &usr2, &mask_before);
    sigprocmask(SIG_SETMASK, nullptr, &mask_before);

    workspace dir;
    write_file(dir / "a", pattern_bytes(100));
    std::string name = "xlat", spec = (dir / "a").string(), key_arg = key;
    char* argv[] = {name.data(), spec.data(), key_arg.data(), nullptr};
    EXPECT_EQ(run(3, argv), 0);

    for (std::size_t i = 0; i < actions.size(); ++i) {
        SCOPED_TRACE(strsignal(actions[i].signal));
        struct sigaction now {};
        ASSERT_EQ(sigaction(actions[i].signal, &saved[i], &now), 0);
        EXPECT_EQ((now.sa_flags & SA_SIGINFO) != 0, actions[i].with_info);
        if (actions[i].with_info)
            EXPECT_TRUE(now.sa_sigaction == with_info);
        else
            EXPECT_TRUE(now.sa_handler == actions[i].handler);
    }
    sigprocmask(SIG_SETMASK, nullptr, &mask_after);
    for (int signal = 1; signal < NSIG; ++signal)
        EXPECT_EQ(sigismember(&mask_after, signal), sigismember(&mask_before, signal)) << strsignal(signal);
    sigprocmask(SIG_UNBLOCK, &usr2, nullptr);
}

}  // namespace
}  // namespace xlat::test
