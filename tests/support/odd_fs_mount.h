// tests/support/odd_fs.py mounted for one test, and unmounted whatever the
// test does. Mounting needs root, /dev/fuse and a python with fusepy; where
// one is missing, skip_reason says which.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/workspace.h"

namespace xlat::test {

// Runs a Python FUSE server as a child process for the lifetime of the object. The constructor
// checks what mounting needs, forks the server and polls until a known file shows up under the
// mount point; where it gives up it sets skip_reason_, so a test must look at skip_reason before
// using the mount. server_ carries the child's pid to the destructor, which unmounts first and
// then waits for the child, and does nothing unless that pid is positive.
class odd_fs_mount {
public:
    explicit odd_fs_mount(const std::filesystem::path& point) : point_(point)
    {
        if (geteuid() != 0) {
            skip_reason_ = "mounting a FUSE file system needs root";
            return;
        }
        if (!std::filesystem::exists("/dev/fuse")) {
            skip_reason_ = "no /dev/fuse";
            return;
        }
        const std::string python = python_with_fusepy();
        if (python.empty()) {
            skip_reason_ = "no python3 with fusepy (Debian: python3-fusepy)";
            return;
        }
        std::filesystem::create_directories(point_);
        const std::string script = (std::filesystem::path(__FILE__).parent_path() / "odd_fs.py").string();
        std::fflush(nullptr);
        server_ = fork();
        if (server_ == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execlp(python.c_str(), python.c_str(), script.c_str(), point_.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto started = std::chrono::steady_clock::now();
        while (!std::filesystem::exists(point_ / "ino" / "a.txt")) {
            int status = 0;
            // waitpid has already collected the ended server, so server_ goes back to -1 and the
            // destructor leaves that pid alone. The status shown is the raw wait status: exit code
            // 1 reads as 256.
            if (waitpid(server_, &status, WNOHANG) == server_) {
                server_ = -1;
                skip_reason_ = "the FUSE file system could not be mounted (status " + std::to_string(status) + ")";
                return;
            }
            if (std::chrono::steady_clock::now() - started > std::chrono::seconds(10)) {
                // server_ stays set here, so the destructor still unmounts and stops the slow
                // server.
                skip_reason_ = "the FUSE file system did not come up";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    ~odd_fs_mount()
    {
        if (server_ <= 0)
            return;
        // A plain unmount fails while the mount is in use; MNT_DETACH then takes it out of the
        // tree at once and finishes when the last user is gone.
        if (umount2(point_.c_str(), 0) != 0)
            umount2(point_.c_str(), MNT_DETACH);
        // Gives the server up to 500 waits of 10 ms, about 5 seconds, to end by itself after the
        // unmount.
        for (int i = 0; i < 500 && waitpid(server_, nullptr, WNOHANG) != server_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Signal 0 only asks whether the pid exists; a server that outlasted the wait is killed
        // and then collected, so no zombie remains.
        if (kill(server_, 0) == 0) {
            kill(server_, SIGKILL);
            waitpid(server_, nullptr, 0);
        }
    }

    odd_fs_mount(const odd_fs_mount&) = delete;
    odd_fs_mount& operator=(const odd_fs_mount&) = delete;

    // Empty once mounted.
    const std::string& skip_reason() const { return skip_reason_; }
    const std::filesystem::path& point() const { return point_; }

    // What odd_fs.py puts in each file.
    static bytes original(const std::string& folder, const std::string& name)
    {
        // The seed repeats to fill 20000 bytes: for ino/a.txt, nine characters long, byte 9 is i
        // again.
        const std::string seed = folder + "/" + name;
        bytes content(20000);
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<std::uint8_t>(seed[i % seed.size()]);
        return content;
    }

private:
    static std::string python_with_fusepy()
    {
        for (const char* python : {"/usr/bin/python3", "python3"}) {
            const std::string probe = std::string(python)
                                    + " -c 'import importlib.util as u, sys; sys.exit(not (u.find_spec(\"fusepy\") or"
                                      " u.find_spec(\"fuse\")))' > /dev/null 2>&1";
            if (std::system(probe.c_str()) == 0)
                return python;
        }
        return {};
    }

    std::filesystem::path point_;
    pid_t server_ = -1;
    std::string skip_reason_;
};

}  // namespace xlat::test
