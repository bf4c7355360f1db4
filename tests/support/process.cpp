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
namespace {

std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

[[noreturn]] void exec_child(const fs::path& binary, const std::vector<std::string>& args,
                             const run_options& options, const fs::path& out, const fs::path& err)
{
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0)
        _exit(127);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0)
        dup2(null_fd, 0);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
        _exit(127);
    if (options.unprivileged && geteuid() == 0
        && (setgroups(0, nullptr) != 0 || setgid(unprivileged_id) != 0 || setuid(unprivileged_id) != 0))
        _exit(127);
    std::vector<char*> argv;
    const char* runner = std::getenv("XLAT_RUNNER");  // wine, for xlat.exe
    if (runner != nullptr && *runner != '\0')
        argv.push_back(const_cast<char*>(runner));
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

bool running_as_root() { return geteuid() == 0; }

outcome run_xlat(const std::vector<std::string>& args, const run_options& options)
{
    workspace capture;
    const fs::path out = capture / "stdout";
    const fs::path err = capture / "stderr";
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
        exec_child(binary, args, options, out, err);
    if (options.while_running)
        options.while_running(pid);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    outcome result;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    result.out = slurp(out);
    result.err = slurp(err);
    return result;
}

namespace {

bool has_open(int pid, const fs::path& file)
{
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        if (fs::read_symlink(fd.path(), error) == file)
            return true;
    }
    return false;
}

std::string read_command_line(int pid)
{
    return slurp("/proc/" + std::to_string(pid) + "/cmdline");
}

}  // namespace

outcome interrupt_while_open(const std::vector<std::string>& args, const run_options& options,
                             const fs::path& file, int signal, const std::string& expected,
                             const std::function<void(const outcome&)>& undo, std::string* command_line)
{
    outcome result;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0)
            undo(result);
        bool signalled = false;
        run_options watched = options;
        watched.while_running = [&](int pid) {
            const auto started = std::chrono::steady_clock::now();
            while (!has_open(pid, file)) {
                if (std::chrono::steady_clock::now() - started > std::chrono::seconds(20))
                    return;
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            if (command_line != nullptr)
                *command_line = read_command_line(pid);
            signalled = kill(pid, signal) == 0;
        };
        result = run_xlat(args, watched);
        if (signalled && result.out == expected)
            break;
    }
    return result;
}

}  // namespace xlat::test
