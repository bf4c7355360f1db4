// The DOS platform layer: MS-DOS 3.3 or later, reached through INT 21h by
// way of the table in calls.h.
#include <cstring>

#include "cipher/wipe.h"
#include "driver/dos/calls.h"
#include "driver/key_line.h"
#include "driver/path.h"
#include "driver/platform.h"

// From start.S and the linker script.
extern "C" {
extern volatile std::uint8_t dos_break_flag;
// The error code of the latest critical error (INT 24h's DI).
extern volatile std::uint8_t dos_critical_error;
void dos_break_handler();
void dos_critical_error_handler();
extern char dos_psp[256];
}

namespace xlat::platform {
namespace dos {
namespace {

struct registers {
    std::uint16_t ax;
    std::uint16_t bx;
    std::uint16_t cx;
    std::uint16_t dx;
};

// DOS's error code when it sets the carry flag, 0 otherwise. DS and ES are
// the program's own segment throughout.
std::uint16_t int21(registers& r)
{
    std::uint16_t carry;
    asm volatile("int $0x21\n\tsbb %w4, %w4"
                 : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "=S"(carry)
                 :
                 : "memory", "cc", "edi");
    return carry != 0 ? r.ax : 0;
}

std::uint16_t near_offset(const void* p)
{
    return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(p));
}

std::uint16_t data_segment()
{
    std::uint16_t segment;
    asm("mov %%ds, %w0" : "=r"(segment));
    return segment;
}

far_address system_get_dta()
{
    std::uint16_t segment;
    std::uint16_t offset;
    asm volatile("mov $0x2f, %%ah\n\tint $0x21\n\tmov %%es, %w0\n\tpushw %%ds\n\tpopw %%es"
                 : "=r"(segment), "=b"(offset)
                 :
                 : "eax", "memory", "cc");
    return {segment, offset};
}

void system_set_dta(far_address dta)
{
    asm volatile("pushw %%ds\n\tmov %w0, %%ds\n\tmov $0x1a, %%ah\n\tint $0x21\n\tpopw %%ds"
                 :
                 : "r"(dta.segment), "d"(dta.offset)
                 : "eax", "memory", "cc");
}

std::uint16_t system_find_first(const char* spec, std::uint16_t attributes)
{
    registers r{0x4E00, 0, attributes, near_offset(spec)};
    return int21(r);
}

std::uint16_t system_find_next()
{
    registers r{0x4F00, 0, 0, 0};
    return int21(r);
}

std::uint16_t system_open(const char* path, std::uint8_t mode, std::uint16_t& handle)
{
    registers r{static_cast<std::uint16_t>(0x3D00 | mode), 0, 0, near_offset(path)};
    const std::uint16_t error = int21(r);
    handle = r.ax;
    return error;
}

std::uint16_t system_get_attributes(const char* path, std::uint16_t& attributes)
{
    registers r{0x4300, 0, 0, near_offset(path)};
    const std::uint16_t error = int21(r);
    attributes = r.cx;
    return error;
}

std::uint16_t system_true_name(const char* path, char* canonical)
{
    std::uint16_t ax = 0x6000;
    std::uint16_t si = near_offset(path);
    std::uint16_t di = near_offset(canonical);
    std::uint16_t carry;
    asm volatile("int $0x21\n\tsbb %w3, %w3"
                 : "+a"(ax), "+S"(si), "+D"(di), "=b"(carry)
                 :
                 : "memory", "cc", "ecx", "edx");
    return carry != 0 ? ax : 0;
}

std::uint16_t system_device_info(std::uint16_t handle, std::uint16_t& info)
{
    registers r{0x4400, handle, 0, 0};
    const std::uint16_t error = int21(r);
    info = r.dx;
    return error;
}

std::uint16_t system_read(std::uint16_t handle, void* buffer, std::uint16_t count, std::uint16_t& got)
{
    registers r{0x3F00, handle, count, near_offset(buffer)};
    const std::uint16_t error = int21(r);
    got = error == 0 ? r.ax : 0;
    return error;
}

std::uint16_t system_write(std::uint16_t handle, const void* buffer, std::uint16_t count, std::uint16_t& put)
{
    registers r{0x4000, handle, count, near_offset(buffer)};
    const std::uint16_t error = int21(r);
    put = error == 0 ? r.ax : 0;
    return error;
}

std::uint16_t system_seek(std::uint16_t handle, std::uint32_t offset, std::uint8_t origin, std::uint32_t& position)
{
    registers r{static_cast<std::uint16_t>(0x4200 | origin), handle, static_cast<std::uint16_t>(offset >> 16),
                static_cast<std::uint16_t>(offset)};
    const std::uint16_t error = int21(r);
    position = (static_cast<std::uint32_t>(r.dx) << 16) | r.ax;
    return error;
}

std::uint16_t system_commit(std::uint16_t handle)
{
    registers r{0x6800, handle, 0, 0};
    return int21(r);
}

std::uint16_t system_close(std::uint16_t handle)
{
    registers r{0x3E00, handle, 0, 0};
    return int21(r);
}

void system_check_break()
{
    registers r{0x0B00, 0, 0, 0};
    int21(r);
}

void system_terminate(std::uint8_t status)
{
    asm volatile("int $0x21" : : "a"(static_cast<std::uint16_t>(0x4C00 | status)) : "memory");
    __builtin_unreachable();
}

far_address system_get_vector(std::uint8_t number)
{
    std::uint16_t segment;
    std::uint16_t offset;
    asm volatile("int $0x21\n\tmov %%es, %w0\n\tpushw %%ds\n\tpopw %%es"
                 : "=r"(segment), "=b"(offset)
                 : "a"(static_cast<std::uint16_t>(0x3500 | number))
                 : "memory", "cc");
    return {segment, offset};
}

void system_set_vector(std::uint8_t number, far_address handler)
{
    asm volatile("pushw %%ds\n\tmov %w0, %%ds\n\tint $0x21\n\tpopw %%ds"
                 :
                 : "r"(handler.segment), "d"(handler.offset), "a"(static_cast<std::uint16_t>(0x2500 | number))
                 : "memory", "cc");
}

}  // namespace

const dos_calls system_calls = {
    system_get_dta,
    system_set_dta,
    system_find_first,
    system_find_next,
    system_open,
    system_get_attributes,
    system_true_name,
    system_device_info,
    system_read,
    system_write,
    system_seek,
    system_commit,
    system_close,
    system_check_break,
    system_get_vector,
    system_set_vector,
    system_terminate,
};
dos_calls calls = system_calls;

std::uint16_t environment_segment()
{
    std::uint16_t segment;
    std::memcpy(&segment, dos_psp + 0x2C, sizeof segment);
    return segment;
}

std::uint8_t far_byte(std::uint16_t segment, std::uint16_t offset)
{
    std::uint8_t value;
    asm volatile("mov %w1, %%fs\n\tmovb %%fs:(%%bx), %0" : "=q"(value) : "r"(segment), "b"(offset) : "memory");
    return value;
}

void raise_break() { asm volatile("int $0x23" ::: "memory", "cc"); }

std::uint8_t raise_critical_error(std::uint8_t error_flags, std::uint8_t drive, std::uint16_t error)
{
    std::uint16_t ax = static_cast<std::uint16_t>((error_flags << 8) | drive);
    asm volatile("int $0x24" : "+a"(ax) : "D"(error) : "memory", "cc");
    return static_cast<std::uint8_t>(ax);
}

}  // namespace dos

