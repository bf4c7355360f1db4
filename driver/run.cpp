#include "driver/run.h"

#include <cstdio>
#include <cstring>

#include "cipher/cipher.h"
#include "driver/path.h"
#include "driver/platform.h"

namespace xlat {
namespace {

constexpr const char* invalid_directive = "Invalid directive.";
constexpr const char* invalid_key = "Invalid key.";
constexpr const char* file_not_found = "File not found.";
constexpr const char* unable_to_open = "Unable to open file.";
constexpr const char* unable_to_read = "Unable to read file.";
constexpr const char* unable_to_write = "Unable to write file.";
constexpr const char* unable_to_close = "Unable to close file.";
constexpr const char* interrupted = "Translation interrupted.";

char spec_copy[platform::path_capacity];
char target_path[platform::path_capacity];
platform::search_record found;
std::uint8_t block_buffer[block_size];
char report[sizeof "Translation completed ()." + platform::name_capacity];

int fail(const char* message)
{
    platform::write_line(message);
    return 1;
}

// The prefix must leave room for the longest name the host can return.
bool spec_fits(const char* spec)
{
    return std::strlen(spec) < platform::path_capacity
        && directory_prefix_length(spec) + platform::name_capacity <= platform::path_capacity;
}

// Fills the block unless the file ends first: a short read taken as a block
// would shift the keystream for everything after it.
std::int64_t read_block(platform::handle file)
{
    std::size_t filled = 0;
    while (filled < block_size) {
        const std::int64_t got = platform::read(file, block_buffer + filled, block_size - filled);
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(filled);
}

bool write_block(platform::handle file, std::int64_t position, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        const std::int64_t put = platform::write_at(file, position + static_cast<std::int64_t>(done),
                                                    block_buffer + done, length - done);
        if (put <= 0)
            return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// Rewrites the open file block by block, each where it was read.
// Returns the failure message, or nullptr.
const char* rewrite(platform::handle file)
{
    std::int64_t position = 0;
    for (;;) {
        const std::int64_t length = read_block(file);
        if (length < 0)
            return unable_to_read;
        if (length == 0)
            return nullptr;
        translate_block(block_buffer, static_cast<std::uint32_t>(length));
        if (!write_block(file, position, static_cast<std::size_t>(length)))
            return unable_to_write;
        position += length;
    }
}

const char* translate_found_file()
{
    build_translation_table();
    compose_target_path(spec_copy, found.name, target_path);
    const platform::handle file = platform::open_for_update(target_path);
    if (file == platform::invalid_handle)
        return unable_to_open;
    reset_key_cursor();
    if (const char* failure = rewrite(file)) {
        platform::close(file);
        return failure;
    }
    return platform::close(file) ? nullptr : unable_to_close;
}

bool report_completed()
{
    std::snprintf(report, sizeof report, "Translation completed (%s).", found.name);
    return platform::write_line(report);
}

}  // namespace

int run(int argc, char** argv)
{
    if (argc != 3)
        return fail(invalid_directive);
    const char* spec = argv[1];
    const std::size_t key_size = std::strlen(argv[2]);
    if (key_size == key_length)
        store_key(argv[2]);
    // Other users can read the argument vector through the process list.
    std::memset(argv[2], 0, key_size);
    if (spec[0] == '\0' || !spec_fits(spec))
        return fail(invalid_directive);
    if (key_size != key_length)
        return fail(invalid_key);

    std::strcpy(spec_copy, spec);
    std::strcpy(target_path, spec);
    reset_random();
    platform::hold_interrupts();

    bool more = platform::find_first(target_path, found);
    if (!more)
        return fail(file_not_found);
    while (more) {
        if (platform::interrupt_requested())
            return fail(interrupted);
        if (const char* failure = translate_found_file())
            return fail(failure);
        if (!report_completed())
            return 1;  // the output is gone; no message could reach anyone
        more = platform::find_next(found);
    }
    return platform::interrupt_requested() ? fail(interrupted) : 0;
}

}  // namespace xlat
