// The key's line assembled from a host's input (key_line.h).
#include "driver/key_line.h"

#include "cipher/wipe.h"

namespace xlat {

namespace {

// Past the line's room nothing is kept: a byte not stored goes here, and is
// wiped.
char spare_byte;

}  // namespace

platform::line_read read_key_line(key_reader next, void* host, char* line, std::size_t capacity, std::size_t& length,
                                  bool whole)
{
    length = 0;
    platform::line_read result = platform::line_read::none;
    for (;;) {
        char& slot = length < capacity ? line[length] : spare_byte;
        const key_input got = next(host, slot);
        if (got == key_input::interrupted) {
            result = platform::line_read::interrupted;
            break;
        }
        if (got == key_input::ended)
            break;
        result = platform::line_read::read;
        if (got == key_input::line_end) {
            slot = '\0';
            break;
        }
        if (got == key_input::erase) {
            if (length > 0 && --length < capacity)
                line[length] = '\0';
            continue;
        }
        ++length;
        if (!whole && length > capacity)
            break;
    }
    wipe(&spare_byte, sizeof spare_byte);
    return result;
}

}  // namespace xlat