namespace {

using dos::calls;

// The search record DOS fills (43 bytes).
struct __attribute__((packed)) dta_record {
    std::uint8_t reserved[21];  // DOS's own, kept intact between 4Eh and 4Fh
    std::uint8_t attribute;
    std::uint16_t time;
    std::uint16_t date;
    std::uint32_t size;
    char name[13];
};
static_assert(sizeof(dta_record) == 43);

constexpr std::uint16_t file_not_found = 2;
constexpr std::uint16_t path_not_found = 3;
constexpr std::uint16_t invalid_function = 1;
constexpr std::uint16_t access_denied = 5;
constexpr std::uint16_t seek_error = 25;
constexpr std::uint16_t no_more_files = 18;
// Hidden, system, volume label, directory: mask 0 leaves them out already;
// a DOS that lists one anyway does not get it translated.
constexpr std::uint8_t not_ordinary = 0x02 | 0x04 | 0x08 | 0x10;
constexpr std::uint8_t read_write_exclusive = 0x12;  // others may neither read nor write it
constexpr std::uint16_t is_device = 0x80;
constexpr std::uint16_t read_only = 0x01;
// The greatest offset a seek reaches everywhere: DOSBox takes 42h's offset
// as signed, and DOS 7.1 reaches past it only in a file opened with a flag
// of its extended open, which DOS 3.3 lacks. A larger file could be read on
// but not written back: write_limit refuses it whole.
constexpr std::uint32_t largest_offset = 0x7FFFFFFF;

dta_record dta;
char search_spec[path_capacity];
// The current match: in order (no trailing dot) and as DOS gave it.
char current_name[name_capacity];
char current_dos_name[name_capacity];
// The least names above the current match, ascending, as one whole search
// of the folder found them: DOS lists a folder in its own order, and there
// is no heap to sort in. complete: no name above them was left out.
constexpr std::size_t window_capacity = 64;
struct window_entry {
    char name[name_capacity];
    char dos_name[name_capacity];
};
window_entry window[window_capacity];
std::size_t window_count;
std::size_t window_next;
bool window_complete;
char dos_path[path_capacity];
// The canonical path of the program's own file, empty when DOS did not say.
char own_true_name[dos::true_name_capacity];
char match_true_name[dos::true_name_capacity];
// Where the next read of the open file starts.
// Where DOS's file pointer is, so that a call at that offset needs no seek;
// unknown after a failed call, which no offset equals.
constexpr std::uint32_t unknown_position = 0xFFFFFFFF;
std::uint32_t file_position;
std::uint8_t scratch;

// The layer's latest failure: DOS's error code, or one of the layer's own
// below, kept here since DOS's own record (59h) changes with every call.
std::uint16_t last_error;
constexpr std::uint16_t fail_on_critical_error = 83;  // the INT 24h handler answered Fail
constexpr std::uint16_t critical_error_base = 19;     // INT 24h's codes, as DOS's from 13h on
constexpr std::uint16_t disk_full = 39;               // a write that stored less, with no error
constexpr std::uint16_t is_a_device = 0x100;
constexpr std::uint16_t too_large = 0x101;
constexpr std::uint16_t running_program = 0x102;

struct error_words {
    std::uint16_t code;
    const char* words;
};
// The failures a user can act on; any other is given by its number.
constexpr error_words error_table[] = {
    {2, "File not found"},        {3, "Path not found"},         {4, "Too many open files"},
    {5, "Access denied"},         {6, "Invalid handle"},         {8, "Not enough memory"},
    {15, "Invalid drive"},        {19, "Write protect"},         {21, "Drive not ready"},
    {23, "Data error (CRC)"},     {25, "Seek error"},            {27, "Sector not found"},
    {29, "Write fault"},          {30, "Read fault"},            {31, "General failure"},
    {32, "Sharing violation"},    {33, "Lock violation"},        {disk_full, "Disk full"},
    {is_a_device, "Is a device"}, {too_large, "File too large"}, {running_program, "The running program"},
};

// Notes a failed call's error (0: none) and says whether there was one.
bool failed(std::uint16_t error)
{
    if (error == 0)
        return false;
    last_error = error == fail_on_critical_error ? static_cast<std::uint16_t>(critical_error_base + dos_critical_error)
                                                 : error;
    return true;
}

// One 4Eh or 4Fh on xlat's own DTA, whichever DTA was set before put back.
std::uint16_t search_call(bool first)
{
    const dos::far_address previous = calls.get_dta();
    calls.set_dta({dos::data_segment(), dos::near_offset(&dta)});
    const std::uint16_t error = first ? calls.find_first(search_spec, 0) : calls.find_next();
    calls.set_dta(previous);
    return error;
}

// Some DOS versions give a name without an extension as "A.", others as
// "A": ordered and reported as "A" either way. False for a name that does
// not end within its field, which no file could be opened by.
bool take_name(char* name, char* dos_name)
{
    if (std::memchr(dta.name, '\0', sizeof dta.name) == nullptr)
        return false;
    std::strcpy(dos_name, dta.name);
    std::strcpy(name, dos_name);
    const std::size_t length = std::strlen(name);
    if (length > 0 && name[length - 1] == '.')
        name[length - 1] = '\0';
    return name[0] != '\0';
}

// Puts a name into the window in order, unless it is there already; when
// the window is full the greatest name drops out.
void add_to_window(const char* name, const char* dos_name)
{
    std::size_t at = window_count;
    while (at > 0 && std::strcmp(name, window[at - 1].name) < 0)
        --at;
    if (at > 0 && std::strcmp(name, window[at - 1].name) == 0)
        return;
    if (window_count == window_capacity) {
        window_complete = false;
        if (at == window_capacity)
            return;
        --window_count;
    }
    std::memmove(&window[at + 1], &window[at], (window_count - at) * sizeof window[0]);
    std::strcpy(window[at].name, name);
    std::strcpy(window[at].dos_name, dos_name);
    ++window_count;
}

// A whole search for the least names in byte order above previous (above
// nothing when previous is null).
search_result fill_window(const char* previous)
{
    window_count = 0;
    window_next = 0;
    window_complete = true;
    std::uint16_t error = search_call(true);
    for (; error == 0; error = search_call(false)) {
        if ((dta.attribute & not_ordinary) != 0)
            continue;
        char name[name_capacity];
        char dos_name[name_capacity];
        if (take_name(name, dos_name) && (previous == nullptr || std::strcmp(name, previous) > 0))
            add_to_window(name, dos_name);
    }
    if (error != no_more_files && error != file_not_found && error != path_not_found)
        return search_result::failed;
    return search_result::found;
}

search_result next_from_window(search_record& found)
{
    if (window_next == window_count) {
        if (window_complete)
            return search_result::none;
        char previous[name_capacity];
        std::strcpy(previous, current_name);
        // The last search saw names above previous: finding none now means
        // the folder is gone (a disk changed, say), not that the run is done.
        if (fill_window(previous) == search_result::failed || window_count == 0)
            return search_result::failed;
    }
    const window_entry& next = window[window_next++];
    std::strcpy(current_name, next.name);
    std::strcpy(current_dos_name, next.dos_name);
    std::strcpy(found.name, next.name);
    found.identity[0] = 0;
    found.identity[1] = 0;
    return search_result::found;
}

bool write_all(std::uint16_t handle, const char* text, std::size_t length)
{
    while (length > 0) {
        std::uint16_t put;
        if (calls.write(handle, text, static_cast<std::uint16_t>(length), put) != 0 || put == 0)
            return false;
        text += put;
        length -= put;
    }
    return true;
}

// An interrupt handler of start.S, in the program's one segment.
dos::far_address handler_address(void (*handler)())
{
    return {dos::data_segment(), static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(handler))};
}

