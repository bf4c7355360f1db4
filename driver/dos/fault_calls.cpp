// XLATFI.COM: XLAT.COM with one fault injected at the INT 21h boundary, for
// tests under DOS emulators, which raise neither Ctrl-C nor critical errors
// when run headless. The environment variable XLATFI names the fault, in
// the words of the table every host plays (tests/faults.txt):
//
//   CALL@BYTE EFFECT [NAME]  CALL is read or write: the call that would
//                  reach byte BYTE of the file (of the file NAME, else of
//                  any file) meets EFFECT: fail (the call fails, nothing
//                  stored), full (a write stores what falls before BYTE and
//                  the next write stores nothing, as on a full disk) or
//                  short (the call stops before BYTE, without an error).
//   CALL EFFECT [NAME]  CALL is open, flush, close or list: the first such
//                  call on the file NAME (else the run's first) fails.
//
// and in counts of calls, for what only DOS has:
//
//   CALL:N:EFFECT  CALL is find, open, read, write, seek, commit or close: the Nth
//                  such call of the run, counted from 1, meets EFFECT:
//                    fail   DOS sets the carry flag; the call does nothing
//                           (a find, 4Eh, finds no path, as for a disk
//                           taken out).
//                    short  (read and write only) half the count, at least
//                           one byte less, goes on to DOS.
//                    far    (seek only) a seek to the end reports it 2 GiB
//                           further on, as for a file past 2 GiB; any
//                           other seek goes on unchanged.
//   ctrlc:N        INT 23h is raised just before the Nth read, as DOS does
//                  for a Ctrl-C; the read then goes on.
//   crit:N         the Nth write meets a critical error, a write-protected
//                  disk: INT 24h is raised, and the handler's answer, Fail,
//                  fails the write with error 83.
//   prompt:N       INT 23h is raised just before the Nth look at the
//                  keyboard while a key is typed at the prompt (KEY -), as
//                  DOS does for a Ctrl-C there.
//
// Reads and writes are counted only on the files translated and with a
// count above zero: not the lines on standard output, nor the zero-byte
// read before each write. Every 42h counts as a seek: two each time the run
// asks for a file's size (to the end and back), and one before each block
// is written back. A fault by byte follows the file's position through the
// seeks, reads and writes on it. Without XLATFI the program is XLAT.COM; a
// value it cannot parse prints "XLATFI not understood." and ends with
// status 3 before any file is searched.
#include <cstring>

#include "driver/dos/calls.h"
#include "driver/platform.h"

