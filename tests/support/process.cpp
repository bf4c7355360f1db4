// Runs the built xlat as a child process and collects what it printed.
#include "process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "workspace.h"

namespace fs = std::filesystem;

namespace xlat::test {

// XLAT_RUNNER split into words: wine for xlat.exe, or an emulator and its
// options for a cross build.
std::vector<std::string> runner_command()
{
    std::vector<std::string> words;
    const char* runner = std::getenv("XLAT_RUNNER");
    std::istringstream text(runner != nullptr ? runner : "");
    for (std::string word; text >> word;)
        words.push_back(word);
    return words;
}

namespace {

// Runs in the child and ends in execv or _exit, so the child cannot fall back into the test's code
// and run its cleanup.
[[noreturn]] void exec_child(const fs::path& binary, const std::vector<std::string>& args,
                             const run_options& options, const fs::path& out, const fs::path& err,
                             const fs::path& in)
{
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    // With stdout_fd set, the capture file is still created but stays empty, so outcome::out comes
    // back empty.
    if (out_fd < 0 || err_fd < 0 || dup2(options.stdout_fd >= 0 ? options.stdout_fd : out_fd, 1) < 0
        || dup2(err_fd, 2) < 0)
        _exit(127);
    const int in_fd = ::open(options.input ? in.c_str() : "/dev/null", O_RDONLY);
    if (in_fd >= 0)
        dup2(in_fd, 0);
    // Closing comes after the redirections, because dup2 would open these numbers again.
    for (int fd : options.closed)
        close(fd);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
        _exit(127);
    // Groups and gid go before the uid: once setuid has given up root, setgroups and setgid would
    // be refused.
    if (options.unprivileged && geteuid() == 0
        && (setgroups(0, nullptr) != 0 || setgid(unprivileged_id) != 0 || setuid(unprivileged_id) != 0))
        _exit(127);
    std::vector<std::string> runner = runner_command();
    std::vector<char*> argv;
    // argv holds pointers into runner, binary and args, which stay alive until execv replaces the
    // process. Runner words come first, so the program's path becomes an argument of the runner.
    for (auto& word : runner)
        argv.push_back(word.data());
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

}  // namespace

fs::path xlat_binary()
{
    if (const char* path = std::getenv("XLAT_BINARY"))
        return path;
    return XLAT_BINARY;
}

std::string newline() { return xlat_binary().extension() == ".exe" ? "\r\n" : "\n"; }

bool runs_through_runner() { return !runner_command().empty(); }

bool running_as_root() { return geteuid() == 0; }

outcome run_xlat(const std::vector<std::string>& args, const run_options& options)
{
    workspace capture;
    const fs::path out = capture / "stdout";
    const fs::path err = capture / "stderr";
    const fs::path in = capture / "stdin";
    if (options.input)
        write_file(in, bytes(options.input->begin(), options.input->end()));
    fs::path binary = xlat_binary();
    if (options.unprivileged && running_as_root()) {
        // The ordinary user must reach the binary and create the output files,
        // wherever the build tree lies.
        fs::permissions(capture.root(), fs::perms::all);
        fs::copy_file(binary, capture / "xlat");
        fs::permissions(capture / "xlat", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                              | fs::perms::others_read | fs::perms::others_exec);
        binary = capture / "xlat";
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
        exec_child(binary, args, options, out, err, in);
    if (options.while_running)
        options.while_running(pid);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    outcome result;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    result.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    result.out = slurp(out);
    result.err = slurp(err);
    return result;
}

// The first bytes of a file, as they are now.
std::string head_of(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::string head(64, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A file shorter than 64 bytes gives only the bytes read, and one that cannot be opened gives
    // an empty string.
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head;
}

namespace {

// The command line as the system shows it to other processes: /proc where
// the host has it, ps elsewhere.
std::string read_command_line(int pid)
{
    const fs::path proc = "/proc/" + std::to_string(pid) + "/cmdline";
    // /proc separates the arguments with NUL bytes, ps with spaces, so callers must not rely on
    // one separator.
    if (fs::exists(proc))
        return slurp(proc);
    std::string text;
    if (FILE* ps = popen(("ps -ww -o args= -p " + std::to_string(pid)).c_str(), "r")) {
        char chunk[256];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, ps)) > 0;)
            text.append(chunk, got);
        pclose(ps);
    }
    return text;
}

}  // namespace

outcome interrupt_while_open(const std::vector<std::string>& args, const run_options& options,
                             const fs::path& file, int signal, const std::string& expected,
                             const std::function<void(const outcome&)>& undo, std::string* command_line)
{
    outcome result;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // undo runs only before another attempt, so the files stay as the returned outcome left
        // them, even after five misses.
        if (attempt > 0)
            undo(result);
        bool signalled = false;
        // xlat has the file open from its first write back until the end of
        // the file, which takes a while for a large one: no /proc needed.
        const std::string before = head_of(file);
        run_options watched = options;
        // Replaces a while_running set by the caller. The references it captures hold because
        // run_xlat calls it before returning.
        watched.while_running = [&](int pid) {
            const auto started = std::chrono::steady_clock::now();
            while (head_of(file) == before) {
                // After 20 seconds without a change no signal is sent; the program runs to its end
                // and the attempt counts as missed.
                if (std::chrono::steady_clock::now() - started > std::chrono::seconds(20))
                    return;
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            if (command_line != nullptr)
                *command_line = read_command_line(pid);
            // kill also succeeds on a child that has ended but is not yet collected, so the output
            // is compared as well before the attempt counts.
            signalled = kill(pid, signal) == 0;
        };
        result = run_xlat(args, watched);
        if (signalled && result.out == expected)
            break;
    }
    return result;
}

::testing::AssertionResult one_diagnostic(const std::string& err, const std::string& part)
{
    const std::string end = newline();
    const bool one_line = err.size() >= end.size() && err.compare(err.size() - end.size(), end.size(), end) == 0
                       && err.find('\n') == err.size() - 1;
    if (err.rfind("xlat: ", 0) != 0 || !one_line || err.find(part) == std::string::npos)
        return ::testing::AssertionFailure() << "standard error holds \"" << err << "\", not one line with \"" << part
                                             << "\"";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult diagnostics(const std::string& err, const std::string& part)
{
    const std::string end = newline();
    const std::size_t first_end = err.find(end);
    bool lines = first_end != std::string::npos && err.size() >= end.size()
              && err.compare(err.size() - end.size(), end.size(), end) == 0;
    for (std::size_t at = 0; lines && at < err.size(); at = err.find(end, at) + end.size())
        lines = err.compare(at, 6, "xlat: ") == 0;
    if (!lines || err.substr(0, first_end).find(part) == std::string::npos)
        return ::testing::AssertionFailure() << "standard error holds \"" << err << "\", not lines whose first holds \""
                                             << part << "\"";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult no_diagnostic(const std::string& err)
{
    if (err.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "standard error holds \"" << err << "\"";
}

}  // namespace xlat::test
