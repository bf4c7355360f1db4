// The armed fault, placed by the byte of the file it falls on: each read
// and write names its offset, so the file's position is the call's own,
// whatever the host's call size.
#include "inject/injector.h"

namespace xlat::inject {
namespace {

fault armed_fault;
bool armed = false;
bool hit = false;
bool disk_full = false;  // a full fault stored its part: the next write fails
// The open file the fault may fall on: the one it names, or any file.
platform::handle target = platform::invalid_handle;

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

void strike()
{
    armed = false;
    hit = true;
    disk_full = false;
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
    set_host_error(failure::full);
    return -1;
}

}  // namespace

void arm(const fault& armed_with)
{
    armed_fault = armed_with;
    armed = armed_with.call != call_kind::none;
    hit = false;
    disk_full = false;
    target = platform::invalid_handle;
}

void disarm() { arm(fault{}); }

bool struck() { return hit; }

}  // namespace xlat::inject

namespace xlat::platform {

using inject::call_kind;
using inject::effect_kind;
using inject::failure;

search_result injected_find_first(const char* spec, search_record& found)
{
    if (inject::strikes(call_kind::list)) {
        inject::strike();
        inject::set_host_error(failure::denied);
        return search_result::failed;
    }
    return find_first(spec, found);
}

handle injected_open_for_update(const search_record& found, file_facts& facts)
{
    const bool named = inject::names(found.name);
    if (named && inject::strikes(call_kind::open)) {
        inject::strike();
        inject::set_host_error(failure::denied);
        return invalid_handle;
    }
    const handle file = open_for_update(found, facts);
    if (named && file != invalid_handle)
        inject::target = file;
    return file;
}

std::int64_t injected_read_at(handle file, std::int64_t offset, void* buffer, std::size_t count)
{
    if (inject::strikes(file, call_kind::read) && inject::reaches(offset, count)) {
        inject::strike();
        if (inject::armed_fault.effect == effect_kind::fail) {
            inject::set_host_error(failure::io);
            return -1;
        }
        count = static_cast<std::size_t>(inject::armed_fault.byte - offset);
    }
    return read_at(file, offset, buffer, count);
}

std::int64_t injected_write_at(handle file, std::int64_t offset, const void* buffer, std::size_t count)
{
    if (inject::strikes(file, call_kind::write) && (inject::disk_full || inject::reaches(offset, count))) {
        const effect_kind effect = inject::armed_fault.effect;
        const auto before = static_cast<std::size_t>(inject::armed_fault.byte - offset);
        if (inject::disk_full || (effect == effect_kind::full && before == 0)) {
            inject::strike();
            inject::set_host_error(failure::full);
            return -1;
        }
        if (effect == effect_kind::full) {
            // What falls before the byte is stored; the next write fails.
            inject::disk_full = true;
            return write_at(file, offset, buffer, before);
        }
        inject::strike();
        if (effect == effect_kind::torn)
            return inject::torn_write(file, offset, buffer, count);
        if (effect == effect_kind::fail) {
            inject::set_host_error(failure::io);
            return -1;
        }
        count = before;
    }
    return write_at(file, offset, buffer, count);
}

bool injected_sync(handle file)
{
    if (inject::strikes(file, call_kind::flush)) {
        inject::strike();
        inject::set_host_error(failure::io);
        return false;
    }
    return sync(file);
}

bool injected_close(handle file)
{
    const bool fails = inject::strikes(file, call_kind::close);
    if (file == inject::target)
        inject::target = invalid_handle;
    const bool closed = close(file);
    if (!fails)
        return closed;
    inject::strike();
    inject::set_host_error(failure::io);
    return false;
}

}  // namespace xlat::platform
