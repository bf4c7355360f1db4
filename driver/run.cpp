// The run: the argument checks, the search, the in-place rewrite of every
// match (put back if it fails part-way), and the reports.
#include "driver/run.h"

#include <cstring>

#include "cipher/cipher.h"
#include "driver/path.h"
#include "driver/platform.h"
#include "driver/progress.h"
#include "driver/shown_name.h"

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
platform::search_record found;
constexpr std::size_t chunk_size = platform::chunk_blocks * block_size;
std::uint8_t chunk_buffer[chunk_size];
// All the run holds of the key, in one place, wiped by one call.
struct key_material {
    cipher_state cipher;
    // The cipher state the file in hand started from, to translate back
    // what reached it if the file fails part-way.
    file_start started;
    // The key as read for "-", and room for CR and one byte more, which
    // tell a longer line.
    char typed_key[key_length + 2];
};
key_material keys;
std::int64_t largest_writable;  // the host's file-size limit, read once a run
char report[sizeof "Translation completed ()." + platform::name_capacity];
// The usage, for --help.
constexpr const char* usage[] = {
    platform::usage_synopsis,
    "Translates in place every ordinary file that SPEC matches, under KEY.",
    "KEY is exactly seven bytes; - reads it instead, typed without echo at",
    "the terminal or from the first line of standard input.",
    "Running the same command again restores the files.",
    "xlat is a reversible obfuscation, not encryption.",
    platform::manual_location,
};

constexpr std::size_t longest(const char* const* lines, std::size_t count)
{
    std::size_t most = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t length = 0;
        while (lines[i][length] != '\0')
            ++length;
        most = length > most ? length : most;
    }
    return most;
}

// Every line but a report is a line of the usage or a shorter message.
constexpr std::size_t usage_width = longest(usage, sizeof usage / sizeof *usage) + 1;
constexpr std::size_t longest_line = usage_width > sizeof report ? usage_width : sizeof report;
// A line as written: a progress line's blank, the line, the newline.
char written[progress_blank_size + longest_line + sizeof platform::newline];
// found.name as its report shows it, for the progress line.
char shown[platform::name_capacity];

char* append(char* to, const char* text)
{
    const std::size_t length = std::strlen(text);
    std::memcpy(to, text, length + 1);
    return to + length;
}

// Every line goes out through here. A progress line still shown is blanked
// by the line's own write, which waits as a report does, where a frame is
// dropped.
bool write_report(const char* text)
{
    progress_end();
    char* end = append(append(append(written, progress_blank()), text), platform::newline);
    return platform::write_output(written, static_cast<std::size_t>(end - written));
}

int fail(const char* message)
{
    write_report(message);
    return 1;
}

const char* shown_found_name();

// The prefix must leave room for the longest name the host can return.
bool spec_fits(const char* spec)
{
    return std::strlen(spec) < platform::path_capacity
        && directory_prefix_length(spec) + platform::name_capacity <= platform::path_capacity;
}

enum class outcome { translated, read_failed, write_failed, resized };

const char* message_for(outcome result)
{
    return result == outcome::write_failed ? unable_to_write : unable_to_read;
}

// The length of the chunk at position, of a stretch that ends at end.
std::size_t chunk_at(std::int64_t position, std::int64_t end)
{
    const std::int64_t rest = end - position;
    return rest < static_cast<std::int64_t>(chunk_size) ? static_cast<std::size_t>(rest) : chunk_size;
}

// Fills the first length bytes of the chunk from offset: translated when
// nothing failed. A file that ends first was cut short by another program.
outcome read_chunk(platform::handle file, std::int64_t offset, std::size_t length)
{
    std::size_t filled = 0;
    while (filled < length) {
        const std::int64_t got = platform::read_at(file, offset + static_cast<std::int64_t>(filled),
                                                   chunk_buffer + filled, length - filled);
        if (got <= 0)
            return got == 0 ? outcome::resized : outcome::read_failed;
        filled += static_cast<std::size_t>(got);
    }
    return outcome::translated;
}

