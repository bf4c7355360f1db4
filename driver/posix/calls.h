// The system calls behind the POSIX platform layer, reached through a table
// so that tests can inject failures into a real run (as SQLite does with its
// table of system calls). Only the POSIX layer and tests include this.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif
#include <termios.h>
#include <time.h>

// Linux tells when a file was created (statx), which an inode number reused
// by a new file does not change; elsewhere device and inode number serve.
#if defined(__linux__) && defined(STATX_BTIME)
#define XLAT_POSIX_STATX 1
#endif

namespace xlat::platform {

struct posix_calls {
    // The folder the search lists, kept open for the run.
    DIR* (*opendir)(const char* path);
    struct dirent* (*readdir)(DIR* folder);
    int (*closedir)(DIR* folder);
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
    // Waiting until a descriptor can take a line or give a byte, and
    // writing: standard output's reports, the key's prompt, the progress
    // line.
    int (*ppoll)(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask);
    ssize_t (*write)(int fd, const void* buffer, size_t count);
    int (*close)(int fd);
#if XLAT_POSIX_STATX
    // A listed name, or with AT_EMPTY_PATH the open file itself.
    int (*statx)(int directory, const char* name, int flags, unsigned int mask, struct statx* st);
#endif
#if defined(__linux__)
    // The listed folder's file system: an overlay copies a file up when it
    // is opened for writing.
    int (*fstatfs)(int fd, struct statfs* st);
#endif
    // The standard descriptors at start: F_GETFD or F_GETFL. open: the null
    // device for a closed one, the terminal for the key (/dev/tty), and
    // standard error's terminal for the progress line.
    int (*fcntl)(int fd, int command);
    int (*open)(const char* path, int flags);
    // RLIMIT_FSIZE.
    int (*file_size_limit)(struct rlimit* limit);
    // Holding the signals; the kernel's own calls for those the C library
    // keeps for itself (Linux), with the kernel's sigaction and mask.
    int (*sigaction)(int signal, const struct sigaction* action, struct sigaction* was);
    int (*sigprocmask)(int how, const sigset_t* set, sigset_t* was);
    long (*kernel_sigaction)(int signal, const void* action, void* was, size_t mask_size);
    long (*kernel_sigprocmask)(int how, const void* set, void* was, size_t mask_size);
    // A signal to the process itself: a fault put back to its own action, a
    // stop asked for at the prompt, the run's end by its held signal.
    int (*raise)(int signal);
    // PR_SET_DUMPABLE (Linux): no core dump, and no other process of the
    // user reads the key from the process's memory; null elsewhere.
    int (*set_dumpable)(int dumpable);
    // A file's holes (SEEK_HOLE, SEEK_DATA), for the space they need.
    off_t (*lseek)(int fd, off_t offset, int whence);
    // Writing a file out in steps, so that the progress line can count them
    // (Linux); null elsewhere.
    int (*sync_file_range)(int fd, off_t offset, off_t length, unsigned int flags);
    // RLIMIT_NOFILE: the files a run may hold open while they are flushed.
    int (*open_files_limit)(struct rlimit* limit);
};

// The system's own calls; tests may replace entries and restore them.
extern const posix_calls system_calls;
extern posix_calls calls;

// The terminal's own calls: the key typed without echo, and the progress
// line. A descriptor's open, wait, write and close are the table's above.
struct posix_terminal_calls {
    int (*isatty)(int fd);
    int (*tcgetattr)(int fd, struct termios* mode);
    int (*tcsetattr)(int fd, int when, const struct termios* mode);
    pid_t (*tcgetpgrp)(int fd);
    int (*window_size)(int fd, struct winsize* size);
    int (*clock_gettime)(clockid_t clock, struct timespec* now);
    // The key's line from the terminal or standard input.
    ssize_t (*read)(int fd, void* buffer, size_t count);
    // Standard error's terminal, opened anew for the progress line, and
    // whether the run is its foreground job.
    char* (*ttyname)(int fd);
    pid_t (*getpgrp)();
};

extern const posix_terminal_calls system_terminal_calls;
extern posix_terminal_calls terminal_calls;

}  // namespace xlat::platform
