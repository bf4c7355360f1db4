// XLATFI.COM: XLAT.COM with one fault injected, for tests under DOS
// emulators, which raise neither Ctrl-C nor critical errors when run
// headless. The environment variable XLATFI names the fault, either as the
// table every host plays writes it (tests/faults.txt), struck at the host
// interface by the injector (tests/inject/):
//
//   CALL[@BYTE] EFFECT [NAME]  read@16384 fail A.BIN, write@20000 full,
//                  flush fail A.BIN, list fail: the file NAME's call, else
//                  any file's, meets EFFECT (fail, full, short or torn)
//
// or, for what only DOS has, as a count of INT 21h calls:
//
//   find:N:fail    the Nth 4Eh of the run finds no path, as for a disk
//                  taken out (a folder is searched again after each window
//                  of matches).
//   seek:N:fail    the Nth 42h fails; every 42h counts: two each time the
//                  run asks for a file's size (to the end and back), and
//                  one before each block is written back.
//   seek:N:far     the Nth 42h, if a seek to the end, reports it 2 GiB
//                  further on, as for a file past 2 GiB.
//   ctrlc:N        INT 23h is raised just before the Nth read of a file
//                  (a read of bytes: not the zero-byte read before each
//                  write), as DOS does for a Ctrl-C; the read then goes on.
//   crit:N         the Nth write to a file meets a critical error, a
//                  write-protected disk: INT 24h is raised, and the
//                  handler's answer, Fail, fails the write with error 83.
//   prompt:N       INT 23h is raised just before the Nth look at the
//                  keyboard while a key is typed at the prompt (KEY -), as
//                  DOS does for a Ctrl-C there.
//
// Without XLATFI the program is XLAT.COM; a value it cannot read prints
// "XLATFI not understood." and ends with status 3 before any file is
// searched.
#include <cstring>

#include "driver/dos/calls.h"
#include "driver/platform.h"
#include "inject/injector.h"

namespace xlat::platform::dos {
namespace {

enum class dos_fault { none, find, seek, ctrlc, crit, prompt };

struct dos_fault_name {
    const char* name;
    dos_fault fault;
    bool has_effect;  // :fail or :far after the count
};

constexpr dos_fault_name dos_fault_names[] = {{"find", dos_fault::find, true},
                                              {"seek", dos_fault::seek, true},
                                              {"ctrlc", dos_fault::ctrlc, false},
                                              {"crit", dos_fault::crit, false},
                                              {"prompt", dos_fault::prompt, false}};

constexpr std::uint16_t path_not_found = 3;
constexpr std::uint16_t seek_error = 25;
constexpr std::uint16_t fail_on_critical_error = 83;
// INT 24h's AH: a write to the data area; Fail, Retry and Ignore allowed.
constexpr std::uint8_t write_error_flags = 0x01 | 0x06 | 0x08 | 0x10 | 0x20;
constexpr std::uint16_t write_protected = 0;
constexpr std::uint8_t fail_answer = 3;
constexpr std::uint8_t from_end = 2;
constexpr std::uint32_t far_distance = 0x80000000;

dos_fault fault = dos_fault::none;
std::uint32_t fault_number;
bool fault_far;

std::uint32_t finds, reads, writes, seeks, looks;

dos_calls inner;
dos_console_calls console_inner;

char setting[32];

// Nth call of its kind: counts it, and says whether the fault strikes.
bool strikes(std::uint32_t& counter, dos_fault call)
{
    ++counter;
    return fault == call && counter == fault_number;
}

std::uint16_t faulty_find_first(const char* spec, std::uint16_t attributes)
{
    if (strikes(finds, dos_fault::find))
        return path_not_found;
    return inner.find_first(spec, attributes);
}

std::uint16_t faulty_read(std::uint16_t handle, void* buffer, std::uint16_t count, std::uint16_t& got)
{
    if (count > 0 && strikes(reads, dos_fault::ctrlc))
        raise_break();
    return inner.read(handle, buffer, count, got);
}

std::uint16_t faulty_write(std::uint16_t handle, const void* buffer, std::uint16_t count, std::uint16_t& put)
{
    if (handle == standard_output || count == 0 || !strikes(writes, dos_fault::crit))
        return inner.write(handle, buffer, count, put);
    put = 0;
    if (raise_critical_error(write_error_flags, 2, write_protected) == fail_answer)
        return fail_on_critical_error;
    exit_process(2);  // any other answer is a fault of the handler
}

std::uint16_t faulty_seek(std::uint16_t handle, std::uint32_t offset, std::uint8_t origin, std::uint32_t& position)
{
    if (!strikes(seeks, dos_fault::seek))
        return inner.seek(handle, offset, origin, position);
    if (!fault_far)
        return seek_error;
    const std::uint16_t error = inner.seek(handle, offset, origin, position);
    if (origin == from_end)
        position += far_distance;
    return error;
}

bool faulty_key_waiting()
{
    if (strikes(looks, dos_fault::prompt))
        raise_break();
    return console_inner.key_waiting();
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

// The part of text up to separator, or to its end, into field; text moves
// past the separator.
bool take_field(const char*& text, char separator, char* field, std::size_t capacity)
{
    std::size_t length = 0;
    while (*text != '\0' && *text != separator) {
        if (length + 1 >= capacity)
            return false;
        field[length++] = *text++;
    }
    field[length] = '\0';
    if (*text == separator)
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
    return number > 0;
}

// NAME:N, then :EFFECT where the call has one.
bool parse_dos_fault()
{
    const char* text = setting;
    char name[8];
    char number[12];
    if (!take_field(text, ':', name, sizeof name))
        return false;
    const dos_fault_name* found = nullptr;
    for (const dos_fault_name& candidate : dos_fault_names) {
        if (std::strcmp(candidate.name, name) == 0)
            found = &candidate;
    }
    if (found == nullptr || !take_field(text, ':', number, sizeof number) || !parse_number(number, fault_number))
        return false;
    fault = found->fault;
    if (!found->has_effect)
        return *text == '\0';
    fault_far = std::strcmp(text, "far") == 0;
    return std::strcmp(text, "fail") == 0 || (fault_far && fault == dos_fault::seek);
}

void wrap_calls()
{
    inner = calls;
    calls.find_first = faulty_find_first;
    calls.read = faulty_read;
    calls.write = faulty_write;
    calls.seek = faulty_seek;
    console_inner = console_calls;
    console_calls.key_waiting = faulty_key_waiting;
}

}  // namespace

void prepare_calls()
{
    if (!read_setting())
        return;
    inject::fault table_fault;
    if (inject::parse_fault(setting, table_fault)) {
        inject::arm(table_fault);
        return;
    }
    if (!parse_dos_fault()) {
        write_output("XLATFI not understood.\r\n", 24);
        exit_process(3);
    }
    wrap_calls();
}

}  // namespace xlat::platform::dos
