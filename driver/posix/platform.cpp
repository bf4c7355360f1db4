// The POSIX layer: the host operations of platform.h on Linux and other
// POSIX systems, each system call through the table in calls.h.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/key_line.h"
#include "driver/match_list.h"
#include "driver/path.h"
#include "driver/pattern.h"
#include "driver/platform.h"
#include "driver/posix/calls.h"
#include "driver/posix/layer.h"

#if XLAT_POSIX_STATX
#include <sys/sysmacros.h>
#endif
#if defined(__linux__)
#include <sys/prctl.h>
#endif

// Processors whose kernel takes struct sigaction in the generic layout.
#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__))
#include <sys/syscall.h>
#define XLAT_LIBRARY_SIGNALS 1
#endif

namespace xlat::platform {

// A name must fit under some directory prefix.
static_assert(name_capacity < path_capacity);
static_assert(sizeof(off_t) == 8, "files past 2 GiB need 64-bit offsets");

namespace {

int system_openat(int directory, const char* name, int flags) { return ::openat(directory, name, flags); }

#if defined(__linux__)
int system_fallocate(int fd, int mode, off_t offset, off_t length) { return ::fallocate(fd, mode, offset, length); }
#else
constexpr int (*system_fallocate)(int, int, off_t, off_t) = nullptr;
#endif

int system_fcntl(int fd, int command) { return ::fcntl(fd, command); }
int system_open(const char* path, int flags) { return ::open(path, flags); }
int system_file_size_limit(struct rlimit* limit) { return ::getrlimit(RLIMIT_FSIZE, limit); }
int system_open_files_limit(struct rlimit* limit) { return ::getrlimit(RLIMIT_NOFILE, limit); }

#if defined(__linux__)
int system_sync_file_range(int fd, off_t offset, off_t length, unsigned int flags)
{
    return ::sync_file_range(fd, offset, length, flags);
}
#else
constexpr int (*system_sync_file_range)(int, off_t, off_t, unsigned int) = nullptr;
#endif

#if XLAT_LIBRARY_SIGNALS
long system_kernel_sigaction(int signal, const void* action, void* was, size_t mask_size)
{
    return ::syscall(SYS_rt_sigaction, signal, action, was, mask_size);
}
long system_kernel_sigprocmask(int how, const void* set, void* was, size_t mask_size)
{
    return ::syscall(SYS_rt_sigprocmask, how, set, was, mask_size);
}
#else
constexpr long (*system_kernel_sigaction)(int, const void*, void*, size_t) = nullptr;
constexpr long (*system_kernel_sigprocmask)(int, const void*, void*, size_t) = nullptr;
#endif

#if defined(__linux__)
int system_set_dumpable(int dumpable) { return ::prctl(PR_SET_DUMPABLE, dumpable, 0, 0, 0); }
#else
constexpr int (*system_set_dumpable)(int) = nullptr;
#endif

}  // namespace

const posix_calls system_calls = {::opendir, ::readdir, ::closedir, system_openat, ::fstatat, ::fstat, ::flock,
                                  ::pread, ::pwrite, system_fallocate, ::fdatasync, ::ppoll, ::write, ::close,
#if XLAT_POSIX_STATX
                                  ::statx,
#endif
#if defined(__linux__)
                                  ::fstatfs,
#endif
                                  system_fcntl, system_open, system_file_size_limit, ::sigaction, ::sigprocmask,
                                  system_kernel_sigaction, system_kernel_sigprocmask, ::raise, system_set_dumpable,
                                  ::lseek, system_sync_file_range, system_open_files_limit};
posix_calls calls = system_calls;

namespace {

match_list matches;
// The folder the search listed, kept open and locked for the run so that
// every match is opened in it, whatever its path names by then, and so that
// no second run lists it meanwhile.
DIR* listed = nullptr;
bool folder_held_elsewhere = false;
// The key came from standard input, whose file is then no match.
bool key_from_input = false;
char directory[path_capacity];

// The latest failure the layer reported: the system's error, or the
// layer's own words where no call failed.
int failure_errno = 0;
const char* failure_words = nullptr;

// Each returns false, for the failing call's caller to pass on.
bool note_errno()
{
    failure_errno = errno;
    failure_words = nullptr;
    return false;
}

bool note_refusal(const char* words)
{
    failure_words = words;
    return false;
}

volatile std::sig_atomic_t interrupt_flag = 0;
sigset_t held_signals;
// The mask the run started with. The held signals (but the fault signals,
// which a real fault must reach at once) stay blocked for the run and get
// through only where it is put back: in the waits, which take them without
// a race, and in the look between files.
sigset_t open_mask;
bool holding = false;
// Each signal's action before hold_interrupts changed it, for
// release_interrupts to put back (and on_fault, for a real fault).
struct sigaction actions_before[NSIG];
sigset_t actions_changed;

// The identity of a file, {0, 0} when it cannot be had; birth 0 when the
// host does not tell when the file was created.
struct identity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    std::uint64_t birth = 0;
};

// A birth time counts only when both sides have one: a file system that
// keeps none leaves device and inode number to decide.
bool same_file(const identity& a, const identity& b)
{
    return a.device == b.device && a.file == b.file && (a.birth == 0 || b.birth == 0 || a.birth == b.birth);
}

identity identity_of(const struct stat& st)
{
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

#if XLAT_POSIX_STATX
// Seconds and nanoseconds (under 2^30) in one word; the top bit marks it
// known, so that no birth time reads as unknown.
std::uint64_t birth_stamp(const struct statx& st)
{
    constexpr std::uint64_t known = std::uint64_t{1} << 63;
    if ((st.stx_mask & STATX_BTIME) == 0)
        return 0;
    const auto seconds = static_cast<std::uint64_t>(st.stx_btime.tv_sec);
    return known | ((seconds << 30 | st.stx_btime.tv_nsec) & ~known);
}
#endif

// What one look at a listed name found.
enum class look { regular, other, vanished, failed };

// A listed name's type, identity and link count, from one look where the
// host allows, so that all describe the same file. A name gone since the
// folder was read is no match; any other failure leaves the listing
// unknown, since the name passed over would change the keystream of every
// file after it.
look look_at(int directory, const char* name, identity& found, std::uint64_t& links)
{
#if XLAT_POSIX_STATX
    constexpr unsigned int needed = STATX_TYPE | STATX_INO;
    struct statx sx;
    if (calls.statx(directory, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, needed | STATX_NLINK | STATX_BTIME, &sx)
            == 0
        && (sx.stx_mask & needed) == needed) {
        found = {static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)), sx.stx_ino,
                 birth_stamp(sx)};
        links = (sx.stx_mask & STATX_NLINK) != 0 ? sx.stx_nlink : 0;
        return S_ISREG(sx.stx_mode) ? look::regular : look::other;
    }
#endif
    // No statx (an old kernel, or a sandbox that refuses it).
    struct stat st;
    if (calls.fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? look::vanished : look::failed;
    found = identity_of(st);
    links = static_cast<std::uint64_t>(st.st_nlink);
    return S_ISREG(st.st_mode) ? look::regular : look::other;
}

// The listed folder's file system, looked at once a run (-1 until then):
// an overlay (a container's file system) copies a file of its lower layer
// up, under a new number or birth time, when it is opened for writing; a
// copy-on-write one needs free space for every file it rewrites.
int on_overlay = -1;
int copying_on_write = -1;
// The device of the listed folder, and of the file opened last: a file of
// another (mounted over a name of the folder) is looked at on its own.
std::uint64_t listed_device = 0;
std::uint64_t opened_device = 0;

#if defined(__linux__)
bool copies_on_write(const struct statfs& fs);
#endif

bool listed_on_overlay()
{
#if defined(__linux__)
    if (on_overlay < 0) {
        constexpr decltype(statfs::f_type) overlay = 0x794c7630;
        struct statfs fs;
        struct stat st;
        const bool known = calls.fstatfs(dirfd(listed), &fs) == 0;
        on_overlay = known && fs.f_type == overlay ? 1 : 0;
        copying_on_write = !known ? 1 : copies_on_write(fs) ? 1 : 0;
        listed_device = calls.fstat(dirfd(listed), &st) == 0 ? static_cast<std::uint64_t>(st.st_dev) : 0;
    }
    return on_overlay == 1;
#else
    return false;
#endif
}

// Type, permissions, identity and size of an open file, from one look where
// the host allows.
struct open_look {
    identity id;
    mode_t mode;
    std::int64_t size;
    std::int64_t blocks;  // of 512 bytes, whatever the file system's own
};

bool look_at_open(int fd, open_look& seen)
{
#if XLAT_POSIX_STATX
    constexpr unsigned int needed = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_BLOCKS;
    struct statx sx;
    if (calls.statx(fd, "", AT_EMPTY_PATH, needed | STATX_BTIME, &sx) == 0 && (sx.stx_mask & needed) == needed) {
        seen = {{static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)), sx.stx_ino, birth_stamp(sx)},
                static_cast<mode_t>(sx.stx_mode), static_cast<std::int64_t>(sx.stx_size),
                static_cast<std::int64_t>(sx.stx_blocks)};
        return true;
    }
