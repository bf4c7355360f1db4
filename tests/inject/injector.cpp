// The armed fault, placed by the byte of the file it falls on: each read
// and write names its offset, so the file's position is the call's own,
// whatever the host's call size.
#include "inject/injector.h"

namespace xlat::inject {
namespace {

fault armed_fault;
bool armed = false;
// The open file the fault may fall on: the one it names, or any file.
platform::handle target = platform::invalid_handle;
// The latest call the run made failed here, as this: its words are the
// injector's to give.
bool failed_here = false;
failure failed_as = failure::write_fault;

char folded(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// DOS folds the case of names; the table never names two files that differ
// only in it.
bool names(const char* name)
{
    if (armed_fault.file[0] == '\0')
        return true;
    std::size_t at = 0;
    for (; armed_fault.file[at] != '\0' && name[at] != '\0'; ++at) {
        if (folded(armed_fault.file[at]) != folded(name[at]))
            return false;
    }
    return armed_fault.file[at] == name[at];
}

bool strikes(call_kind call) { return armed && armed_fault.call == call; }

bool strikes(platform::handle file, call_kind call) { return strikes(call) && file == target; }

// A call of count bytes at offset reaches the fault's byte; a short one must
// leave at least a byte before it.
bool reaches(std::int64_t offset, std::size_t count)
{
    const std::int64_t first = armed_fault.effect == effect_kind::short_ ? offset + 1 : offset;
    return armed_fault.byte >= first && armed_fault.byte < offset + static_cast<std::int64_t>(count);
}

void strike() { armed = false; }

// The call fails here, as kind.
std::int64_t fail(failure kind)
{
    strike();
    failed_here = true;
    failed_as = kind;
    return -1;
}

// The host's own answer, whose failure is the layer's to describe.
template <class Result>
Result forward(Result result)
{
    failed_here = false;
    return result;
}

// The first torn_bytes of the call stored, however many calls the host
// takes for them; then the whole call fails.
std::int64_t torn_write(platform::handle file, std::int64_t offset, const void* buffer, std::size_t count)
{
    const std::size_t part = count < torn_bytes ? count : torn_bytes;
    for (std::size_t done = 0; done < part;) {
        const std::int64_t put = platform::write_at(file, offset + static_cast<std::int64_t>(done),
                                                    static_cast<const char*>(buffer) + done, part - done);
        if (put <= 0)
            break;
        done += static_cast<std::size_t>(put);
    }
    return fail(failure::full);
}

}  // namespace

void arm(const fault& armed_with)
{
    armed_fault = armed_with;
    armed = armed_with.call != call_kind::none;
    target = platform::invalid_handle;
    failed_here = false;
}

void disarm() { arm(fault{}); }

}  // namespace xlat::inject

namespace xlat::platform {

using inject::call_kind;
using inject::effect_kind;
using inject::failure;

search_result injected_find_first(const char* spec, search_record& found)
{
    if (inject::strikes(call_kind::list)) {
        inject::fail(failure::denied);
        return search_result::failed;
    }
    return inject::forward(find_first(spec, found));
}

handle injected_open_for_update(const search_record& found, file_facts& facts)
{
    const bool named = inject::names(found.name);
    if (named && inject::strikes(call_kind::open)) {
        inject::fail(failure::denied);
        return invalid_handle;
    }
    const handle file = inject::forward(open_for_update(found, facts));
    if (named && file != invalid_handle)
        inject::target = file;
    return file;
}

std::int64_t injected_read_at(handle file, std::int64_t offset, void* buffer, std::size_t count)
{
    if (inject::strikes(file, call_kind::read) && inject::reaches(offset, count)) {
        if (inject::armed_fault.effect == effect_kind::fail)
            return inject::fail(failure::read_fault);
        inject::strike();
        count = static_cast<std::size_t>(inject::armed_fault.byte - offset);
    }
    return inject::forward(read_at(file, offset, buffer, count));
}

// full: the disk has room up to the byte. A write before it stores up to
// it, however many calls that takes; the first at or after it fails.
std::int64_t injected_write_at(handle file, std::int64_t offset, const void* buffer, std::size_t count)
{
    if (!inject::strikes(file, call_kind::write))
        return inject::forward(write_at(file, offset, buffer, count));
    const effect_kind effect = inject::armed_fault.effect;
    const std::int64_t byte = inject::armed_fault.byte;
    if (effect == effect_kind::full && offset >= byte)
        return inject::fail(failure::full);
    if (!inject::reaches(offset, count))
        return inject::forward(write_at(file, offset, buffer, count));
    const auto before = static_cast<std::size_t>(byte - offset);
    if (effect == effect_kind::full)
        return inject::forward(write_at(file, offset, buffer, before));
    if (effect == effect_kind::torn) {
        inject::strike();
        return inject::torn_write(file, offset, buffer, count);
    }
    if (effect == effect_kind::fail)
        return inject::fail(failure::write_fault);
    inject::strike();
    return inject::forward(write_at(file, offset, buffer, before));
}

bool injected_sync(handle file)
{
    if (inject::strikes(file, call_kind::flush))
        return inject::fail(failure::write_fault) == 0;
    return inject::forward(sync(file));
}

// The flush of a file in flight ends as failed: the file the fault names,
// else the first whose flush the run waits for.
flush_state injected_flush_wait(handle file, int wait_ms, std::int64_t& flushed)
{
    const flush_state state = flush_wait(file, wait_ms, flushed);
    if (state == flush_state::running)
        return state;
    if (inject::strikes(call_kind::flush) && (inject::armed_fault.file[0] == '\0' || file == inject::target)) {
        inject::fail(failure::write_fault);
        return flush_state::failed;
    }
    return inject::forward(state);
}

bool injected_close(handle file)
{
    const bool fails = inject::strikes(file, call_kind::close);
    if (file == inject::target)
        inject::target = invalid_handle;
    const bool closed = inject::forward(close(file));
    if (fails)
        return inject::fail(failure::write_fault) == 0;
    return closed;
}

void injected_describe_failure(char* text, std::size_t capacity)
{
    if (inject::failed_here)
        inject::describe_host_error(inject::failed_as, text, capacity);
    else
        describe_failure(text, capacity);
}

}  // namespace xlat::platform
