// A pseudo-terminal for a program under test: the slave side is the
// program's terminal, the master side the test's, which reads what the
// terminal shows and types into it.
#pragma once

#include <string>

#include <sys/types.h>

namespace xlat::test {

class pseudo_terminal {
public:
    // columns 0: the size the system gives a new terminal (none set); else
    // 24 rows of that many columns.
    explicit pseudo_terminal(unsigned short columns = 0);
    ~pseudo_terminal();
    pseudo_terminal(const pseudo_terminal&) = delete;
    pseudo_terminal& operator=(const pseudo_terminal&) = delete;

    int slave() const { return slave_; }
    // A pipe the program also writes to, read with the terminal so that
    // neither fills while the test waits on the other; the caller closes it.
    void read_beside(int fd) { beside_fd_ = fd; }
    const std::string& shown() const { return shown_; }
    const std::string& beside() const { return beside_; }

    // Until text is among what the terminal showed, count times over; false
    // when it is not within seconds.
    bool wait_for(const std::string& text, int count, int seconds);
    void type(const std::string& text);
    bool echo_on() const;
    // Bytes typed that no one has read.
    int unread() const;
    // Reads what is there, waiting wait_ms for the first of it.
    void drain(int wait_ms);
    // Waits for pid to end, reading the terminal meanwhile, and to the end
    // after it: its wait status.
    int wait_reading(pid_t pid);

private:
    int occurrences(const std::string& text) const;

    int master_ = -1;
    int slave_ = -1;
    int beside_fd_ = -1;
    std::string shown_;
    std::string beside_;
};

}  // namespace xlat::test
