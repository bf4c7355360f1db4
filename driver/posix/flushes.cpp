// Flushes in flight together: while the run translates the next files, a
// small pool of threads writes earlier ones out, since a disk and its
// journal commit flushes that are in flight together little slower than
// one.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <iterator>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "driver/platform.h"
#include "driver/posix/calls.h"
#include "driver/posix/layer.h"

namespace xlat::platform {
namespace {

constexpr std::size_t most_in_flight = most_files_in_flight;
// Descriptors kept for the run's own: the standard three, the listed folder,
// the file in hand, and a few for the C library.
constexpr rlim_t descriptors_kept = 16;
// A large file is written out in steps of this, so that the progress line
// can count what has reached the disk.
constexpr std::int64_t flush_step = std::int64_t{64} << 20;

enum class slot_state { free, waiting, running, done, failed };

struct flush_slot {
    int fd = -1;
    std::int64_t size = 0;
    std::int64_t flushed = 0;  // of size, reached the disk
    slot_state state = slot_state::free;
    int error = 0;
};

// fdatasync, as sync does; a file too large to wait on in one piece is
// written out step by step first, each step counted.
int write_out(flush_slot& slot, std::mutex& lock)
{
#if defined(__linux__)
    const bool stepped = slot.size > flush_step && calls.sync_file_range != nullptr;
    for (std::int64_t at = 0; stepped && at < slot.size; at += flush_step) {
        const std::int64_t length = std::min(flush_step, slot.size - at);
        constexpr unsigned int whole = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
        int result;
        do
            result = calls.sync_file_range(slot.fd, at, length, whole);
        while (result != 0 && errno == EINTR);
        if (result != 0)
            break;  // the flush at the end says what went wrong, or counts nothing
        std::lock_guard<std::mutex> guard(lock);
        slot.flushed = at + length;
    }
#else
    (void)lock;
#endif
    int result;
    do
        result = calls.fdatasync(slot.fd);
    while (result != 0 && errno == EINTR);
    // EINVAL: a file the system cannot synchronise keeps no bytes back.
    return result == 0 || errno == EINVAL ? 0 : errno;
}

class flush_pool {
public:
    void prepare()
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (started_ == 0)
            start_worker();
    }

    bool has_workers()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return started_ > 0;
    }

    bool begin(int fd, std::int64_t size)
    {
        std::unique_lock<std::mutex> guard(lock_);
        flush_slot* slot = find(-1);
        if (slot == nullptr)
            return false;
        *slot = {fd, size, 0, slot_state::waiting, 0};
        if (idle_ == 0 && started_ < most_in_flight && !start_worker())
            return false;
        guard.unlock();
        work_.notify_one();
        return true;
    }

    flush_state wait(int fd, int wait_ms, std::int64_t& flushed)
    {
        std::unique_lock<std::mutex> guard(lock_);
        flush_slot* slot = find(fd);
        if (slot == nullptr)
            return flush_state::failed;
        const auto ended = [slot] { return slot->state == slot_state::done || slot->state == slot_state::failed; };
        if (wait_ms < 0)
            done_.wait(guard, ended);
        else
            done_.wait_for(guard, std::chrono::milliseconds(wait_ms), ended);
        flushed = slot->flushed;
        if (!ended())
            return flush_state::running;
        const bool failed = slot->state == slot_state::failed;
        if (failed)
            note_failure(slot->error);
        *slot = {};
        return failed ? flush_state::failed : flush_state::done;
    }

private:
    // The slot of fd; fd -1 finds a free one.
    flush_slot* find(int fd)
    {
        for (flush_slot& slot : slots_)
            if (fd < 0 ? slot.state == slot_state::free : slot.fd == fd && slot.state != slot_state::free)
                return &slot;
        return nullptr;
    }

