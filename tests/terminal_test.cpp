// The key's prompt on a pseudo-terminal, under a small job-control shell of
// the test's own: a stop and continue at the prompt, the half-typed key on
// the way out, and the process's memory closed to the user's other programs.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "support/keystream.h"
#include "support/process.h"
#include "support/terminal.h"
#include "support/workspace.h"

namespace fs = std::filesystem;

namespace xlat::test {
namespace {

const std::string key = "Typed77";

// Reads one byte of fd within a few seconds: -1 when none came.
int read_within(int fd, int ms)
{
    pollfd ready = {fd, POLLIN, 0};
    char byte;
    if (poll(&ready, 1, ms) != 1 || read(fd, &byte, 1) != 1)
        return -1;
    return static_cast<unsigned char>(byte);
}

// The shell (a session leader that owns the terminal) starts xlat as a job
// of its own in the foreground. When the job stops, the shell takes the
// terminal back and turns echo on again, as shells do, and says 'S'; told
// 'C', it gives the job the terminal and continues it.
class job_shell {
public:
    job_shell(const fs::path& cwd, const std::vector<std::string>& args, bool unprivileged = false)
    {
        int report[2], command[2];
        if (pipe2(report, O_CLOEXEC) != 0 || pipe2(command, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        fs::path binary = xlat_binary();
        if (unprivileged) {
            fs::permissions(bin_.root(), fs::perms::all);
            fs::copy_file(binary, bin_ / "xlat");
            fs::permissions(bin_ / "xlat", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                               | fs::perms::others_read | fs::perms::others_exec);
            binary = bin_ / "xlat";
        }
        std::vector<std::string> words = {binary.string()};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        const std::string out = (capture_ / "out").string();
        const std::string err = (capture_ / "err").string();
        std::fflush(nullptr);
        shell_ = fork();
        if (shell_ < 0)
            throw std::runtime_error("fork failed");
        if (shell_ == 0) {
            close(report[0]);
            close(command[1]);
            run_shell(cwd, argv, out, err, unprivileged, report[1], command[0]);
        }
        close(report[1]);
        close(command[0]);
        report_ = report[0];
        command_ = command[1];
        // The job's pid, four bytes.
        char pid[sizeof(pid_t)];
        for (std::size_t i = 0; i < sizeof pid; ++i) {
            const int byte = read_within(report_, 10000);
            if (byte < 0)
                throw std::runtime_error("the shell did not start the job");
            pid[i] = static_cast<char>(byte);
        }
        std::memcpy(&job_, pid, sizeof job_);
    }
    ~job_shell()
    {
        if (status_ == -2) {
            kill(job_, SIGKILL);
            kill(shell_, SIGKILL);
            finish();
        }
        close(report_);
        close(command_);
    }
    job_shell(const job_shell&) = delete;
    job_shell& operator=(const job_shell&) = delete;

    pid_t job() const { return job_; }
    int slave() const { return terminal_.slave(); }
    // Until text is among what the terminal showed, count times over.
    bool wait_for(const std::string& text, int count = 1, int seconds = 10)
    {
        return terminal_.wait_for(text, count, seconds);
    }
    void type(const std::string& text) { terminal_.type(text); }
    bool echo_on() const { return terminal_.echo_on(); }
    // The job stopped and the shell has the terminal again.
    bool stopped()
    {
        for (int waited = 0; waited < 100; ++waited) {
            terminal_.drain(0);
            if (const int byte = read_within(report_, 100); byte >= 0)
                return byte == 'S';
        }
        return false;
    }
    void continue_job() { ASSERT_EQ(write(command_, "C", 1), 1); }
    // The job's exit status, or 128 and the signal that ended it; the
    // terminal read to the end.
    int finish()
    {
        if (status_ != -2)
            return status_;
        const int wstatus = terminal_.wait_reading(shell_);
        status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 255;
        return status_;
    }
    const std::string& shown() const { return terminal_.shown(); }
    std::string out() const
    {
        const bytes content = read_file(capture_ / "out");
        return std::string(content.begin(), content.end());
    }

private:
    [[noreturn]] void run_shell(const fs::path& cwd, std::vector<char*>& argv, const std::string& out,
                                const std::string& err, bool unprivileged, int report, int command)
    {
        const int slave = terminal_.slave();
        if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0)
            _exit(120);
        // Taking the terminal back from a stopped job, in the background.
        signal(SIGTTOU, SIG_IGN);
        termios shell_mode{};
        tcgetattr(slave, &shell_mode);
        const pid_t job = fork();
        if (job == 0) {
            signal(SIGTTOU, SIG_DFL);
            const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            sigset_t block;
            sigemptyset(&block);
            sigaddset(&block, SIGTTOU);
            sigprocmask(SIG_BLOCK, &block, nullptr);
            if (setpgid(0, 0) != 0 || tcsetpgrp(slave, getpgrp()) != 0)
                _exit(121);
            sigprocmask(SIG_UNBLOCK, &block, nullptr);
            if (out_fd < 0 || err_fd < 0 || dup2(slave, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0
                || chdir(cwd.c_str()) != 0)
                _exit(122);
            if (unprivileged && geteuid() == 0
                && (setgroups(0, nullptr) != 0 || setgid(unprivileged_id) != 0 || setuid(unprivileged_id) != 0))
                _exit(123);
            execv(argv[0], argv.data());
            _exit(127);
        }
        setpgid(job, job);
        if (write(report, &job, sizeof job) != static_cast<ssize_t>(sizeof job))
            _exit(124);
        for (;;) {
            int wstatus = 0;
            if (waitpid(job, &wstatus, WUNTRACED) != job)
                _exit(125);
            if (WIFEXITED(wstatus))
                _exit(WEXITSTATUS(wstatus));
            if (WIFSIGNALED(wstatus))
                _exit(128 + WTERMSIG(wstatus));
            tcsetpgrp(slave, getpgrp());
            tcsetattr(slave, TCSADRAIN, &shell_mode);
            char byte = 'S';
            if (write(report, &byte, 1) != 1 || read(command, &byte, 1) != 1)
                _exit(126);
            tcsetpgrp(slave, job);
            kill(-job, SIGCONT);
        }
    }

    workspace capture_;
    workspace bin_;
    pseudo_terminal terminal_;
    int report_ = -1;
    int command_ = -1;
    pid_t shell_ = -1;
    pid_t job_ = -1;
    int status_ = -2;  // -2: still running
};

class prompt : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (runs_through_runner())
            GTEST_SKIP() << "the runner stands between the terminal and xlat";
        write_file(dir / "a.txt", original);
    }