#endif
    struct stat st;
    if (calls.fstat(fd, &st) != 0)
        return false;
    seen = {identity_of(st), st.st_mode, st.st_size, static_cast<std::int64_t>(st.st_blocks)};
    return true;
}

// The files standard output and standard error write to: never a match,
// or the run's own lines would change their size under the keystream.
identity output_identity(int fd)
{
    struct stat st;
    return calls.fstat(fd, &st) == 0 ? identity_of(st) : identity{};
}

// Another run holding the file or folder would translate some blocks a
// second time, or undo what this run does.
bool lock_exclusively(int fd)
{
    int result;
    do
        result = calls.flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

// Held from before the listing to end_search: a second run over any file of
// the folder is refused before it lists, whichever run starts first.
bool open_and_hold_folder()
{
    if (listed != nullptr)
        calls.closedir(listed);
    listed = calls.opendir(directory);
    if (listed == nullptr)
        return note_errno();
    if (lock_exclusively(dirfd(listed)))
        return true;
    // A folder that cannot be locked at all (a file system without flock)
    // is listed as before; the file locks still keep two runs off one file.
    if (errno != EWOULDBLOCK && errno != EAGAIN)
        return true;
    folder_held_elsewhere = true;
    return note_refusal("another xlat run is translating this folder");
}

// False when the directory cannot be listed whole, or when a match cannot
// be told as it is: its name too long to hold, its look failed, or its
// names to be split by the write.
bool list_matches(const char* pattern)
{
    if (!open_and_hold_folder())
        return false;
    const identity output = output_identity(STDOUT_FILENO);
    const identity error = output_identity(STDERR_FILENO);
    // The file the key was read from (- < key.txt): translated, it would
    // take the key with it.
    const identity key_file = key_from_input ? output_identity(STDIN_FILENO) : identity{};
    on_overlay = -1;
    copying_on_write = -1;
    for (;;) {
        errno = 0;
        const dirent* entry = calls.readdir(listed);
        if (entry == nullptr)
            break;
        const char* name = entry->d_name;
        // A leading dot marks a hidden file.
        if (name[0] == '.' || !matches_pattern(pattern, name))
            continue;
        if (std::strlen(name) >= name_capacity)
            return note_refusal("a name in the folder is too long to hold");
        identity found;
        std::uint64_t links = 0;
        const look seen = look_at(dirfd(listed), name, found, links);
        if (seen == look::failed)
            return note_errno();
        if (seen != look::regular || same_file(found, output) || same_file(found, error) || same_file(found, key_file))
            continue;
        // Copied up, one name of a file with two would become a file of its
        // own: translated once, it would be two files to the restoring run.
        if (links > 1 && listed_on_overlay())
            return note_refusal("a file of the folder has two names on an overlay");
        matches.add(name, found.device, found.file, found.birth, links);
    }
    return errno == 0 || note_errno();
}

// The flag holds the signal, for the run's end to raise again.
void on_interrupt(int signal) { interrupt_flag = signal; }

// The signals that report a fault of xlat itself. A real fault gets the
// action it had before the run (the default, or a sanitizer's handler, say).
constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};

