// The fault injector at the host interface, as SQLite's test VFS wraps the
// real one: the run's calls of the file operations of driver/platform.h
// reach the host's layer through it (through_injector.h points them here),
// and one armed fault strikes where tests/faults.txt places it, the same on
// every host: the POSIX tests in process, the Windows fault test under Wine,
// XLATFI.COM under DOSBox. Faults that belong to one system (EINTR, short
// calls, a console that never answers) stay in that layer's table of calls.
#pragma once

#include "driver/platform.h"
#include "inject/fault.h"

namespace xlat::inject {

// From the next call on, until it strikes (full: until the first write at
// or after its byte). A fault of none arms nothing.
void arm(const fault& armed);
void disarm();

// The host's words for the error a struck call stands for, as the layer's
// describe_failure gives them: EIO, ENOSPC, EACCES on POSIX;
// ERROR_READ_FAULT, ERROR_WRITE_FAULT, ERROR_DISK_FULL, ERROR_ACCESS_DENIED
// on Windows; DOS's Read fault, Write fault, Disk full, Access denied. Each
// host's test build defines it (inject/posix_error.cpp, win32_error.cpp,
// dos_error.cpp).
enum class failure { read_fault, write_fault, full, denied };
void describe_host_error(failure kind, char* text, std::size_t capacity);

}  // namespace xlat::inject

namespace xlat::platform {

// The operations as the run reaches them under the injector: the host's,
// with the armed fault on the way.
decltype(find_first) injected_find_first;
decltype(open_for_update) injected_open_for_update;
decltype(read_at) injected_read_at;
decltype(write_at) injected_write_at;
decltype(sync) injected_sync;
decltype(flush_wait) injected_flush_wait;
decltype(close) injected_close;
// The words of a failure the injector made, else the layer's own.
decltype(describe_failure) injected_describe_failure;

}  // namespace xlat::platform