// INT 1Bh as it was before the run: DOS does not put it back when the
// program ends, and the BIOS would then call into whatever is loaded next.
dos::far_address saved_break_vector;
bool break_vector_held;

void put_back_break_vector()
{
    if (break_vector_held)
        calls.set_vector(0x1B, saved_break_vector);
    break_vector_held = false;
}

// Between blocks. With BREAK OFF and the output redirected, DOS looks for
// Ctrl-C only when asked; DOSBox's never does, so the keyboard's own buffer
// is looked at too. Ctrl-Break reaches the INT 1Bh handler.
void look_for_break()
{
    calls.check_break();
    if (dos::console_calls.take_ctrl_c())
        dos_break_flag = 1;
}

// DOS 3 and later put the program's path after the environment's strings
// and a word that counts such paths.
void find_own_true_name()
{
    const std::uint16_t segment = dos::environment_segment();
    if (segment == 0)
        return;
    // DOS keeps an environment within 32 KiB; past that it is not one.
    constexpr std::uint16_t environment_limit = 0x8000;
    std::uint16_t at = 0;
    while (dos::far_byte(segment, at) != 0) {
        while (dos::far_byte(segment, at) != 0)
            if (++at == environment_limit)
                return;
        ++at;
    }
    ++at;  // past the empty string that ends them, to the count
    if (dos::far_byte(segment, at) == 0 && dos::far_byte(segment, static_cast<std::uint16_t>(at + 1)) == 0)
        return;
    at = static_cast<std::uint16_t>(at + 2);
    static char program[dos::true_name_capacity];
    std::size_t length = 0;
    for (; length < sizeof program; ++length) {
        program[length] = static_cast<char>(dos::far_byte(segment, static_cast<std::uint16_t>(at + length)));
        if (program[length] == '\0')
            break;
    }
    if (length == 0 || length == sizeof program || calls.true_name(program, own_true_name) != 0)
        own_true_name[0] = '\0';
}