    // A worker takes no signal, so that every one the run holds reaches the
    // run's own thread and ends its waits. A thread starts with its
    // creator's mask: the creator blocks them all for the moment, through
    // the kernel's own call where the layer has it, since the C library's
    // would put back unblocked the signals it keeps for itself, which the
    // run holds. (No worker is there for a setuid to reach: xlat calls none.)
    bool start_worker()
    {
        bool started = true;
        if (calls.kernel_sigprocmask != nullptr) {
            unsigned long all[64 / (8 * sizeof(unsigned long))], was[sizeof all / sizeof *all];
            std::fill(std::begin(all), std::end(all), ~0UL);
            calls.kernel_sigprocmask(SIG_SETMASK, all, was, sizeof all);
            started = start_thread();
            calls.kernel_sigprocmask(SIG_SETMASK, was, nullptr, sizeof was);
        } else {
            sigset_t all, was;
            sigfillset(&all);
            calls.sigprocmask(SIG_SETMASK, &all, &was);
            started = start_thread();
            calls.sigprocmask(SIG_SETMASK, &was, nullptr);
        }
        return started || started_ > 0;
    }

    bool start_thread()
    {
        try {
            std::thread([this] { work(); }).detach();
        } catch (const std::system_error&) {
            return false;
        }
        ++started_;
        return true;
    }

    void work()
    {
        // The C library opens to every new thread the signals it keeps for
        // itself; this thread takes none.
        if (calls.kernel_sigprocmask != nullptr) {
            unsigned long all[64 / (8 * sizeof(unsigned long))];
            std::fill(std::begin(all), std::end(all), ~0UL);
            calls.kernel_sigprocmask(SIG_BLOCK, all, nullptr, sizeof all);
        }
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            ++idle_;
            flush_slot* slot = nullptr;
            work_.wait(guard, [&] { return (slot = waiting()) != nullptr; });
            --idle_;
            slot->state = slot_state::running;
            guard.unlock();
            const int error = write_out(*slot, lock_);
            guard.lock();
            slot->error = error;
            slot->state = error == 0 ? slot_state::done : slot_state::failed;
            done_.notify_all();
        }
    }

    flush_slot* waiting()
    {
        for (flush_slot& slot : slots_)
            if (slot.state == slot_state::waiting)
                return &slot;
        return nullptr;
    }

    std::mutex lock_;
    std::condition_variable work_, done_;
    flush_slot slots_[most_in_flight];
    std::size_t started_ = 0;
    std::size_t idle_ = 0;
};

// The pool lives as long as the process, its threads waiting for work, and
// is never taken down: a thread still flushing at the exit ends with it. A
// child forked from a process that had one starts a pool of its own, since
// it has none of the parent's threads.
flush_pool* the_pool = nullptr;

void start_a_new_pool() { the_pool = new flush_pool; }

flush_pool& pool()
{
    if (the_pool == nullptr) {
        start_a_new_pool();
        pthread_atfork(nullptr, nullptr, start_a_new_pool);
    }
    return *the_pool;
}

}  // namespace

void prepare_flushes() { pool().prepare(); }

namespace {

// A file whose flush could not be handed to the pool is flushed at once.
struct flushed_at_once {
    int fd = -1;
    int error = 0;
};
flushed_at_once at_once;

}  // namespace

std::size_t flush_slots()
{
    // With no thread to hand flushes to (none could be started), each file
    // is flushed at once, one at a time.
    if (!pool().has_workers())
        return 1;
    rlimit limit;
    if (calls.open_files_limit(&limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return most_in_flight;
    const rlim_t spare = limit.rlim_cur > descriptors_kept ? limit.rlim_cur - descriptors_kept : 0;
    return spare < 1 ? 1 : std::min<std::size_t>(most_in_flight, static_cast<std::size_t>(spare));
}

void flush_begin(handle file, std::int64_t size)
{
    const int fd = static_cast<int>(file);
    if (pool().begin(fd, size))
        return;
    flush_slot slot{fd, size, 0, slot_state::running, 0};
    std::mutex unshared;
    at_once = {fd, write_out(slot, unshared)};
}

flush_state flush_wait(handle file, int wait_ms, std::int64_t& flushed)
{
    const int fd = static_cast<int>(file);
    if (at_once.fd == fd) {
        const int error = at_once.error;
        at_once = {};
        flushed = -1;
        return error == 0 || note_failure(error) ? flush_state::done : flush_state::failed;
    }
    return pool().wait(fd, wait_ms, flushed);
}

void start_write_back(handle file, std::int64_t offset, std::size_t length)
{
#if defined(__linux__)
    if (calls.sync_file_range != nullptr)
        calls.sync_file_range(static_cast<int>(file), offset, static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)offset;
    (void)length;
#endif
}

}  // namespace xlat::platform
