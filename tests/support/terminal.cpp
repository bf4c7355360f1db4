// A pseudo-terminal for a program under test.
#include "terminal.h"

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace xlat::test {
namespace {

// Appends what fd has to text: false when it had nothing.
bool take(const pollfd& ready, std::string& text)
{
    if ((ready.revents & POLLIN) == 0)
        return false;
    char chunk[4096];
    const ssize_t got = read(ready.fd, chunk, sizeof chunk);
    if (got <= 0)
        return false;
    text.append(chunk, static_cast<std::size_t>(got));
    return true;
}

}  // namespace

pseudo_terminal::pseudo_terminal(unsigned short columns)
{
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    if (openpty(&master_, &slave_, nullptr, nullptr, columns == 0 ? nullptr : &size) != 0)
        throw std::runtime_error("openpty failed");
}

pseudo_terminal::~pseudo_terminal()
{
    close(master_);
    close(slave_);
}

bool pseudo_terminal::wait_for(const std::string& text, int count, int seconds)
{
    const auto started = std::chrono::steady_clock::now();
    while (occurrences(text) < count) {
        if (std::chrono::steady_clock::now() - started > std::chrono::seconds(seconds))
            return false;
        drain(10);
    }
    return true;
}

void pseudo_terminal::type(const std::string& text)
{
    ASSERT_EQ(write(master_, text.data(), text.size()), ssize_t(text.size()));
}

bool pseudo_terminal::echo_on() const
{
    termios mode{};
    tcgetattr(slave_, &mode);
    return (mode.c_lflag & ECHO) != 0;
}

int pseudo_terminal::unread() const
{
    int count = -1;
    ioctl(slave_, FIONREAD, &count);
    return count;
}

void pseudo_terminal::drain(int wait_ms)
{
    pollfd ready[2] = {{master_, POLLIN, 0}, {beside_fd_, POLLIN, 0}};
    while (poll(ready, 2, wait_ms) > 0) {
        const bool shown = take(ready[0], shown_);
        const bool beside = take(ready[1], beside_);
        if (!shown && !beside)
            break;
        wait_ms = 0;
    }
}

int pseudo_terminal::wait_reading(pid_t pid)
{
    int wstatus = 0;
    for (;;) {
        drain(5);
        const pid_t done = waitpid(pid, &wstatus, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            throw std::runtime_error("waitpid failed");
    }
    drain(0);
    return wstatus;
}

int pseudo_terminal::occurrences(const std::string& text) const
{
    int count = 0;
    for (std::size_t at = shown_.find(text); at != std::string::npos; at = shown_.find(text, at + 1))
        ++count;
    return count;
}

}  // namespace xlat::test