// A code of 0 or less says a process sent the signal (kill, tgkill,
// sigqueue, rt_sigqueueinfo with any code it likes, a timer or message queue
// it set up), and a sender writes any pid it likes, xlat's own included: a
// request to stop like any other, and held. xlat's own abort still ends it,
// since abort takes the default action once a handler returns. A fault the
// kernel raised (a code above 0) gets the action it had: a fault repeats when
// its instruction runs again, with the system's own account of it; anything
// else is raised again, to be taken once the handler returns.
void on_fault(int signal, siginfo_t* info, void*)
{
    const int code = info->si_code;
    if (code <= 0) {
        interrupt_flag = signal;
        return;
    }
    calls.sigaction(signal, &actions_before[signal], nullptr);
    bool repeats = code > 0 && (signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL);
#ifdef BUS_MCEERR_AO
    repeats = repeats && !(signal == SIGBUS && code == BUS_MCEERR_AO);  // a memory error found in passing
#endif
    if (!repeats)
        calls.raise(signal);
}

bool is_fault_signal(int signal)
{
    return std::find(std::begin(fault_signals), std::end(fault_signals), signal) != std::end(fault_signals);
}

#if XLAT_LIBRARY_SIGNALS
// The kernel's own signal set and struct sigaction.
constexpr unsigned kernel_mask_bits = 8 * sizeof(unsigned long);
using kernel_mask = unsigned long[64 / kernel_mask_bits];

struct kernel_action {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    kernel_mask mask;
};

// The C library keeps the signals from 32 up to SIGRTMIN for itself (32 and
// 33 with glibc): sigaction refuses them, yet by default they end the
// process. They are held through the kernel's own call, set up as the
// library set up the held signal model (its return path from a handler
// included); one ignored at start stays ignored.
constexpr int library_signals_most = 8;
kernel_action library_before[library_signals_most];
bool library_changed[library_signals_most];

void hold_library_signals(int model)
{
    kernel_action held;
    if (calls.kernel_sigaction(model, nullptr, &held, sizeof held.mask) != 0 || held.handler != on_interrupt)
        return;
    for (int signal = 32; signal < SIGRTMIN && signal < 32 + library_signals_most; ++signal) {
        kernel_action& was = library_before[signal - 32];
        library_changed[signal - 32] = calls.kernel_sigaction(signal, nullptr, &was, sizeof was.mask) == 0
                                    && was.handler != SIG_IGN
                                    && calls.kernel_sigaction(signal, &held, nullptr, sizeof held.mask) == 0;
    }
}

void release_library_signals()
{
    for (int i = 0; i < library_signals_most; ++i)
        if (library_changed[i]) {
            calls.kernel_sigaction(32 + i, &library_before[i], nullptr, sizeof library_before[i].mask);
            library_changed[i] = false;
        }
}

// The same signals, which the library also takes out of every mask it is
// given: blocked through the kernel's own call. A wait with the open mask
// lets them through.
void block_library_signals()
{
    kernel_mask mask = {};
    for (int signal = 32; signal < SIGRTMIN; ++signal)
        mask[(signal - 1) / kernel_mask_bits] |= 1UL << ((signal - 1) % kernel_mask_bits);
    calls.kernel_sigprocmask(SIG_BLOCK, mask, nullptr, sizeof mask);
}
#endif