// The running program's own file: rewriting it would leave DOS a program
// of garbage to run next time.
bool is_own_file(const char* path)
{
    if (own_true_name[0] == '\0')
        return false;
    if (failed(calls.true_name(path, match_true_name)))
        return true;  // a name DOS cannot resolve is not opened on a guess
    if (std::strcmp(match_true_name, own_true_name) != 0)
        return false;
    last_error = running_program;
    return true;
}

}  // namespace

char** start(int&, char** argv)
{
    // Before anything can touch a disk, standard output included.
    calls.set_vector(0x24, handler_address(dos_critical_error_handler));
    dos::prepare_calls();
    find_own_true_name();
    return argv;
}

// The arguments lie in the command tail itself, which the run wipes.
void wipe_key_copies() {}

search_result find_first(const char* spec, search_record& found)
{
    std::strcpy(search_spec, spec);
    if (fill_window(nullptr) == search_result::failed)
        return search_result::failed;
    return next_from_window(found);
}

search_result find_next(search_record& found) { return next_from_window(found); }

handle open_for_update(const search_record& found, file_facts& facts)
{
    // The file is opened by the name DOS gave, trailing dot and all.
    compose_target_path(search_spec, std::strcmp(found.name, current_name) == 0 ? current_dos_name : found.name,
                        dos_path);
    const char* path = dos_path;
    last_error = 0;  // none of an earlier file's failures is this one's
    if (is_own_file(path))
        return invalid_handle;
    std::uint16_t file;
    if (failed(calls.open(path, read_write_exclusive, file)))
        return invalid_handle;
    // CON, NUL, PRN and the like open as devices: xlat never reads the
    // keyboard or writes the printer. DOS refuses to open a read-only file
    // for writing, but DOSBox's FAT driver does not, so the attribute is
    // looked at here, once the file is held.
    std::uint16_t info;
    std::uint16_t attributes;
    const bool refused = failed(calls.device_info(file, info)) || failed((info & is_device) != 0 ? is_a_device : 0)
                         || failed(calls.get_attributes(path, attributes))
                         || failed((attributes & (read_only | not_ordinary)) != 0 ? access_denied : 0);
    if (refused) {
        calls.close(file);
        return invalid_handle;
    }
    file_position = 0;
    facts = {file_size(file), false};
    return file;
}

