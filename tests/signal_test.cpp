// Fault signals that a process forges with rt_sigqueueinfo: any code of 0 or
// less, under any sender pid, is a request to stop like any other, held
// until the file in hand is finished.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/platform.h"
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

std::string head_of(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::string head(64, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head;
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
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(read_file(dir / "a"), translate_run(key, {big})[0]) << "a is translated whole";
        EXPECT_EQ(read_file(dir / "b"), small);
    }
}

}  // namespace
}  // namespace xlat::test