// Every signal whose default action ends the process and that can be
// caught, but for the real-time ones, which are a range. The fault signals
// are held only when another process sends them (on_fault). SIGPIPE and
// SIGXFSZ are ignored instead, so that the call fails.
constexpr int terminating_signals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGLOST
    SIGLOST,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

void add_terminating_signals(sigset_t& set)
{
    sigemptyset(&set);
    for (int signal : fault_signals)
        sigaddset(&set, signal);
    for (int signal : terminating_signals)
        sigaddset(&set, signal);
#ifdef SIGRTMIN
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        sigaddset(&set, signal);
#endif
}

// Writes to standard output (or error), waiting while it cannot take bytes
// (a full pipe, or EAGAIN on a non-blocking one). The held signals get
// through while it waits; once one is held the output gets no more waiting,
// so a stalled reader cannot keep the run. Standard error, which carries
// only diagnostics, gets a second at most.
bool write_out(int fd, const char* data, std::size_t size)
{
    bool written = true;
    std::size_t done = 0;
    while (done < size) {
        pollfd output = {fd, POLLOUT, 0};
        const timespec no_wait = {0, 0};
        const timespec a_second = {1, 0};
        const timespec* limit = interrupt_flag != 0 ? &no_wait : fd == STDERR_FILENO ? &a_second : nullptr;
        // Before the run holds them, the mask stays as it is.
        const int ready = calls.ppoll(&output, 1, limit, holding ? &open_mask : nullptr);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            written = false;
            break;
        }
        const ssize_t put = calls.write(fd, data + done, size - done);
        if (put < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (put <= 0) {
            // Standard output's words, for the line that says its report
            // was lost; a diagnostic that fails keeps the file's.
            if (fd == STDOUT_FILENO)
                put < 0 ? note_errno() : note_refusal("the output took none of the line");
            written = false;
            break;
        }
        done += static_cast<std::size_t>(put);
    }
    return written;
}

}  // namespace


search_result find_first(const char* spec, search_record& found)
{
    const std::size_t prefix = directory_prefix_length(spec);
    if (prefix == 0) {
        std::strcpy(directory, ".");
    } else {
        std::memcpy(directory, spec, prefix);
        directory[prefix] = '\0';
    }
    folder_held_elsewhere = false;
    const search_result result = matches.first([&] { return list_matches(spec + prefix); }, found);
    return folder_held_elsewhere ? search_result::held : result;
}

search_result find_next(search_record& found) { return matches.next(found); }

void end_search()
{
    key_from_input = false;
    matches.clear();
    if (listed != nullptr)
        calls.closedir(listed);
    listed = nullptr;
}

