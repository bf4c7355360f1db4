// The INT 21h functions behind the DOS platform layer, reached through a
// table so that a test build can inject failures into a real run
// (XLATFI.COM, see tests/dos/fault_calls.cpp). Only the DOS layer and
// XLATFI.COM's calls include this.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xlat::platform::dos {

struct far_address {
    std::uint16_t segment;
    std::uint16_t offset;
};

// Each call returns DOS's error code when DOS sets the carry flag, and 0 on
// success.
struct dos_calls {
    far_address (*get_dta)();                                                 // 2Fh
    void (*set_dta)(far_address dta);                                         // 1Ah
    std::uint16_t (*find_first)(const char* spec, std::uint16_t attributes);  // 4Eh, into the DTA
    std::uint16_t (*find_next)();                                             // 4Fh, from the DTA
    std::uint16_t (*open)(const char* path, std::uint8_t mode, std::uint16_t& handle);  // 3Dh
    std::uint16_t (*get_attributes)(const char* path, std::uint16_t& attributes);       // 4300h
    // The canonical form of path (drive, root, no . or .., SUBST and JOIN
    // undone), into a buffer of true_name_capacity bytes.
    std::uint16_t (*true_name)(const char* path, char* canonical);                     // 60h
    std::uint16_t (*device_info)(std::uint16_t handle, std::uint16_t& info);            // 4400h
    std::uint16_t (*read)(std::uint16_t handle, void* buffer, std::uint16_t count, std::uint16_t& got);  // 3Fh
    // A count of 0 would truncate the file there: never passed.
    std::uint16_t (*write)(std::uint16_t handle, const void* buffer, std::uint16_t count,
                           std::uint16_t& put);  // 40h
    std::uint16_t (*seek)(std::uint16_t handle, std::uint32_t offset, std::uint8_t origin,
                          std::uint32_t& position);  // 42h
    std::uint16_t (*commit)(std::uint16_t handle);   // 68h
    std::uint16_t (*close)(std::uint16_t handle);    // 3Eh
    void (*check_break)();                           // 0Bh: lets DOS act on a pending Ctrl-C
    far_address (*get_vector)(std::uint8_t number);                 // 35h
    void (*set_vector)(std::uint8_t number, far_address handler);  // 25h
    void (*terminate)(std::uint8_t status);                         // 4Ch: never returns
};

inline constexpr std::uint16_t standard_output = 1;
inline constexpr std::uint16_t standard_error = 2;
inline constexpr std::size_t true_name_capacity = 128;

// DOS's own calls; the table may be replaced before the run starts.
extern const dos_calls system_calls;
extern dos_calls calls;

// Called once at start-up: XLATFI.COM wraps the table here, XLAT.COM leaves
// it alone.
void prepare_calls();

// The PSP's environment segment: its NAME=VALUE strings end with an empty one.
std::uint16_t environment_segment();
std::uint8_t far_byte(std::uint16_t segment, std::uint16_t offset);

// Raises INT 23h and INT 24h as DOS would, for fault injection. The second
// returns the handler's answer (AL).
void raise_break();
std::uint8_t raise_critical_error(std::uint8_t error_flags, std::uint8_t drive, std::uint16_t error);

// The keyboard, for a key typed at the prompt.
struct dos_console_calls {
    bool (*key_waiting)();       // 0Bh: a character is waiting; DOS acts on a Ctrl-C first
    std::uint8_t (*read_key)();  // 08h: one character, without echo
    // INT 16h: a Ctrl-C keystroke waits first in the BIOS's buffer, and is
    // taken from it. DOSBox's DOS never acts on one itself.
    bool (*take_ctrl_c)();
};

extern const dos_console_calls system_console_calls;
extern dos_console_calls console_calls;

}  // namespace xlat::platform::dos