// No stamp: one program runs at a time.
bool look_at_file(handle file, file_look& look)
{
    look = {file_size(file), 0};
    return look.size >= 0;
}

std::int64_t file_size(handle file)
{
    const auto h = static_cast<std::uint16_t>(file);
    std::uint32_t end;
    // The next read or write places the pointer again.
    if (failed(calls.seek(h, 0, 2, end))) {
        file_position = unknown_position;
        return -1;
    }
    file_position = end;
    return end;
}

// FAT has no holes, and DOS cannot say what a write will need.
bool make_room(handle, const file_facts&) { return true; }

// One file at a time: the flush is the file's own, at flush_begin.
namespace {
handle flushed_file = invalid_handle;
bool flush_succeeded = false;
}  // namespace

std::size_t flush_slots() { return 1; }

void flush_begin(handle file, std::int64_t)
{
    flushed_file = file;
    flush_succeeded = sync(file);
}

flush_state flush_wait(handle file, int, std::int64_t& flushed)
{
    flushed = -1;
    const bool succeeded = file == flushed_file && flush_succeeded;
    flushed_file = invalid_handle;
    return succeeded ? flush_state::done : flush_state::failed;
}

void start_write_back(handle, std::int64_t, std::size_t) {}

// DOS runs one program at a time: nothing can rename over the open file.
bool still_found(handle, const search_record&) { return true; }

