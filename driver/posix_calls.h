// The system calls behind the POSIX platform layer, reached through a table
// so that tests can inject failures into a real run (as SQLite does with its
// table of system calls). Only platform_posix.cpp and tests include this.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace xlat::platform {

struct posix_calls {
    int (*open)(const char* path, int flags);
    int (*fstat)(int fd, struct stat* st);
    ssize_t (*read)(int fd, void* buffer, size_t count);
    ssize_t (*pwrite)(int fd, const void* buffer, size_t count, off_t offset);
    ssize_t (*write)(int fd, const void* buffer, size_t count);  // standard output
    int (*close)(int fd);
};

// The system's own calls; tests may replace entries and restore them.
extern const posix_calls system_calls;
extern posix_calls calls;

}  // namespace xlat::platform