// The bytes stored: length unless a write failed.
std::size_t write_chunk(platform::handle file, std::int64_t offset, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        const std::int64_t put = platform::write_at(file, offset + static_cast<std::int64_t>(done),
                                                    chunk_buffer + done, length - done);
        if (put <= 0)
            break;
        done += static_cast<std::size_t>(put);
    }
    return done;
}

// Each block of the chunk by its own call, as if read one at a time: a
// chunk starts on a block edge, so the keystream does not depend on the
// chunk's size.
void translate_chunk(std::size_t length)
{
    for (std::size_t at = 0; at < length; at += block_size) {
        const std::size_t rest = length - at;
        translate_block(keys.cipher, chunk_buffer + at,
                        static_cast<std::uint32_t>(rest < block_size ? rest : block_size));
    }
}

// Rewrites the open file chunk by chunk, each where it was read: exactly the
// bytes it held when opened, so that a file that grows while it is read (or
// reads back what was written, as some system files do) cannot keep the run.
// stored: how far from the start the file holds translated bytes.
outcome rewrite(platform::handle file, const platform::file_facts& facts, std::int64_t& stored)
{
    const std::int64_t size = facts.size;
    // Failing part-way through would leave the file half translated.
    if (size > largest_writable || !platform::make_room(file, facts))
        return outcome::write_failed;
    for (std::int64_t position = 0; position < size;) {
        const std::size_t length = chunk_at(position, size);
        if (const outcome read = read_chunk(file, position, length); read != outcome::translated)
            return read;
        translate_chunk(length);
        // A chunk written back past the end of a file that another program
        // has just cut short would grow it again.
        const std::int64_t now = platform::file_size(file);
        if (now < 0)
            return outcome::read_failed;
        if (now < position + static_cast<std::int64_t>(length))
            return outcome::resized;
        const std::size_t put = write_chunk(file, position, length);
        stored = position + static_cast<std::int64_t>(put);
        if (put != length)
            return outcome::write_failed;
        position += static_cast<std::int64_t>(length);
        progress_advance(position);
    }
    const std::int64_t now = platform::file_size(file);
    return now < 0 ? outcome::read_failed : now == size ? outcome::translated : outcome::resized;
}

// The same keystream laid on again over the bytes that reached the file
// restores them; the last piece may end inside a block, whose keystream
// starts the same whatever the block's length.
bool translate_back(platform::handle file, std::int64_t stored)
{
    restore_file_start(keys.cipher, keys.started);
    for (std::int64_t position = 0; position < stored;) {
        const std::size_t length = chunk_at(position, stored);
        if (read_chunk(file, position, length) != outcome::translated)
            return false;
        translate_chunk(length);
        if (write_chunk(file, position, length) != length)
            return false;
        position += static_cast<std::int64_t>(length);
        progress_advance(position);
    }
    return platform::sync(file);
}

// A file that fails part-way is put back as it was, unless another program
// changed its size (the change is that program's) or the failure came from
// the flush (pages the system could not write may read back as they were,
// and would be translated by the pass meant to put them back).
const char* translate_found_file()
{
    build_translation_table(keys.cipher);
    platform::file_facts facts;
    const platform::handle file = platform::open_for_update(found, facts);
    if (file == platform::invalid_handle)
        return unable_to_open;
    reset_key_cursor(keys.cipher);
    keys.started = save_file_start(keys.cipher);
    const char* failure = nullptr;
    if (facts.size < 0) {
        failure = unable_to_read;
    } else {
        progress_begin(shown_found_name(), facts.size);
        std::int64_t stored = 0;
        const outcome result = rewrite(file, facts, stored);
        if (result != outcome::translated) {
            failure = message_for(result);
            if (result != outcome::resized && stored > 0) {
                progress_restoring(stored);
                translate_back(file, stored);
            }
        } else if (!platform::sync(file)) {
            // A write-back failure that only the flush reports is still one.
            failure = unable_to_close;
        }
    }
    if (!platform::close(file) && failure == nullptr)
        failure = unable_to_close;
    return failure;
}

