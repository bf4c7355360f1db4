// The fakes of the POSIX layer's calls that the in-process tests share.
#include "support/fake_calls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "driver/posix/calls.h"

namespace fs = std::filesystem;

namespace xlat::test {

call_plan plan;
std::string console;
ino_t reused_inode = 0;
call_counts counts;

namespace {

using platform::calls;
using platform::system_calls;

fs::path root;         // the workspace of the current test
int file_fd = -1;      // the match in hand
int copied_fd = -1;    // the match as an overlay copied it up
bool read_first = false;  // the last open of a match was for reading
int looks = 0;
int waits = 0;
bool writes_failed = false;

std::string path_of(int directory, const char* name)
{
    return fs::read_symlink("/proc/self/fd/" + std::to_string(directory)).string() + "/" + name;
}

bool look_fails(const char* name)
{
    if (plan.failing_look == nullptr || std::strcmp(plan.failing_look, name) != 0)
        return false;
    errno = plan.look_error;
    return true;
}

void count_look()
{
    if (++looks == plan.throw_on_look)
        throw std::bad_alloc();
}

bool reaches(std::int64_t byte, std::size_t count, off_t offset)
{
    return byte != nowhere && offset <= byte && byte < offset + static_cast<off_t>(count);
}

int fake_openat(int directory, const char* name, int flags)
{
    // Between the search and the first open of the match: the open for
    // writing, or the one for reading that comes first on an overlay.
    const bool for_writing = (flags & O_ACCMODE) != O_RDONLY;
    if (plan.before_open != nullptr && !(for_writing && read_first))
        plan.before_open(path_of(directory, name).c_str());
    read_first = !for_writing;
    file_fd = system_calls.openat(directory, name, flags);
    if (plan.copied_up && for_writing)
        copied_fd = file_fd;
    return file_fd;
}

int fake_fstatat(int directory, const char* name, struct stat* st, int flags)
{
    count_look();
    if (look_fails(name))
        return -1;
    const int result = system_calls.fstatat(directory, name, st, flags);
    if (result == 0 && plan.one_number)
        st->st_ino = 42;
    if (result == 0 && plan.links != 0)
        st->st_nlink = plan.links;
    return result;
}

// The open checks the file against the listing. Standard output keeps its
// own number.
int fake_fstat(int fd, struct stat* st)
{
    if (fd == STDOUT_FILENO && plan.output_file != nullptr)
        return stat((root / plan.output_file).c_str(), st);
    const int result = system_calls.fstat(fd, st);
    if (result != 0 || fd == STDOUT_FILENO)
        return result;
    if (plan.one_number && S_ISREG(st->st_mode))
        st->st_ino = 42;
    if (fd == file_fd && plan.size_reads_zero)
        st->st_size = 0;
    if (fd == file_fd && reused_inode != 0)
        st->st_ino = reused_inode;
    return result;
}

#if XLAT_POSIX_STATX
int fake_statx(int directory, const char* name, int flags, unsigned int mask, struct statx* st)
{
    const bool listed_name = (flags & AT_EMPTY_PATH) == 0;
    if (plan.no_statx) {
        errno = ENOSYS;
        return -1;
    }
    if (listed_name) {
        count_look();
        if (look_fails(name))
            return -1;
    }
    const int result = system_calls.statx(directory, name, flags, mask, st);
    if (result != 0)
        return result;
    // Where the file system keeps no birth time, a stand-in that no two
    // files share at once: the real inode number.
    if ((st->stx_mask & STATX_BTIME) == 0) {
        st->stx_mask |= STATX_BTIME;
        st->stx_btime = {static_cast<decltype(st->stx_btime.tv_sec)>(st->stx_ino), 0, 0};
    }
    if (plan.one_number) {
        st->stx_ino = 42;
        st->stx_mask &= ~STATX_BTIME;
    }
    if (plan.links != 0)
        st->stx_nlink = static_cast<std::uint32_t>(plan.links);
    if (!listed_name && directory == file_fd && reused_inode != 0)
        st->stx_ino = reused_inode;
    if (!listed_name && directory == file_fd && plan.size_reads_zero)
        st->stx_size = 0;
    if (!listed_name && directory == copied_fd && copied_fd >= 0)
        ++st->stx_btime.tv_sec;
    return 0;
}
#endif

struct dirent* fake_readdir(DIR* folder)
{
    static int entries = 0;
    if (plan.readdir_error != 0 && ++entries > 1) {
        entries = 0;
        errno = plan.readdir_error;
        return nullptr;
    }
    return system_calls.readdir(folder);
}

#if defined(__linux__)
// The folder is on an overlay where the plan copies files up.
int fake_fstatfs(int fd, struct statfs* st)
{
    const int result = system_calls.fstatfs(fd, st);
    if (result == 0 && plan.copied_up)
        st->f_type = 0x794c7630;
    return result;
}
#endif

ssize_t fake_pread(int fd, void* buffer, size_t count, off_t offset)
{
    if (fd != file_fd)
        return system_calls.pread(fd, buffer, count, offset);
    if (plan.before_read != nullptr)
        plan.before_read(fd, offset);
    // kill, since raise refuses the signals that the C library keeps.
    if (plan.signal != 0 && reaches(plan.raise_at, count, offset))
        kill(getpid(), plan.signal);
    ++counts.reads;
    if (plan.read_limit != 0)
        count = std::min(count, plan.read_limit);
    const ssize_t got = system_calls.pread(fd, buffer, count, offset);
    if (plan.after_read != nullptr)
        plan.after_read(fd, offset);
    return got;
}

ssize_t fake_pwrite(int fd, const void* buffer, size_t count, off_t offset)
{
    if (fd != file_fd)
        return system_calls.pwrite(fd, buffer, count, offset);
    ++counts.writes;
    if (writes_failed || (plan.writes_fail_from != nowhere && offset >= plan.writes_fail_from)) {
        writes_failed = true;
        errno = ENOSPC;
        return -1;
    }
    if (reaches(plan.writes_fail_from, count, offset))
        count = static_cast<size_t>(plan.writes_fail_from - offset);
    if (plan.write_limit != 0)
        count = std::min(count, plan.write_limit);
    return system_calls.pwrite(fd, buffer, count, offset);
}

// Punching a hole gives space back: no allocation, and it never fails here.
bool gives_back(int mode)
{
#if defined(FALLOC_FL_PUNCH_HOLE)
    return (mode & FALLOC_FL_PUNCH_HOLE) != 0;
#else
    (void)mode;
    return false;
#endif
}

int fake_fallocate(int fd, int mode, off_t offset, off_t length)
{
    if (fd == file_fd && !gives_back(mode)) {
        ++counts.allocations;
        if (plan.allocate_error != 0) {
            errno = plan.allocate_error;
            return -1;
        }
    }
    return system_calls.fallocate(fd, mode, offset, length);
}

// Every flush fails: with files in flight, the first to fail is the first
// in run order, whichever file is in hand by then.
int fake_fdatasync(int fd)
{
    if (plan.sync_error != 0) {
        errno = plan.sync_error;
        return -1;
    }
    return system_calls.fdatasync(fd);
}

// Standard output as a real ppoll would see it. A stalled output is waited on
// until a signal arrives: the signal is raised with the wait's mask in place,
// as the kernel would deliver it.
int fake_ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask)
{
    if (count != 1 || fds[0].fd != STDOUT_FILENO)
        return system_calls.ppoll(fds, count, timeout, mask);
    if (plan.output == output_state::ready) {
        fds[0].revents = POLLOUT;
        return 1;
    }
    const bool waits_forever = timeout == nullptr;
    if (!waits_forever)
        return 0;
    if (++waits > 1 || plan.signal == 0) {
        ADD_FAILURE() << "waited on a stalled output with an interrupt held";
        fds[0].revents = POLLOUT;
        return 1;
    }
    if (plan.signal_before_wait) {
        // Sent just before the wait begins: it must find the signal blocked,
        // to be taken by the wait, or the wait would never end.
        kill(getpid(), plan.signal);
        std::uint64_t pending = 0;
        syscall(SYS_rt_sigpending, &pending, sizeof pending);
        if ((pending >> (plan.signal - 1) & 1) == 0) {
            ADD_FAILURE() << "a signal just before the wait was taken outside it";
            fds[0].revents = POLLOUT;
            return 1;
        }
        sigset_t before;
        sigprocmask(SIG_SETMASK, mask, &before);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        errno = EINTR;
        return -1;
    }
    sigset_t before;
    sigprocmask(SIG_SETMASK, mask, &before);
    raise(plan.signal);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = EINTR;
    return -1;
}

ssize_t fake_write(int fd, const void* buffer, size_t count)
{
    if (fd != STDOUT_FILENO)
        return system_calls.write(fd, buffer, count);
    if (plan.output_eagain > 0) {
        --plan.output_eagain;
        errno = EAGAIN;
        return -1;
    }
    if (plan.output == output_state::stalled)
        ADD_FAILURE() << "wrote to a stalled output";
    console.append(static_cast<const char*>(buffer), count);
    return static_cast<ssize_t>(count);
}

}  // namespace

void forget_open_file()
{
    file_fd = -1;
    counts = {};
}

void install_fake_calls(const fs::path& workspace)
{
    plan = {};
    console.clear();
    root = workspace;
    forget_open_file();
    copied_fd = -1;
    read_first = false;
    looks = waits = 0;
    writes_failed = false;
    reused_inode = 0;
    calls = system_calls;
    calls.readdir = fake_readdir;
    calls.openat = fake_openat;
    calls.fstatat = fake_fstatat;
    calls.fstat = fake_fstat;
    calls.pread = fake_pread;
    calls.pwrite = fake_pwrite;
    if (calls.fallocate != nullptr)
        calls.fallocate = fake_fallocate;
    calls.fdatasync = fake_fdatasync;
    calls.ppoll = fake_ppoll;
    calls.write = fake_write;
#if XLAT_POSIX_STATX
    calls.statx = fake_statx;
#endif
#if defined(__linux__)
    calls.fstatfs = fake_fstatfs;
#endif
}

void remove_fake_calls() { calls = system_calls; }

}  // namespace xlat::test
