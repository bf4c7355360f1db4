// The system calls behind the POSIX platform layer, reached through a table
// so that tests can inject failures into a real run (as SQLite does with its
// table of system calls). Only platform_posix.cpp and tests include this.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

// Linux tells when a file was created (statx), which an inode number reused
// by a new file does not change; elsewhere device and inode number serve.
#if defined(__linux__) && defined(STATX_BTIME)
#define XLAT_POSIX_STATX 1
#endif

namespace xlat::platform {

struct posix_calls {
    // A match, relative to the folder that the search listed.
    int (*openat)(int directory, const char* name, int flags);
    int (*fstatat)(int directory, const char* name, struct stat* st, int flags);
    int (*fstat)(int fd, struct stat* st);
    int (*flock)(int fd, int operation);
    ssize_t (*pread)(int fd, void* buffer, size_t count, off_t offset);
    ssize_t (*pwrite)(int fd, const void* buffer, size_t count, off_t offset);
    // Disk space for a file's holes before anything is written (Linux);
    // null where the host has no call that allocates without writing.
    int (*fallocate)(int fd, int mode, off_t offset, off_t length);
    int (*fdatasync)(int fd);
    // Standard output: waiting until it can take a line, and writing it.
    int (*ppoll)(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask);
    ssize_t (*write)(int fd, const void* buffer, size_t count);
    int (*close)(int fd);
#if XLAT_POSIX_STATX
    // A listed name, or with AT_EMPTY_PATH the open file itself.
    int (*statx)(int directory, const char* name, int flags, unsigned int mask, struct statx* st);
#endif
};

// The system's own calls; tests may replace entries and restore them.
extern const posix_calls system_calls;
extern posix_calls calls;

}  // namespace xlat::platform