    workspace dir;
    const bytes original = pattern_bytes(1000);
};

// Ctrl-Z at the prompt, then fg: the shell turned echo on meanwhile, and
// xlat turns it off again, asks again, and takes the key.
TEST_F(prompt, stopped_and_continued_hides_the_key_again_and_takes_it)
{
    job_shell run(dir.root(), {"a.txt", "-"});
    ASSERT_TRUE(run.wait_for("Key: ")) << run.shown();
    EXPECT_FALSE(run.echo_on());
    run.type("Zq9");
    run.type("\x1a");  // Ctrl-Z
    ASSERT_TRUE(run.stopped()) << run.shown();
    EXPECT_TRUE(run.echo_on()) << "the shell's own mode";
    run.continue_job();
    EXPECT_TRUE(run.wait_for("Key: ", 2, 5)) << "asked again: " << run.shown();
    EXPECT_FALSE(run.echo_on());
    run.type(key + "\n");
    ASSERT_TRUE(run.wait_for("Again: ")) << run.shown();
    run.type(key + "\n");
    EXPECT_EQ(run.finish(), 0);
    EXPECT_TRUE(run.echo_on());
    EXPECT_EQ(run.shown().find(key), std::string::npos) << run.shown();
    EXPECT_EQ(run.out(), "Translation completed (a.txt).\n");
    EXPECT_EQ(read_file(dir / "a.txt"), translate_run(key, {original})[0]);
}

// A half-typed key when a signal ends the run: what the shell reads next
// holds none of it.
TEST_F(prompt, a_half_typed_key_is_thrown_away_when_a_signal_ends_the_run)
{
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        job_shell run(dir.root(), {"a.txt", "-"});
        ASSERT_TRUE(run.wait_for("Key: ")) << run.shown();
        run.type("Zq9!Kp");
        // The line discipline takes typed bytes in on a work queue of its
        // own: they are in before the signal comes.
        usleep(200000);
        kill(run.job(), signal);
        EXPECT_EQ(run.finish(), 128 + signal) << "ended by the signal";
        EXPECT_TRUE(run.echo_on());
        EXPECT_EQ(run.out(), "Translation interrupted.\n");
        // The shell's next line.
        run.type("\n");
        std::string next;
        for (int byte; (byte = read_within(run.slave(), 2000)) >= 0;) {
            next += static_cast<char>(byte);
            if (byte == '\n')
                break;
        }
        EXPECT_EQ(next, "\n");
        EXPECT_EQ(read_file(dir / "a.txt"), original);
    }
}

// Marked non-dumpable from the start: the files of /proc/PID belong to root,
// and a process of the same ordinary user cannot open the memory (nor is a
// core dump written). As root, xlat runs as an ordinary user.
TEST_F(prompt, the_key_s_process_is_closed_to_the_user_s_other_programs)
{
    const bool root = running_as_root();
    if (root) {
        fs::permissions(dir.root(), fs::perms::all);
        fs::permissions(dir / "a.txt", fs::perms::all);
    }
    job_shell run(dir.root(), {"a.txt", "-"}, root);
    ASSERT_TRUE(run.wait_for("Key: ")) << run.shown();
    const std::string proc = "/proc/" + std::to_string(run.job());
    struct stat status_file {};
    ASSERT_EQ(stat((proc + "/status").c_str(), &status_file), 0);
    EXPECT_EQ(status_file.st_uid, 0u) << "a non-dumpable process's files belong to root";
    std::fflush(nullptr);
    const pid_t reader = fork();
    if (reader == 0) {
        if (root && (setgroups(0, nullptr) != 0 || setgid(unprivileged_id) != 0 || setuid(unprivileged_id) != 0))
            _exit(2);
        const int fd = ::open((proc + "/mem").c_str(), O_RDONLY);
        _exit(fd < 0 && (errno == EACCES || errno == EPERM) ? 0 : 1);
    }
    int read_status = 0;
    waitpid(reader, &read_status, 0);
    EXPECT_TRUE(WIFEXITED(read_status) && WEXITSTATUS(read_status) == 0) << "the memory opened: " << read_status;
    run.type(key + "\n");
    ASSERT_TRUE(run.wait_for("Again: ")) << run.shown();
    run.type(key + "\n");
    EXPECT_EQ(run.finish(), 0);
    EXPECT_EQ(read_file(dir / "a.txt"), translate_run(key, {original})[0]);
}

}  // namespace
}  // namespace xlat::test