// One program at a time: there is no other run to keep off the folder.
void end_search() {}

// COMMAND.COM does not expand wildcards, so no KEY comes from a SPEC.
bool folder_holds(const char*) { return false; }

void describe_failure(char* text, std::size_t capacity)
{
    if (capacity == 0)
        return;
    text[0] = '\0';
    if (last_error == 0)
        return;
    const char* words = nullptr;
    for (const error_words& entry : error_table) {
        if (entry.code == last_error)
            words = entry.words;
    }
    char number[sizeof "DOS error 65535"];
    if (words == nullptr) {
        char* end = number + sizeof number;
        *--end = '\0';
        std::uint16_t rest = last_error;
        do
            *--end = static_cast<char>('0' + rest % 10);
        while ((rest /= 10) != 0);
        constexpr char prefix[] = "DOS error ";
        end -= sizeof prefix - 1;
        std::memcpy(end, prefix, sizeof prefix - 1);
        words = end;
    }
    const std::size_t length = std::strlen(words);
    const std::size_t kept = length < capacity ? length : capacity - 1;
    std::memcpy(text, words, kept);
    text[kept] = '\0';
}

namespace {

bool seek_to(std::uint16_t h, std::int64_t offset, std::size_t count)
{
    if (offset < 0 || offset + static_cast<std::int64_t>(count) > largest_offset || count > 0x8000) {
        last_error = too_large;
        return false;
    }
    const auto at = static_cast<std::uint32_t>(offset);
    if (at == file_position)
        return true;
    std::uint32_t position;
    const bool placed = !failed(calls.seek(h, at, 0, position)) && !failed(position != at ? seek_error : 0);
    file_position = placed ? at : unknown_position;
    return placed;
}

}  // namespace

std::int64_t read_at(handle file, std::int64_t offset, void* buffer, std::size_t count)
{
    const auto h = static_cast<std::uint16_t>(file);
    look_for_break();
    const std::size_t wanted = count < 0x8000 ? count : 0x8000;
    std::uint16_t got;
    if (!seek_to(h, offset, wanted))
        return -1;
    if (failed(calls.read(h, buffer, static_cast<std::uint16_t>(wanted), got))) {
        file_position = unknown_position;
        return -1;
    }
    file_position += got;
    return got;
}

std::int64_t write_at(handle file, std::int64_t offset, const void* buffer, std::size_t count)
{
    const auto h = static_cast<std::uint16_t>(file);
    if (count == 0)
        return 0;  // a write of 0 bytes would cut the file there
    if (!seek_to(h, offset, count))
        return -1;
    // DOSBox's FAT driver loses data here: after a read that took the last
    // byte of the file's cluster chain, the next write after a seek back
    // drops what falls in the seek position's sector, yet reports every byte
    // written. A read at a position inside the file, even of zero bytes,
    // clears that state; on DOS it does nothing.
    std::uint16_t none;
    if (failed(calls.read(h, &scratch, 0, none))) {
        file_position = unknown_position;
        return -1;
    }
    std::uint16_t put;
    if (failed(calls.write(h, buffer, static_cast<std::uint16_t>(count), put))) {
        file_position = unknown_position;
        return -1;
    }
    file_position += put;
    // A write that stops short means a full disk: no retry can do better,
    // but what it stored is stored.
    if (put < count)
        last_error = disk_full;
    return put == 0 ? -1 : put;
}

bool sync(handle file)
{
    // DOS before 3.3 has no commit; its close writes the file out.
    const std::uint16_t error = calls.commit(static_cast<std::uint16_t>(file));
    return error == invalid_function || !failed(error);
}

// DOS sets no file-size limit on a program, but no seek reaches past 2 GiB
// less a byte everywhere: a larger file is refused before its first block is
// written back, not half-way.
std::int64_t write_limit() { return largest_offset; }

bool close(handle file) { return !failed(calls.close(static_cast<std::uint16_t>(file))); }

