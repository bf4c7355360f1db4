// Flushes in flight together on Windows: while the run translates the next
// files, a small pool of threads calls FlushFileBuffers on earlier ones, as
// the POSIX layer's pool calls fdatasync.
// The system's headers first, as in the layer's other file: the C++
// library's own would define NOMINMAX otherwise.
#include "driver/win32/calls.h"

#include "driver/platform.h"
#include "driver/win32/layer.h"

namespace xlat::platform {

const win32_thread_calls system_thread_calls = {::CreateThread,
                                                ::AcquireSRWLockExclusive,
                                                ::ReleaseSRWLockExclusive,
                                                ::SleepConditionVariableSRW,
                                                ::WakeConditionVariable,
                                                ::WakeAllConditionVariable,
                                                ::Sleep,
                                                ::GetTickCount64,
                                                ::CreateEventW,
                                                ::SetEvent,
                                                ::ResetEvent,
                                                ::DuplicateHandle};
win32_thread_calls thread_calls = system_thread_calls;

namespace {

constexpr std::size_t most_in_flight = most_files_in_flight;

enum class slot_state { free, waiting, running, done, failed };

struct flush_slot {
    HANDLE file = INVALID_HANDLE_VALUE;
    slot_state state = slot_state::free;
    DWORD error = 0;
};

// The pool's state, under one lock; its threads live as long as the
// process, waiting for work.
struct flush_pool {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE work = CONDITION_VARIABLE_INIT;
    CONDITION_VARIABLE done = CONDITION_VARIABLE_INIT;
    flush_slot slots[most_in_flight];
    std::size_t started = 0;
    std::size_t idle = 0;
};
flush_pool pool;

flush_slot* find(HANDLE file)
{
    for (flush_slot& slot : pool.slots)
        if (file == INVALID_HANDLE_VALUE ? slot.state == slot_state::free
                                         : slot.file == file && slot.state != slot_state::free)
            return &slot;
    return nullptr;
}

flush_slot* waiting()
{
    for (flush_slot& slot : pool.slots)
        if (slot.state == slot_state::waiting)
            return &slot;
    return nullptr;
}

DWORD WINAPI work(LPVOID)
{
    thread_calls.acquire(&pool.lock);
    for (;;) {
        flush_slot* slot;
        ++pool.idle;
        while ((slot = waiting()) == nullptr)
            thread_calls.sleep_on(&pool.work, &pool.lock, INFINITE, 0);
        --pool.idle;
        slot->state = slot_state::running;
        const HANDLE file = slot->file;
        thread_calls.release(&pool.lock);
        const DWORD error = calls.flush_file_buffers(file) != 0 ? 0 : GetLastError();
        thread_calls.acquire(&pool.lock);
        slot->error = error;
        slot->state = error == 0 ? slot_state::done : slot_state::failed;
        thread_calls.wake_all(&pool.done);
    }
}

// The lock held. A thread that cannot be started leaves the flush to the
// threads there are, or to flush_wait.
void start_worker()
{
    const HANDLE thread = thread_calls.create_thread(nullptr, 64 * 1024, work, nullptr, 0, nullptr);
    if (thread == nullptr)
        return;
    calls.close_handle(thread);
    ++pool.started;
}

}  // namespace

std::size_t flush_slots() { return most_in_flight; }

void flush_begin(handle file, std::int64_t)
{
    thread_calls.acquire(&pool.lock);
    flush_slot* slot = find(INVALID_HANDLE_VALUE);
    if (slot != nullptr) {
        *slot = {reinterpret_cast<HANDLE>(file), slot_state::waiting, 0};
        if (pool.idle == 0 && pool.started < most_in_flight)
            start_worker();
        if (pool.started == 0)
            *slot = {};  // flushed by flush_wait itself
    }
    thread_calls.release(&pool.lock);
    thread_calls.wake_one(&pool.work);
}

flush_state flush_wait(handle file, int wait_ms, std::int64_t& flushed)
{
    flushed = -1;  // Windows does not say how far a flush has come
    const HANDLE wanted = reinterpret_cast<HANDLE>(file);
    thread_calls.acquire(&pool.lock);
    flush_slot* slot = find(wanted);
    if (slot == nullptr) {
        thread_calls.release(&pool.lock);
        return sync(file) ? flush_state::done : flush_state::failed;
    }
    const DWORD limit = wait_ms < 0 ? INFINITE : static_cast<DWORD>(wait_ms);
    while (slot->state != slot_state::done && slot->state != slot_state::failed)
        if (thread_calls.sleep_on(&pool.done, &pool.lock, limit, 0) == 0 && limit != INFINITE)
            break;
    const slot_state state = slot->state;
    const DWORD error = slot->error;
    if (state == slot_state::done || state == slot_state::failed)
        *slot = {};
    thread_calls.release(&pool.lock);
    if (state == slot_state::failed)
        note_failure(error);
    return state == slot_state::done   ? flush_state::done
         : state == slot_state::failed ? flush_state::failed
                                       : flush_state::running;
}

// Windows writes a file's pages out on its own schedule; a flush at the end
// is the one promise.
void start_write_back(handle, std::int64_t, std::size_t) {}

}  // namespace xlat::platform