namespace xlat::platform::dos {
namespace {

enum class fault_call { none, find, open, read, write, seek, commit, close, ctrlc, crit, prompt };

struct call_name {
    const char* name;
    fault_call call;
};

constexpr call_name call_names[] = {
    {"find", fault_call::find},     {"open", fault_call::open},   {"read", fault_call::read},
    {"write", fault_call::write},
    {"seek", fault_call::seek},     {"commit", fault_call::commit}, {"close", fault_call::close},
    {"ctrlc", fault_call::ctrlc},   {"crit", fault_call::crit},   {"prompt", fault_call::prompt},
    {"flush", fault_call::commit},  {"list", fault_call::find},
};

constexpr std::uint16_t path_not_found = 3;
constexpr std::uint16_t access_denied = 5;
constexpr std::uint16_t seek_error = 25;
constexpr std::uint16_t write_fault = 29;
constexpr std::uint16_t read_fault = 30;
constexpr std::uint16_t fail_on_critical_error = 83;
// INT 24h's AH: a write to the data area; Fail, Retry and Ignore allowed.
constexpr std::uint8_t write_error_flags = 0x01 | 0x06 | 0x08 | 0x10 | 0x20;
constexpr std::uint16_t write_protected = 0;
constexpr std::uint8_t fail_answer = 3;
constexpr std::uint8_t from_end = 2;
constexpr std::uint32_t far_distance = 0x80000000;

fault_call fault = fault_call::none;
std::uint32_t fault_number;
bool fault_short;
bool fault_far;
bool fault_full;

// A fault on a file, by byte or at its first call: the file's handle once
// opened, and its position.
constexpr std::uint16_t no_handle = 0xFFFF;
bool by_file;
bool by_byte;
bool armed = true;
bool disk_full;  // a full fault has stored its part: the next write stores nothing
std::uint32_t fault_byte;
char fault_name[16];
std::uint16_t fault_handle = no_handle;
std::uint32_t fault_position;

std::uint32_t finds, opens, reads, writes, seeks, commits, closes, looks;

dos_calls inner;
dos_console_calls console_inner;

char setting[32];

// Nth call of its kind: counts it, and says whether the fault strikes.
bool strikes(std::uint32_t& counter, fault_call call)
{
    ++counter;
    return fault == call && counter == fault_number;
}

// The file's fault strikes this call of kind call on handle.
bool strikes_file(std::uint16_t handle, fault_call call)
{
    return by_file && armed && fault == call && handle == fault_handle;
}

// A call of count bytes at the file's position reaches the fault's byte;
// a short one must leave at least a byte before it.
bool reaches(std::uint16_t count)
{
    const std::uint32_t first = fault_short ? fault_position + 1 : fault_position;
    return fault_byte >= first && fault_byte < fault_position + count;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// path names the fault's file (every file, where the fault names none).
bool names_fault_file(const char* path)
{
    const std::size_t length = std::strlen(path), name = std::strlen(fault_name);
    if (name > length)
        return false;
    const char* tail = path + length - name;
    if (tail != path && tail[-1] != '\\' && tail[-1] != '/' && tail[-1] != ':')
        return false;
    for (std::size_t i = 0; i < name; ++i) {
        if (upper(tail[i]) != upper(fault_name[i]))
            return false;
    }
    return true;
}

std::uint16_t faulty_find_first(const char* spec, std::uint16_t attributes)
{
    if (strikes(finds, fault_call::find))
        return path_not_found;
    return inner.find_first(spec, attributes);
}

std::uint16_t faulty_open(const char* path, std::uint8_t mode, std::uint16_t& handle)
{
    if (by_file) {
        const bool named = names_fault_file(path);
        if (named && armed && fault == fault_call::open) {
            armed = false;
            return access_denied;
        }
        const std::uint16_t error = inner.open(path, mode, handle);
        if (error == 0) {
            fault_handle = named ? handle : no_handle;
            fault_position = 0;
        }
        return error;
    }
    if (strikes(opens, fault_call::open))
        return access_denied;
    return inner.open(path, mode, handle);
}

std::uint16_t faulty_read(std::uint16_t handle, void* buffer, std::uint16_t count, std::uint16_t& got)
{
    if (count == 0)
        return inner.read(handle, buffer, count, got);
    ++reads;
    if (fault == fault_call::ctrlc && reads == fault_number)
        raise_break();
    if (by_file) {
        if (strikes_file(handle, fault_call::read) && by_byte && reaches(count)) {
            armed = false;
            if (!fault_short) {
                got = 0;
                return read_fault;
            }
            count = static_cast<std::uint16_t>(fault_byte - fault_position);
        }
    } else if (fault == fault_call::read && reads == fault_number) {
        if (!fault_short) {
            got = 0;
            return read_fault;
        }
        count /= 2;
    }
    const std::uint16_t error = inner.read(handle, buffer, count, got);
    if (error == 0 && handle == fault_handle)
        fault_position += got;
    return error;
}

std::uint16_t faulty_write(std::uint16_t handle, const void* buffer, std::uint16_t count, std::uint16_t& put)
{
    if (handle == standard_output || count == 0)
        return inner.write(handle, buffer, count, put);
    ++writes;
    if (fault == fault_call::crit && writes == fault_number) {
        put = 0;
        if (raise_critical_error(write_error_flags, 2, write_protected) == fail_answer)
            return fail_on_critical_error;
        exit_process(2);  // any other answer is a fault of the handler
    }
    if (by_file) {
        if (strikes_file(handle, fault_call::write) && (disk_full || reaches(count))) {
            put = 0;
            const auto before = static_cast<std::uint16_t>(fault_byte - fault_position);
            // A full disk stores what falls before the byte, then nothing.
            if (disk_full || (fault_full && before == 0)) {
                armed = false;
                return 0;
            }
            if (!fault_short && !fault_full) {
                armed = false;
                return write_fault;
            }
            disk_full = fault_full;
            armed = fault_full;
            count = before;
        }
    } else if (fault == fault_call::write && writes == fault_number) {
        put = 0;
        if (!fault_short)
            return write_fault;
        count /= 2;
        if (count == 0)
            return 0;  // DOS would cut the file at a write of 0 bytes
    }
    const std::uint16_t error = inner.write(handle, buffer, count, put);
    if (error == 0 && handle == fault_handle)
        fault_position += put;
    return error;
}

std::uint16_t faulty_seek(std::uint16_t handle, std::uint32_t offset, std::uint8_t origin, std::uint32_t& position)
{
    if (strikes(seeks, fault_call::seek)) {
        if (!fault_far)
            return seek_error;
        const std::uint16_t error = inner.seek(handle, offset, origin, position);
        if (origin == from_end)
            position += far_distance;
        return error;
    }
    const std::uint16_t error = inner.seek(handle, offset, origin, position);
    if (error == 0 && handle == fault_handle)
        fault_position = position;
    return error;
}

bool faulty_key_waiting()
{
    if (strikes(looks, fault_call::prompt))
        raise_break();
    return console_inner.key_waiting();
}

std::uint16_t faulty_commit(std::uint16_t handle)
{
    if (by_file ? strikes_file(handle, fault_call::commit) : strikes(commits, fault_call::commit)) {
        armed = false;
        return write_fault;
    }
    return inner.commit(handle);
}

std::uint16_t faulty_close(std::uint16_t handle)
{
    if (by_file ? strikes_file(handle, fault_call::close) : strikes(closes, fault_call::close)) {
        armed = false;
        return access_denied;
    }
    return inner.close(handle);
}

// XLATFI's value into setting; false when the environment has none.
bool read_setting()
{
    const std::uint16_t segment = environment_segment();
    if (segment == 0)
        return false;
    static constexpr char wanted[] = "XLATFI=";
    std::uint16_t at = 0;
    while (far_byte(segment, at) != 0) {
        std::size_t matched = 0;
        while (matched < sizeof wanted - 1 && far_byte(segment, static_cast<std::uint16_t>(at + matched)) == wanted[matched])
            ++matched;
        if (matched == sizeof wanted - 1) {
            at = static_cast<std::uint16_t>(at + matched);
            std::size_t length = 0;
            while (length < sizeof setting - 1 && far_byte(segment, at) != 0)
                setting[length++] = static_cast<char>(far_byte(segment, at++));
            setting[length] = '\0';
            return true;
        }
        while (far_byte(segment, at) != 0)
            ++at;
        ++at;
    }
    return false;
}

// The part of text up to one of separators, or to its end, into field;
// text moves past the separator, which met receives ('\0' at the end).
bool take_field(const char*& text, const char* separators, char* field, std::size_t capacity, char& met)
{
    std::size_t length = 0;
    while (*text != '\0' && std::strchr(separators, *text) == nullptr) {
        if (length + 1 >= capacity)
            return false;
        field[length++] = *text++;
    }
    field[length] = '\0';
    met = *text;
    if (met != '\0')
        ++text;
    return length > 0;
}

bool parse_number(const char* text, std::uint32_t& number)
{
    number = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9' || number > 100000000)
            return false;
        number = number * 10 + static_cast<std::uint32_t>(*text - '0');
    }
    return true;
}

// What follows the call's name in the table's words: the byte, the effect
// and the file's name.
bool parse_file_fault(const char* text, bool byte)
{
    char field[12];
    char met;
    by_file = fault == fault_call::open || fault == fault_call::commit || fault == fault_call::close || byte;
    by_byte = byte;
    fault_number = 1;
    if (byte && (!take_field(text, ": ", field, sizeof field, met) || !parse_number(field, fault_byte)))
        return false;
    if (!take_field(text, ": ", field, sizeof field, met))
        return false;
    fault_short = std::strcmp(field, "short") == 0;
    fault_full = std::strcmp(field, "full") == 0;
    if (!fault_short && !fault_full && std::strcmp(field, "fail") != 0)
        return false;
    if ((fault_short && !byte) || (fault_full && fault != fault_call::write))
        return false;
    if (met != '\0' && (!by_file || !take_field(text, "", fault_name, sizeof fault_name, met)))
        return false;
    return true;
}

bool parse_setting()
{
    const char* text = setting;
    char name[8];
    char number[12];
    char effect[8];
    char met;
    if (!take_field(text, ":@ ", name, sizeof name, met))
        return false;
    for (const call_name& candidate : call_names) {
        if (std::strcmp(candidate.name, name) == 0)
            fault = candidate.call;
    }
    if (fault == fault_call::none)
        return false;
    if (met == '@')
        return (fault == fault_call::read || fault == fault_call::write) && parse_file_fault(text, true);
    if (met == ' ')
        return (fault == fault_call::find || fault == fault_call::open || fault == fault_call::commit
                || fault == fault_call::close)
               && parse_file_fault(text, false);
    const bool has_effect = fault != fault_call::ctrlc && fault != fault_call::crit && fault != fault_call::prompt;
    if (!take_field(text, has_effect ? ":" : "", number, sizeof number, met) || !parse_number(number, fault_number)
        || fault_number == 0)
        return false;
    if (!has_effect)
        return met == '\0';
    if (!take_field(text, "", effect, sizeof effect, met))
        return false;
    fault_short = std::strcmp(effect, "short") == 0;
    fault_far = std::strcmp(effect, "far") == 0;
    if (!fault_short && !fault_far && std::strcmp(effect, "fail") != 0)
        return false;
    if (fault_far)
        return fault == fault_call::seek;
    return !fault_short || fault == fault_call::read || fault == fault_call::write;
}

}  // namespace

void prepare_calls()
{
    if (!read_setting())
        return;
    if (!parse_setting()) {
        write_output("XLATFI not understood.\r\n", 24);
        exit_process(3);
    }
    inner = calls;
    calls.find_first = faulty_find_first;
    calls.open = faulty_open;
    calls.read = faulty_read;
    calls.write = faulty_write;
    calls.seek = faulty_seek;
    calls.commit = faulty_commit;
    calls.close = faulty_close;
    console_inner = console_calls;
    console_calls.key_waiting = faulty_key_waiting;
}

}  // namespace xlat::platform::dos