bool write_output(const char* line, std::size_t length) { return write_all(dos::standard_output, line, length); }

void hold_interrupts()
{
    dos_break_flag = 0;
    const dos::far_address handler = handler_address(dos_break_handler);
    calls.set_vector(0x23, handler);
    if (!break_vector_held) {
        saved_break_vector = calls.get_vector(0x1B);
        calls.set_vector(0x1B, handler);
        break_vector_held = true;
    }
}

bool interrupt_requested()
{
    look_for_break();
    return dos_break_flag != 0;
}

// The Ctrl-C handler stays: DOS puts INT 23h back when the program ends.
void release_interrupts() { put_back_break_vector(); }

void exit_process(int status)
{
    put_back_break_vector();
    // The key's copy in the command tail: wiped by the run once read, and
    // here also when the run stopped before it got that far.
    wipe(dos_psp + 0x6C, 0x100 - 0x6C);
    calls.terminate(static_cast<std::uint8_t>(status));
    __builtin_unreachable();
}

}  // namespace xlat::platform

// The console.
namespace xlat::platform {
namespace dos {
namespace {

bool system_key_waiting()
{
    registers r{0x0B00, 0, 0, 0};
    int21(r);
    return (r.ax & 0xFF) != 0;
}

std::uint8_t system_read_key()
{
    registers r{0x0800, 0, 0, 0};
    int21(r);
    return static_cast<std::uint8_t>(r.ax);
}

constexpr std::uint8_t ctrl_c = 0x03;

// Only a Ctrl-C is taken: keys typed ahead for the shell stay.
bool system_take_ctrl_c()
{
    std::uint16_t ax = 0x0100;
    std::uint8_t none;
    asm volatile("int $0x16\n\tsetz %1" : "+a"(ax), "=qm"(none) : : "memory", "cc");
    if (none != 0 || (ax & 0xFF) != ctrl_c)
        return false;
    ax = 0x0000;
    asm volatile("int $0x16" : "+a"(ax) : : "memory", "cc");
    return true;
}

}  // namespace

const dos_console_calls system_console_calls = {system_key_waiting, system_read_key, system_take_ctrl_c};
dos_console_calls console_calls = system_console_calls;

}  // namespace dos

namespace {

constexpr std::uint16_t console_input = 0x01;
constexpr std::uint16_t console_output = 0x02;

bool is_console(std::uint16_t handle, std::uint16_t which)
{
    std::uint16_t info;
    return calls.device_info(handle, info) == 0 && (info & is_device) != 0 && (info & which) != 0;
}

// The video mode's columns (AH) and the page shown (BH).
std::uint16_t video_state(std::uint16_t& page)
{
    std::uint16_t ax = 0x0F00;
    std::uint16_t bx = 0;
    asm volatile("push %%bp\n\tint $0x10\n\tpop %%bp" : "+a"(ax), "+b"(bx) : : "ecx", "edx", "esi", "edi", "memory", "cc");
    page = bx & 0xFF00;
    return ax >> 8;
}

// Through the BIOS, which writes to the screen at once: DOS's console
// output would stop at a Ctrl-S.
void screen_write(const char* text, std::size_t length)
{
    std::uint16_t page;
    video_state(page);
    for (; length > 0; --length, ++text) {
        std::uint16_t ax = static_cast<std::uint16_t>(0x0E00 | static_cast<std::uint8_t>(*text));
        asm volatile("push %%bp\n\tint $0x10\n\tpop %%bp"
                     : "+a"(ax)
                     : "b"(page)
                     : "ecx", "edx", "esi", "edi", "memory", "cc");
    }
}

std::uint16_t bios_word(std::uint16_t offset)
{
    std::uint16_t value;
    asm volatile("mov %w1, %%fs\n\tmovw %%fs:(%%bx), %0" : "=r"(value) : "r"(std::uint16_t{0x40}), "b"(offset) : "memory");
    return value;
}

// The BIOS keeps the keys typed in a ring at 40h:1Eh (or where 40h:80h
// says) after they are read: cleared once the key is in. Keys typed after
// the line's end are thrown away first, so that none of a half-typed key
// reaches the shell.
void forget_typed_keys()
{
    while (dos::console_calls.key_waiting())
        dos::console_calls.read_key();
    asm volatile("cli" ::: "memory");
    std::uint16_t start = bios_word(0x80);
    std::uint16_t end = bios_word(0x82);
    if (start < 0x1E || end <= start || end > 0x100) {
        start = 0x1E;
        end = 0x3E;
    }
    if (bios_word(0x1A) == bios_word(0x1C)) {
        for (std::uint16_t at = start; at < end; at = static_cast<std::uint16_t>(at + 2))
            asm volatile("mov %w0, %%fs\n\tmovw $0, %%fs:(%%bx)" : : "r"(std::uint16_t{0x40}), "b"(at) : "memory");
    }
    asm volatile("sti" ::: "memory");
}

}  // namespace

bool input_is_terminal() { return is_console(0, console_input); }

// COMMAND.COM cannot redirect handle 2, so it is the console: written
// through the BIOS, which a Ctrl-S does not stop. Elsewhere (a shell that
// redirects it) by DOS's own call, where XLATFI.COM injects no fault.
bool write_diagnostic(const char* line, std::size_t length)
{
    if (is_console(dos::standard_error, console_output)) {
        screen_write(line, length);
        return true;
    }
    while (length > 0) {
        std::uint16_t put;
        if (dos::system_calls.write(dos::standard_error, line, static_cast<std::uint16_t>(length), put) != 0
            || put == 0)
            return false;
        line += put;
        length -= put;
    }
    return true;
}

namespace {

// The key typed at the console, through the BIOS, which echoes nothing;
// Backspace takes back the last byte. Ctrl-Break sets the flag.
key_input next_typed_key(void*, char& byte)
{
    for (;;) {
        if (dos_break_flag != 0)
            return key_input::interrupted;
        if (!dos::console_calls.key_waiting())
            continue;
        const std::uint8_t typed = dos::console_calls.read_key();
        if (typed == '\r')
            return key_input::line_end;
        // DOSBox hands Ctrl-C on as a character, which no key may hold.
        if (typed == dos::ctrl_c)
            return key_input::interrupted;
        if (typed == '\b')
            return key_input::erase;
        byte = static_cast<char>(typed);
        return key_input::byte;
    }
}

// Standard input's bytes by DOS's own call, not counted by XLATFI.COM's
// faults.
key_input next_input_byte(void*, char& byte)
{
    std::uint16_t got;
    if (dos::system_calls.read(0, &byte, 1, got) != 0 || got == 0)
        return key_input::ended;
    return byte == '\n' ? key_input::line_end : key_input::byte;
}

}  // namespace

line_read read_hidden_line(const char* prompt, char* line, std::size_t capacity, std::size_t& length)
{
    screen_write(prompt, std::strlen(prompt));
    const line_read result = read_key_line(next_typed_key, nullptr, line, capacity, length, true);
    forget_typed_keys();
    screen_write("\r\n", 2);
    return result;
}

line_read read_input_line(char* line, std::size_t capacity, std::size_t& length)
{
    const line_read result = read_key_line(next_input_byte, nullptr, line, capacity, length, false);
    return dos_break_flag != 0 ? line_read::interrupted : result;
}

// Handle 2 is the console under COMMAND.COM, whatever handle 1 is.
bool error_is_terminal() { return is_console(dos::standard_error, console_output); }

int error_columns()
{
    std::uint16_t page;
    return video_state(page);
}

std::int64_t monotonic_ms()
{
    // The BIOS's count of 18.2 Hz ticks since midnight, where it starts
    // again.
    static std::uint32_t last;
    static std::uint32_t midnights;
    std::uint32_t ticks;
    asm volatile("mov %w1, %%fs\n\tmovl %%fs:0x6c, %0" : "=r"(ticks) : "r"(std::uint16_t{0x40}) : "memory");
    if (ticks < last)
        ++midnights;
    last = ticks;
    return (static_cast<std::int64_t>(midnights) * 0x1800B0 + ticks) * 55;
}

bool write_error_terminal(const char* text, std::size_t length)
{
    screen_write(text, length);
    return true;
}

}  // namespace xlat::platform