bool report_completed()
{
    append(append_shown(append(report, "Translation completed ("), found.name), ").");
    return write_report(report);
}

const char* shown_found_name()
{
    append_shown(shown, found.name);
    return shown;
}

// Asked for alone, where the argument checks refuse a single argument:
// the usage or the version, status 0; -1 for any other argument.
int answer_option(const char* option)
{
    const auto is = [option](const char* name) { return std::strcmp(option, name) == 0; };
    if (is("--version"))
        return write_report("xlat " XLAT_VERSION) ? 0 : 1;
    if (!is("--help") && !is("-h") && !(platform::takes_slash_help && is("/?")))
        return -1;
    for (const char* line : usage)
        if (!write_report(line))
            return 1;
    return 0;
}

// "-": typed at the terminal without echo, or the first line of standard
// input, so that no command line or shell history holds the key. Stored
// when it is one; key_size 0 when it is not.
platform::line_read read_key(std::size_t& key_size)
{
    std::size_t length = 0;
    const platform::line_read got
        = platform::input_is_terminal()
              ? platform::read_hidden_line("Key: ", keys.typed_key, sizeof keys.typed_key, length)
              : platform::read_input_line(keys.typed_key, sizeof keys.typed_key, length);
    // The line end is LF or CR LF; every other byte is the key's.
    if (got == platform::line_read::read && length >= 1 && length <= sizeof keys.typed_key
        && keys.typed_key[length - 1] == '\r')
        --length;
    key_size = got == platform::line_read::read && length == key_length
                    && std::memchr(keys.typed_key, '\0', key_length) == nullptr
                 ? key_length
                 : 0;
    if (key_size == key_length)
        store_key(keys.cipher, keys.typed_key);
    wipe(keys.typed_key, sizeof keys.typed_key);
    return got;
}

int run_files(int argc, char** argv)
{
    if (argc == 2)
        if (const int status = answer_option(argv[1]); status >= 0)
            return status;
    if (argc != 3)
        return fail(invalid_directive);
    const char* spec = argv[1];
    const bool key_to_read = std::strcmp(argv[2], "-") == 0;
    std::size_t key_size = std::strlen(argv[2]);
    if (!key_to_read && key_size == key_length)
        store_key(keys.cipher, argv[2]);
    // Other users can read the argument vector through the process list.
    wipe(argv[2], key_size);
    if (spec[0] == '\0' || !spec_fits(spec))
        return fail(invalid_directive);
    // Held from the prompt on: a signal there ends the run, the terminal
    // put back, before anything is touched.
    if (key_to_read) {
        platform::hold_interrupts();
        if (read_key(key_size) == platform::line_read::interrupted)
            return fail(interrupted);
    }
    if (key_size != key_length)
        return fail(invalid_key);

    std::strcpy(spec_copy, spec);
    reset_random(keys.cipher);
    if (!key_to_read)
        platform::hold_interrupts();
    largest_writable = platform::write_limit();

    platform::search_result more = platform::find_first(spec_copy, found);
    if (more != platform::search_result::found)
        return fail(file_not_found);
    while (more == platform::search_result::found) {
        if (platform::interrupt_requested())
            return fail(interrupted);
        if (const char* failure = translate_found_file())
            return fail(failure);
        if (!report_completed())
            return 1;  // the output is gone; no message could reach anyone
        more = platform::find_next(found);
    }
    if (more == platform::search_result::failed)
        return fail(file_not_found);
    return platform::interrupt_requested() ? fail(interrupted) : 0;
}

}  // namespace

int run(int argc, char** argv)
{
    const int status = run_files(argc, argv);
    platform::release_interrupts();
    wipe(&keys, sizeof keys);
    // The last chunk, in the clear after a run that restored it.
    wipe(chunk_buffer, sizeof chunk_buffer);
    return status;
}

}  // namespace xlat