// Any entry: a shell expands a wildcard to folders, links and FIFOs too.
bool folder_holds(const char* name)
{
    struct stat st;
    return listed != nullptr && calls.fstatat(dirfd(listed), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

// The open file is the ordinary file the search found, writable, and no
// other run holds it. A file that grants write permission to nobody is
// read-only, also to root.
bool usable_as_found(int fd, const identity& wanted, bool to_write, open_look& seen)
{
    if (!look_at_open(fd, seen))
        return note_errno();
    if (!S_ISREG(seen.mode) || !same_file(seen.id, wanted))
        return note_refusal("another program put another file in its place");
    if (to_write && (seen.mode & 0222) == 0) {
        errno = EACCES;
        return note_errno();
    }
    if (to_write && !lock_exclusively(fd))
        return note_refusal("another program holds it locked");
    return true;
}

// O_NONBLOCK keeps a FIFO or device swapped in after the search from
// blocking the open; it is refused once open.
int open_found(const char* name, int access)
{
    int fd;
    do
        fd = calls.openat(dirfd(listed), name, access | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

handle open_for_update(const search_record& found, file_facts& facts)
{
    if (listed == nullptr)
        return invalid_handle;
    identity wanted = {found.identity[0], found.identity[1], found.identity[2]};
    // On an overlay the file is first checked open for reading, which does
    // not copy it up: a file other than the one found (swapped in after the
    // search, perhaps under the inode number of the one found) is refused
    // there, and while it is open its inode number names no other file.
    // The copy keeps that number, but not the birth time.
    int pinned = -1;
    if (listed_on_overlay()) {
        pinned = open_found(found.name, O_RDONLY);
        open_look seen;
        if (pinned < 0 || !usable_as_found(pinned, wanted, false, seen)) {
            if (pinned < 0)
                note_errno();
            else
                calls.close(pinned);
            return invalid_handle;
        }
        wanted.birth = 0;
    }
    const int fd = open_found(found.name, O_RDWR);
    if (fd < 0)
        note_errno();
    open_look now;
    const bool usable = fd >= 0 && usable_as_found(fd, wanted, true, now);
    if (pinned >= 0)
        calls.close(pinned);
    if (!usable) {
        if (fd >= 0)
            calls.close(fd);
        return invalid_handle;
    }
    facts = {now.size, now.blocks < (now.size + 511) / 512};
    opened_device = now.id.device;
    return fd;
}

namespace {

#if defined(__linux__)
int give_space(int fd, int mode, std::int64_t offset, std::int64_t length)
{
    int result;
    do
        result = calls.fallocate(fd, mode, offset, length);
    while (result != 0 && errno == EINTR);
    return result;
}

// The next hole at or after from, and the data after it: [hole, end), end
// at most size. False when there is none before size.
bool next_hole(int fd, std::int64_t from, std::int64_t size, std::int64_t& hole, std::int64_t& end)
{
    hole = calls.lseek(fd, from, SEEK_HOLE);
    if (hole < 0 || hole >= size)
        return false;
    const off_t data = calls.lseek(fd, hole, SEEK_DATA);
    end = data < 0 || data > size ? size : data;
    return true;
}

// The holes given space so far, to be punched again if a later one cannot
// have it: a file system may list space allocated without writing as data
// once its pages are cached, so the holes cannot be found again.
struct hole_range {
    std::int64_t start, end;
};
// A file with more holes than this gets space for the rest as they are
// written, a failure then put back as any failed write is.
constexpr std::size_t most_holes_recorded = std::size_t{1} << 16;

void punch_back(int fd, const std::vector<hole_range>& given)
{
    for (const hole_range& range : given)
        give_space(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, range.start, range.end - range.start);
}

// Only the holes get space, hole by hole, so that a refused file leaves
// the disk as it was.
bool allocate_holes(int fd, std::int64_t size)
{
    if (calls.lseek(fd, 0, SEEK_HOLE) < 0) {
        // No hole search: the whole file at once, as far as the system can.
        const bool given = give_space(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0;
        return given || errno == EOPNOTSUPP || errno == ENOSYS || note_errno();
    }
    std::vector<hole_range> given;
    std::int64_t hole = 0, end = 0;
    for (std::int64_t at = 0; at < size && given.size() < most_holes_recorded && next_hole(fd, at, size, hole, end);
         at = end) {
        try {
            given.push_back({hole, end});
        } catch (const std::bad_alloc&) {
            return true;  // as for a file of too many holes
        }
        if (give_space(fd, FALLOC_FL_KEEP_SIZE, hole, end - hole) == 0)
            continue;
        // A file system without the call goes on; the first failing write
        // then puts the file back.
        if (errno == EOPNOTSUPP || errno == ENOSYS)
            return true;
        note_errno();
        punch_back(fd, given);
        return false;
    }
    return true;
}

// btrfs, ZFS and bcachefs write every byte written back to new space, and
// every byte put back again: the old space comes free only later, if at
// all (a snapshot or a reflinked copy keeps it).
bool copies_on_write(const struct statfs& fs)
{
    constexpr decltype(statfs::f_type) btrfs = 0x9123683E, zfs = 0x2FC12FC1, bcachefs = static_cast<decltype(statfs::f_type)>(0xCA451A4E);
    return fs.f_type == btrfs || fs.f_type == zfs || fs.f_type == bcachefs;
}

// The file's size again, a 64th of it for the file system's own records of
// the new extents, and 8 MiB more.
bool room_to_copy(int fd, std::int64_t size)
{
    listed_on_overlay();
    if (copying_on_write == 0 && opened_device == listed_device && listed_device != 0)
        return true;
    struct statfs fs;
    if (calls.fstatfs(fd, &fs) != 0 || !copies_on_write(fs))
        return true;
    const auto free_bytes = static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_bsize);
    const auto needed = static_cast<unsigned long long>(size) + static_cast<unsigned long long>(size / 64)
                      + (8ull << 20);
    if (free_bytes >= needed)
        return true;
    errno = ENOSPC;
    return note_errno();
}
#endif

}  // namespace

bool make_room(handle file, const file_facts& facts)
{
#if defined(__linux__)
    const int fd = static_cast<int>(file);
    if (!room_to_copy(fd, facts.size))
        return false;
    return !facts.has_holes || allocate_holes(fd, facts.size);
#else
    (void)file;
    (void)facts;
    return true;
#endif
}

std::int64_t read_at(handle file, std::int64_t offset, void* buffer, std::size_t count)
{
    ssize_t got;
    do
        got = calls.pread(static_cast<int>(file), buffer, count, offset);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        note_errno();
    return got;
}

std::int64_t write_at(handle file, std::int64_t offset, const void* buffer, std::size_t count)
{
    ssize_t put;
    do
        put = calls.pwrite(static_cast<int>(file), buffer, count, offset);
    while (put < 0 && errno == EINTR);
    if (put < 0)
        note_errno();
    else if (put == 0 && count > 0)
        note_refusal("the file system stored none of the bytes");
    return put;
}

// The modification time, to the nanosecond where the file system keeps it:
// another program's write after the run's last sets it anew (within the
// file system's clock step).
bool look_at_file(handle file, file_look& look)
{
    struct stat st;
    if (calls.fstat(static_cast<int>(file), &st) != 0)
        return note_errno();
    look = {st.st_size, static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u
                            + static_cast<std::uint64_t>(st.st_mtim.tv_nsec)};
    return true;
}

std::int64_t file_size(handle file)
{
    struct stat st;
    if (calls.fstat(static_cast<int>(file), &st) == 0)
        return st.st_size;
    note_errno();
    return -1;
}

bool sync(handle file)
{
    int result;
    do
        result = calls.fdatasync(static_cast<int>(file));
    while (result != 0 && errno == EINTR);
    // EINVAL: a file the system cannot synchronise (in /proc, say) keeps no
    // bytes back to write out. EROFS on a file open for writing is a file
    // system that gave up after an error, with the bytes still unwritten.
    return result == 0 || errno == EINVAL || note_errno();
}

std::int64_t write_limit()
{
    rlimit limit;
    if (calls.file_size_limit(&limit) != 0 || limit.rlim_cur == RLIM_INFINITY
        || limit.rlim_cur > static_cast<rlim_t>(INT64_MAX))
        return INT64_MAX;
    return static_cast<std::int64_t>(limit.rlim_cur);
}

bool close(handle file) { return calls.close(static_cast<int>(file)) == 0 || note_errno(); }

// The open file is the one found (the open made sure), so the name's look
// is held against the identity the search recorded: one call.
bool still_found(handle, const search_record& found)
{
    struct stat named;
    if (listed == nullptr || calls.fstatat(dirfd(listed), found.name, &named, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? note_refusal("its name was moved away") : note_errno();
    return (static_cast<std::uint64_t>(named.st_dev) == found.identity[0]
            && static_cast<std::uint64_t>(named.st_ino) == found.identity[1])
        || note_refusal("another file was put in its place");
}

void describe_failure(char* text, std::size_t capacity)
{
    if (capacity == 0)
        return;
    const char* words = failure_words != nullptr ? failure_words : std::strerror(failure_errno);
    std::strncpy(text, words, capacity - 1);
    text[capacity - 1] = '\0';
}

bool write_diagnostic(const char* line, std::size_t length) { return write_out(STDERR_FILENO, line, length); }

bool note_failure(int error)
{
    errno = error;
    return note_errno();
}

// One write for the whole line, so that lines of concurrent runs on one
// pipe do not interleave.
bool write_output(const char* line, std::size_t length) { return write_out(STDOUT_FILENO, line, length); }

namespace {

bool is_open(int fd) { return calls.fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Closed, or open for reading only: no report could ever be written to it.
bool can_take_reports(int fd)
{
    const int flags = calls.fcntl(fd, F_GETFL);
    return flags == -1 ? errno != EBADF : (flags & O_ACCMODE) != O_RDONLY;
}

// A folder or file the run opens must never get a standard descriptor, or
// whatever is written there (a message of the C++ runtime, say) would land in
// it. With no output no report can reach anyone, so the run ends untouched.
void secure_standard_descriptors()
{
    if (!can_take_reports(STDOUT_FILENO)) {
        static const char said[] = "xlat: standard output is closed or read-only, so no report could be written; "
                                   "nothing changed\n";
        if (is_open(STDERR_FILENO))
            write_out(STDERR_FILENO, said, sizeof said - 1);
        exit_process(1);
    }
    // In this order each lowest free descriptor is the one being filled.
    for (int fd : {STDIN_FILENO, STDERR_FILENO}) {
        if (is_open(fd))
            continue;
        const int null = calls.open("/dev/null", O_RDWR | O_NOCTTY);
        if (null != fd) {
            if (null >= 0)
                calls.close(null);
            exit_process(1);
        }
    }
}

}  // namespace

char** start(int&, char** argv)
{
    // The key lies in memory from here on: no core dump holds it, and no
    // other process of the user reads it through /proc or ptrace.
    if (calls.set_dumpable != nullptr)
        calls.set_dumpable(0);
    secure_standard_descriptors();
    return argv;
}

// The run wipes argv itself, which is what other programs read.
void wipe_key_copies() {}

void hold_interrupts()
{
    prepare_flushes();
    // Called again without a release, the actions to put back stay the ones
    // from before the first.
    release_interrupts();
    interrupt_flag = 0;
    sigset_t terminating;
    add_terminating_signals(terminating);
    sigemptyset(&held_signals);
    sigemptyset(&actions_changed);
    for (int signal = 1; signal < NSIG; ++signal) {
        const struct sigaction& was = actions_before[signal];
        // As the shells do: a signal ignored at start-up (nohup, a background
        // job) stays ignored.
        if (sigismember(&terminating, signal) == 1 && calls.sigaction(signal, nullptr, &actions_before[signal]) == 0
            && ((was.sa_flags & SA_SIGINFO) != 0 || was.sa_handler != SIG_IGN))
            sigaddset(&held_signals, signal);
    }
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    action.sa_flags = SA_RESTART;
    action.sa_mask = held_signals;
    struct sigaction fault_action {};
    fault_action.sa_sigaction = on_fault;
    fault_action.sa_flags = SA_RESTART | SA_SIGINFO;
    fault_action.sa_mask = held_signals;
    int model = 0;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&held_signals, signal) != 1)
            continue;
        const bool fault = is_fault_signal(signal);
        if (calls.sigaction(signal, fault ? &fault_action : &action, nullptr) != 0)
            continue;
        sigaddset(&actions_changed, signal);
        if (!fault && model == 0)
            model = signal;
    }
#if XLAT_LIBRARY_SIGNALS
    if (model != 0)
        hold_library_signals(model);
#endif
    // A vanished reader then fails the report, a file-size limit the write,
    // instead of killing the run.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int signal : {SIGPIPE, SIGXFSZ})
        if (calls.sigaction(signal, &ignore, &actions_before[signal]) == 0)
            sigaddset(&actions_changed, signal);
    sigset_t blocked = held_signals;
    for (int signal : fault_signals)
        sigdelset(&blocked, signal);
    // A signal blocked when the run started stays blocked.
    calls.sigprocmask(SIG_BLOCK, &blocked, &open_mask);
    holding = true;
#if XLAT_LIBRARY_SIGNALS
    block_library_signals();
#endif
}

// Every action put back as it was, then the mask: a held signal still
// pending then takes the action it had before the run.
void release_interrupts()
{
    if (!holding)
        return;
    for (int signal = 1; signal < NSIG; ++signal)
        if (sigismember(&actions_changed, signal) == 1)
            calls.sigaction(signal, &actions_before[signal], nullptr);
    sigemptyset(&actions_changed);
#if XLAT_LIBRARY_SIGNALS
    release_library_signals();
#endif
    calls.sigprocmask(SIG_SETMASK, &open_mask, nullptr);
    holding = false;
}

// A held signal sent since the last wait is pending: let through here, its
// handler records it.
bool interrupt_requested()
{
    if (interrupt_flag == 0) {
        const timespec no_wait = {0, 0};
        calls.ppoll(nullptr, 0, &no_wait, &open_mask);
    }
    return interrupt_flag != 0;
}

namespace {

// The default action back and the signal raised again, unblocked: the
// process ends as the signal ends it. Returns where it cannot (a signal the
// C library keeps for itself).
void end_by_signal(int signal)
{
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    if (calls.sigaction(signal, &default_action, nullptr) == 0 && calls.sigprocmask(SIG_UNBLOCK, &only, nullptr) == 0)
        calls.raise(signal);
}

}  // namespace

// A run that a held signal ended (or that failed while one was held) ends
// by that signal once it has said so, as programs that clean up on SIGINT
// do: the shell that started it sees a death by SIGINT, say, and stops its
// loop, where a status of 1 would let it go on.
void exit_process(int status)
{
    if (status != 0 && interrupt_flag != 0)
        end_by_signal(interrupt_flag);
    std::exit(status);
}

}  // namespace xlat::platform

// The terminal.
namespace xlat::platform {
namespace {

int system_window_size(int fd, struct winsize* size) { return ::ioctl(fd, TIOCGWINSZ, size); }

}  // namespace

const posix_terminal_calls system_terminal_calls = {
    ::isatty, ::tcgetattr, ::tcsetattr, ::tcgetpgrp, system_window_size, ::clock_gettime, ::read, ::ttyname, ::getpgrp};
posix_terminal_calls terminal_calls = system_terminal_calls;

namespace {

// A stop asked for while the key is typed (Ctrl-Z, say): the signal, once
// let through in the wait, so that the terminal is put back before the
// process stops; 0 while none came.
volatile std::sig_atomic_t stop_flag = 0;

void on_stop(int signal) { stop_flag = signal; }

constexpr int stop_signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
struct sigaction stop_actions[std::size(stop_signals)];
sigset_t stops_caught;

// One byte of fd into byte, waiting while there is none. The held signals
// (and at the prompt the stops) are let through only while waiting, as for
// the reports, so that one ends the wait. 1: a byte; 0: the input ended or
// failed; -1: interrupted or stopped.
int read_byte(int fd, char* byte)
{
    int result = 0;
    while (interrupt_flag == 0 && stop_flag == 0) {
        pollfd input = {fd, POLLIN, 0};
        const int ready = calls.ppoll(&input, 1, nullptr, &open_mask);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        const ssize_t got = terminal_calls.read(fd, byte, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        result = got == 1 ? 1 : 0;
        break;
    }
    if (interrupt_flag != 0 || stop_flag != 0)
        result = -1;
    return result;
}

// From when the key's mode is set until it is put back, a stop comes to
// on_stop in the waits. A stop ignored at start stays ignored, and one
// blocked stays blocked.
void catch_stops()
{
    stop_flag = 0;
    sigemptyset(&stops_caught);
    struct sigaction action {};
    action.sa_handler = on_stop;
    action.sa_mask = held_signals;
    for (std::size_t i = 0; i < std::size(stop_signals); ++i) {
        const int signal = stop_signals[i];
        if (calls.sigaction(signal, nullptr, &stop_actions[i]) != 0 || stop_actions[i].sa_handler == SIG_IGN
            || sigismember(&open_mask, signal) == 1)
            continue;
        sigaddset(&stops_caught, signal);
        sigaddset(&action.sa_mask, signal);
    }
    for (std::size_t i = 0; i < std::size(stop_signals); ++i)
        if (sigismember(&stops_caught, stop_signals[i]) == 1)
            calls.sigaction(stop_signals[i], &action, nullptr);
    calls.sigprocmask(SIG_BLOCK, &stops_caught, nullptr);
}

// The actions as they were; a stop that came meanwhile is taken as the
// mask lets it through.
void release_stops()
{
    for (std::size_t i = 0; i < std::size(stop_signals); ++i)
        if (sigismember(&stops_caught, stop_signals[i]) == 1)
            calls.sigaction(stop_signals[i], &stop_actions[i], nullptr);
    calls.sigprocmask(SIG_UNBLOCK, &stops_caught, nullptr);
    sigemptyset(&stops_caught);
}

// As OpenBSD's readpassphrase: the terminal already put back, the process
// stops for real with the signal's own action, and goes on once continued.
void stop_for_real(int signal)
{
    release_stops();
    calls.raise(signal);
}

// The key line's bytes from the descriptor host points to; the terminal
// edits the line itself (ICANON).
key_input next_byte(void* host, char& byte)
{
    const int got = read_byte(*static_cast<const int*>(host), &byte);
    if (got < 0)
        return key_input::interrupted;
    if (got == 0)
        return key_input::ended;
    return byte == '\n' ? key_input::line_end : key_input::byte;
}

line_read read_line(int fd, char* line, std::size_t capacity, std::size_t& length, bool whole)
{
    return read_key_line(next_byte, &fd, line, capacity, length, whole);
}

void write_all_to(int fd, const char* text, std::size_t length)
{
    while (length > 0) {
        const ssize_t put = calls.write(fd, text, length);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return;
        text += put;
        length -= static_cast<std::size_t>(put);
    }
}

// Standard error's terminal opened anew, non-blocking: the flag on a
// description of its own, never on the one that other programs share.
int frame_fd = -2;  // -2: not opened yet

int frame_descriptor()
{
    if (frame_fd != -2)
        return frame_fd;
    frame_fd = -1;
    struct stat error;
    const char* name = terminal_calls.ttyname(STDERR_FILENO);
    if (name == nullptr || calls.fstat(STDERR_FILENO, &error) != 0)
        return frame_fd;
    const int fd = calls.open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat opened;
    if (fd >= 0 && (calls.fstat(fd, &opened) != 0 || opened.st_rdev != error.st_rdev)) {
        calls.close(fd);
        return frame_fd;
    }
    frame_fd = fd;
    return frame_fd;
}

// The key's mode set, the prompt written, the line read, and the terminal
// put back with whatever was typed and not read thrown away (TCSAFLUSH), so
// that no half-typed key reaches the shell's next line. stopped: a stop came
// first, and nothing was kept.
line_read read_hidden_once(int fd, const char* prompt, char* line, std::size_t capacity, std::size_t& length,
                           int& stopped)
{
    length = 0;
    stopped = 0;
    termios was;
    if (terminal_calls.tcgetattr(fd, &was) != 0)
        return line_read::none;
    termios hidden = was;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    hidden.c_lflag |= ICANON;
    // TCSAFLUSH: what was typed before the prompt is not taken as the key.
    if (terminal_calls.tcsetattr(fd, TCSAFLUSH, &hidden) != 0)
        return line_read::none;
    catch_stops();
    write_all_to(fd, prompt, std::strlen(prompt));
    line_read result = read_line(fd, line, capacity, length, true);
    if (result == line_read::interrupted && interrupt_flag == 0) {
        stopped = stop_flag;
        length = 0;
    }
    terminal_calls.tcsetattr(fd, TCSAFLUSH, &was);
    if (stopped == 0)
        release_stops();
    // The line end typed was not echoed.
    write_all_to(fd, "\n", 1);
    return result;
}

}  // namespace

bool input_is_terminal() { return terminal_calls.isatty(STDIN_FILENO) == 1; }

line_read read_hidden_line(const char* prompt, char* line, std::size_t capacity, std::size_t& length)
{
    length = 0;
    // The terminal itself: standard output may be redirected, and must stay
    // the reports alone.
    int fd = calls.open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    const bool opened = fd >= 0;
    if (!opened)
        fd = STDIN_FILENO;
    line_read result;
    int stopped;
    // Continued after a stop, the prompt starts again: the shell may have
    // turned echo on meanwhile.
    while ((result = read_hidden_once(fd, prompt, line, capacity, length, stopped)) == line_read::interrupted
           && stopped != 0)
        stop_for_real(stopped);
    if (opened)
        calls.close(fd);
    return result;
}

line_read read_input_line(char* line, std::size_t capacity, std::size_t& length)
{
    key_from_input = true;
    return read_line(STDIN_FILENO, line, capacity, length, false);
}

bool error_is_terminal()
{
    // A background job's line would be drawn over the shell's own.
    return terminal_calls.isatty(STDERR_FILENO) == 1
        && terminal_calls.tcgetpgrp(STDERR_FILENO) == terminal_calls.getpgrp();
}

int error_columns()
{
    winsize size{};
    return terminal_calls.window_size(STDERR_FILENO, &size) == 0 ? size.ws_col : 0;
}

std::int64_t monotonic_ms()
{
    timespec now{};
    terminal_calls.clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool write_error_terminal(const char* text, std::size_t length)
{
    const int fd = frame_descriptor();
    if (fd < 0) {
        // Standard error itself, only while it has room.
        pollfd error = {STDERR_FILENO, POLLOUT, 0};
        const timespec no_wait = {0, 0};
        if (calls.ppoll(&error, 1, &no_wait, nullptr) != 1 || (error.revents & POLLOUT) == 0)
            return false;
    }
    const ssize_t put = calls.write(fd < 0 ? STDERR_FILENO : fd, text, length);
    return put == static_cast<ssize_t>(length);
}

}  // namespace xlat::platform
