/*
 * Searches a folder for matching files, gives access to their bytes, writes report lines and turns
 * termination signals into a flag. find_first splits the specification into folder and pattern and
 * has the shared match list filled by list_matches; find_next draws on that same list. File access
 * and output go through the replaceable table calls, while the listing calls the system directly.
 * The signal handler only sets interrupt_flag, so work in progress goes on until a caller asks
 * interrupt_requested.
 */
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/match_list.h"
#include "driver/path.h"
#include "driver/platform.h"
#include "driver/posix_calls.h"

namespace xlat::platform {

static_assert(path_capacity == PATH_MAX);
static_assert(name_capacity == NAME_MAX + 1);
static_assert(sizeof(off_t) == 8, "files past 2 GiB need 64-bit offsets");

namespace {

// The C library's open is variadic and does not fit the table's two-argument pointer. No mode is
// passed, so flags must not include O_CREAT.
int system_open(const char* path, int flags) { return ::open(path, flags); }

}  // namespace

const posix_calls system_calls = {system_open, ::fstat, ::read, ::pwrite, ::write, ::close};
posix_calls calls = system_calls;

namespace {

match_list matches;

volatile std::sig_atomic_t interrupt_flag = 0;

bool is_ordinary_file(int directory, const char* name)
{
    struct stat st;
    // A symbolic link is judged as itself and so passed over, which agrees with O_NOFOLLOW at the
    // open.
    return fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// False when the directory cannot be listed whole.
bool list_matches(const char* directory, const char* pattern)
{
    DIR* dir = opendir(directory);
    if (dir == nullptr)
        return false;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared each round because a failed fstatat may have left it set.
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr)
            break;
        const char* name = entry->d_name;
        // A leading dot marks a hidden file.
        if (name[0] == '.' || std::strlen(name) >= name_capacity)
            continue;
        if (matches_pattern(pattern, name, false) && is_ordinary_file(dirfd(dir), name))
            matches.add(name);
    }
    // Taken before closedir, which may change errno.
    const bool complete = errno == 0;
    closedir(dir);
    return complete;
}

void on_interrupt(int) { interrupt_flag = 1; }

}  // namespace

char** utf8_arguments(int&, char** argv) { return argv; }

bool find_first(const char* spec, search_record& found)
{
    const std::size_t prefix = directory_prefix_length(spec);
    const std::string directory = prefix == 0 ? std::string(".") : std::string(spec, prefix);
    return matches.first([&] { return list_matches(directory.c_str(), spec + prefix); }, found);
}

bool find_next(search_record& found) { return matches.next(found); }

handle open_for_update(const char* path)
{
    // O_NONBLOCK keeps a FIFO or device swapped in after the search from
    // blocking the open; it is refused below.
    int fd;
    do
        fd = calls.open(path, O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return invalid_handle;
    struct stat st;
    // Checks the open descriptor rather than the path, so the file checked is the file used.
    if (calls.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        calls.close(fd);
        return invalid_handle;
    }
    return fd;
}

// Reads from the descriptor's own position and advances it; pwrite in write_at leaves that
// position alone, so writing a block back does not disturb the next read.
std::int64_t read(handle file, void* buffer, std::size_t count)
{
    ssize_t got;
    do
        got = calls.read(static_cast<int>(file), buffer, count);
    while (got < 0 && errno == EINTR);
    return got;
}

std::int64_t write_at(handle file, std::int64_t offset, const void* buffer, std::size_t count)
{
    ssize_t put;
    do
        put = calls.pwrite(static_cast<int>(file), buffer, count, offset);
    while (put < 0 && errno == EINTR);
    return put;
}

bool close(handle file) { return calls.close(static_cast<int>(file)) == 0; }

bool write_line(const char* text)
{
    std::string line(text);
    line += '\n';
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t put = calls.write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        // Zero counts as failure, or the loop could spin without progress.
        if (put <= 0)
            return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

void hold_interrupts()
{
    // Cleared before the handlers go in, so that a signal arriving straight afterwards is not
    // lost.
    interrupt_flag = 0;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
    // A vanished reader then fails the report instead of killing the run.
    std::signal(SIGPIPE, SIG_IGN);
}

bool interrupt_requested() { return interrupt_flag != 0; }

void exit_process(int status) { std::exit(status); }

}  // namespace xlat::platform
