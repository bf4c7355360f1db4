// The run: the argument checks, the search, the in-place rewrite of every
// match (put back if it fails part-way), the flushes in flight together,
// and the reports in run order.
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

constexpr std::size_t chunk_size = platform::chunk_blocks * block_size;
// The most files written and not yet reported at once (the host may allow
// fewer at run time): their flushes are in flight together.
constexpr std::size_t most_in_flight = platform::most_files_in_flight;
// A file this large is flushed before the next one starts, its progress
// line counting the flush: beside its own flush, the others' cost nothing.
constexpr std::int64_t flushed_alone = std::int64_t{8} << 20;
// How often a flush that keeps the run waiting is looked at.
constexpr int flush_look_ms = 250;

// The usage, for --help.
constexpr const char* usage[] = {
    platform::usage_synopsis,
    platform::list_synopsis,
    "Translates in place every ordinary file that SPEC matches, under KEY,",
    "exactly seven bytes. Running the same command again restores the files.",
    "xlat is a reversible obfuscation, not encryption.",
    "",
    "Options, only before SPEC:",
    "  --list     name the files a run would translate, one a line in its",
    "             order, touching nothing and taking no key",
    "  --         end the options, so that SPEC may begin with -",
    "  -          as KEY: read the key, typed twice without echo at the",
    "             terminal, or the first line of standard input",
    "  --help     show this help and exit",
    "  --version  show the name and version and exit",
    "",
    "Exit status: 0 when every match was translated (or listed), 1 when",
    "anything failed or nothing matched.",
    platform::status_after_signal,
    platform::manual_location,
};

// The version, for --version.
constexpr char name_and_version[] = "xlat " XLAT_VERSION;
constexpr const char* version[] = {
    name_and_version,
    "Copyright (c) 2026 The xlat developers.",
    "License MIT: the LICENSE file beside the program or in its source.",
    "This is free software: you are free to change and redistribute it.",
    "There is NO WARRANTY, to the extent permitted by law.",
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

constexpr std::size_t report_size = sizeof "Translation completed ()." + platform::name_capacity;
// Every line but a report is a line of the usage or a shorter message.
constexpr std::size_t usage_width = longest(usage, sizeof usage / sizeof *usage) + 1;
static_assert(longest(version, sizeof version / sizeof *version) < usage_width);
constexpr std::size_t longest_line = usage_width > report_size ? usage_width : report_size;

// What became of a file whose run failed, for the line on standard error.
enum class fate { left_as_it_was, not_put_back, changed_elsewhere, translated, put_back_unflushed, flush_failed };

// A failure: its line on standard output (none when the output is gone),
// the file's name, the host's words, read as it happened, and what became
// of the file.
struct failure_note {
    const char* message;
    char name[platform::name_capacity];
    char words[128];
    fate what;
    std::int64_t translated;  // of size, when not put back
    std::int64_t size;
};

// A file written whole, its flush begun, not reported yet.
struct flight {
    platform::search_record found;
    platform::handle file;
    std::int64_t size;
    std::uint64_t stamp;  // its last write, as the system saw it
};

// All the run holds of the key, in one place, wiped by one call.
struct key_material {
    cipher_state cipher;
    // The file in hand's start, to translate back what reached it, and
    // the chunk in hand's, to put back a write that failed part-way.
    file_start started;
    file_start chunk_start;
    // Each file in flight's source before its table, to lay its keystream
    // on again when a file before it fails.
    file_start before_table[most_in_flight];
    // The key as given, or as read for "-" with room for CR and one byte
    // more, which tell a longer line; and typed again at the terminal.
    char typed_key[key_length + 2];
    char typed_again[key_length + 2];
};

enum class outcome { translated, read_failed, write_failed, resized };

// How far a failed file holds translated bytes: stored, from the start,
// to be read back and translated again; and the chunk after them, when a
// write to it failed and its original bytes could not be written back.
struct written_part {
    std::int64_t stored = 0;
    std::int64_t torn = 0;
    std::uint64_t stamp = 0;  // the file's last write as the system saw it, once written whole
};

char* append(char* to, const char* text)
{
    const std::size_t length = std::strlen(text);
    std::memcpy(to, text, length + 1);
    return to + length;
}

char* append_number(char* to, std::int64_t value)
{
    char digits[20];
    std::size_t count = 0;
    auto rest = static_cast<std::uint64_t>(value < 0 ? 0 : value);
    do
        digits[count++] = static_cast<char>('0' + rest % 10);
    while ((rest /= 10) != 0);
    while (count > 0)
        *to++ = digits[--count];
    *to = '\0';
    return to;
}

// The length of the chunk at position, of a stretch that ends at end.
std::size_t chunk_at(std::int64_t position, std::int64_t end)
{
    const std::int64_t rest = end - position;
    return rest < static_cast<std::int64_t>(chunk_size) ? static_cast<std::size_t>(rest) : chunk_size;
}

// The prefix must leave room for the longest name the host can return.
bool spec_fits(const char* spec)
{
    return std::strlen(spec) < platform::path_capacity
        && directory_prefix_length(spec) + platform::name_capacity <= platform::path_capacity;
}

// One run's whole state: what it holds of the key, its buffers and its
// lines. A run builds one afresh (run() below), in static storage so that
// DOS's small stack need not hold it.
class translation_run {
public:
    int run_files(int argc, char** argv);
    void wipe_all() { wipe(this, sizeof *this); }
    // After the wipe, which leaves the host's clock.
    void use_clock(progress_clock clock) { progress_.use_clock(clock); }

private:
    // The lines: standard output's and one line on standard error for each
    // failure, each after the blank of a progress line still shown.
    bool write_report(const char* text);
    int fail(const char* message);
    bool report_completed(const platform::search_record& file);
    const char* shown_name(const char* name);
    void tell(const char* subject, const char* words, const char* fate_text);
    void tell_fate(const failure_note& note);
    int refuse(const char* message, const char* why);
    int directive_refused(const char* why);
    int answer_option(const char* option);
    int list_matches();

    // The key.
    platform::line_read read_key(std::size_t& key_size);
    bool key_names_a_file(const char* key);

    // One file's rewrite, and its put-back.
    void note_words(failure_note& note) { platform::describe_failure(note.words, sizeof note.words); }
    failure_note& note() { return failed_ ? later_ : first_; }
    bool file_failed(const char* name, const char* message, fate what, std::int64_t translated = 0,
                     std::int64_t size = 0);
    outcome read_chunk(platform::handle file, std::int64_t offset, std::size_t length);
    std::size_t write_chunk(platform::handle file, std::int64_t offset, std::size_t length);
    void translate_chunk(std::size_t length);
    bool restore_chunk(platform::handle file, std::int64_t position, std::size_t length, const file_start& start);
    outcome rewrite(platform::handle file, const platform::file_facts& facts, written_part& written);
    bool holds_original(platform::handle file, std::int64_t position, std::size_t length);
    std::int64_t translate_back(platform::handle file, std::int64_t stored, bool& flushed);
    void put_back(platform::handle file, const written_part& written, std::int64_t size, failure_note& note);
    bool translate_found_file();

    // The files in flight, oldest first.
    flight& in_flight(std::size_t age) { return flights_[(first_flight_ + age) % most_in_flight]; }
    file_start& before_table_of(std::size_t age) { return keys_.before_table[(first_flight_ + age) % most_in_flight]; }
    void take_off(platform::handle file, std::int64_t size, std::uint64_t stamp);
    bool wait_for_flush(const flight& landing, bool shown);
    bool land_oldest();
    bool land_all();
    bool shares_a_number_in_flight();
    void lay_keystream_again(std::size_t age);
    void put_back_in_flight();

    // The run's course.
    int translate_matches(bool key_given);
    int stopped(const failure_note* in_hand = nullptr);
    int file_in_hand_failed();
    int search_failed(platform::search_result result, bool anything_reported);
    int interrupted_run();

    key_material keys_;
    char spec_copy_[platform::path_capacity];
    platform::search_record found_;
    std::uint8_t chunk_[chunk_size];
    std::int64_t largest_writable_;  // the host's file-size limit, read once a run
    flight flights_[most_in_flight];
    std::size_t first_flight_;
    std::size_t flights_held_;
    std::size_t flight_slots_;
    // The first failure of the run; a later one while the run stops.
    failure_note first_;
    failure_note later_;
    bool failed_;
    bool typed_lines_differ_;
    bool no_second_line_;
    char report_[report_size];
    // A line as written: the line and the newline.
    char written_[longest_line + sizeof platform::newline];
    char shown_[platform::name_capacity];
    // A progress line's blank, then the line.
    char diagnostic_[progress_line::blank_size
                     + sizeof "xlat: : ; the files after the last one reported are left as they were"
                     + platform::path_capacity + sizeof first_.words + sizeof platform::newline];
    progress_line progress_;
};

bool translation_run::write_report(const char* text)
{
    // The blank on standard error first: where both outputs are one
    // terminal, the report then starts on a clean line.
    progress_.end();
    const char* blank = progress_.blank();
    if (blank[0] != '\0')
        platform::write_diagnostic(blank, std::strlen(blank));
    char* end = append(append(written_, text), platform::newline);
    return platform::write_output(written_, static_cast<std::size_t>(end - written_));
}

int translation_run::fail(const char* message)
{
    if (message != nullptr)
        write_report(message);
    return 1;
}

bool translation_run::report_completed(const platform::search_record& file)
{
    append(append_shown(append(report_, "Translation completed ("), file.name), ").");
    return write_report(report_);
}

const char* translation_run::shown_name(const char* name)
{
    append_shown(shown_, name);
    return shown_;
}

// One line on standard error, for a person: "xlat: SUBJECT: WORDS; FATE",
// each part left out when empty.
void translation_run::tell(const char* subject, const char* words, const char* fate_text)
{
    char* end = append(append(diagnostic_, progress_.blank()), "xlat: ");
    if (subject[0] != '\0')
        end = append(append(end, subject), ": ");
    if (words[0] != '\0')
        end = append(end, words);
    if (words[0] != '\0' && fate_text[0] != '\0')
        end = append(end, "; ");
    end = append(append(end, fate_text), platform::newline);
    platform::write_diagnostic(diagnostic_, static_cast<std::size_t>(end - diagnostic_));
}

void translation_run::tell_fate(const failure_note& note)
{
    char fate_text[sizeof "changed by another program, so not put back: 9223372036854775807 of "
                          "9223372036854775807 bytes are translated"];
    // "N of M bytes are translated", after what comes before it.
    const auto counted = [&note](char* at) {
        append(append_number(append(append_number(at, note.translated), " of "), note.size), " bytes are translated");
    };
    switch (note.what) {
    case fate::not_put_back:
        counted(append(fate_text, "not put back: "));
        break;
    case fate::changed_elsewhere:
        if (note.translated > 0)
            counted(append(fate_text, "changed by another program, so not put back: "));
        else
            append(fate_text, "changed by another program");
        break;
    case fate::flush_failed:
        // What the disk holds is not known: pages the system could not
        // write may read back as they were, or as translated.
        append(append_number(append(append_number(append(fate_text, "its flush failed, so not put back: up to "),
                                                  note.translated),
                                    " of "),
                             note.size),
               " bytes may be translated");
        break;
    case fate::translated:
        append(fate_text, "translated");
        break;
    case fate::put_back_unflushed:
        append(fate_text, "put back, but the system could not flush it to the disk");
        break;
    default:
        append(fate_text, "left as it was");
    }
    tell(shown_name(note.name), note.words, fate_text);
}

int translation_run::refuse(const char* message, const char* why)
{
    tell("", why, "");
    return fail(message);
}

int translation_run::directive_refused(const char* why)
{
    char text[64];
    append(append(append(text, why), ". "), "Try 'xlat --help'.");
    return refuse(invalid_directive, text);
}

// Asked for alone, where the argument checks refuse a single argument:
// the usage or the version, status 0; -1 for any other argument.
int translation_run::answer_option(const char* option)
{
    const auto is = [option](const char* name) { return std::strcmp(option, name) == 0; };
    const bool help = is("--help") || is("-h") || (platform::takes_slash_help && is("/?"));
    if (!help && !is("--version"))
        return -1;
    const char* const* lines = help ? usage : version;
    const std::size_t count = help ? sizeof usage / sizeof *usage : sizeof version / sizeof *version;
    for (std::size_t i = 0; i < count; ++i)
        if (!write_report(lines[i]))
            return 1;
    return 0;
}

// Whether a line read for "-" is a key: seven bytes, no NUL among them.
// The line end is LF or CR LF; every other byte is the key's.
bool line_is_key(platform::line_read got, const char* line, std::size_t capacity, std::size_t length)
{
    if (got == platform::line_read::read && length >= 1 && length <= capacity && line[length - 1] == '\r')
        --length;
    return got == platform::line_read::read && length == key_length && std::memchr(line, '\0', key_length) == nullptr;
}

// "-": typed at the terminal without echo, or the first line of standard
// input, so that no command line or shell history holds the key. Typed, it
// is asked for twice, since a typo would translate the files under a key
// nobody knows; a line that is no key is refused at once. Stored when it
// is one; key_size 0 when it is not.
platform::line_read translation_run::read_key(std::size_t& key_size)
{
    char* typed = keys_.typed_key;
    constexpr std::size_t capacity = sizeof keys_.typed_key;
    std::size_t length = 0;
    const bool at_terminal = platform::input_is_terminal();
    platform::line_read got = at_terminal ? platform::read_hidden_line("Key: ", typed, capacity, length)
                                          : platform::read_input_line(typed, capacity, length);
    bool is_key = line_is_key(got, typed, capacity, length);
    // Asked again even after a line that is no key: the person types the
    // key a second time anyway, which must not reach the shell.
    if (at_terminal && got == platform::line_read::read) {
        char* again = keys_.typed_again;
        got = platform::read_hidden_line("Again: ", again, capacity, length);
        const bool again_is_key = line_is_key(got, again, capacity, length);
        typed_lines_differ_ = is_key && got == platform::line_read::read
                           && (!again_is_key || std::memcmp(typed, again, key_length) != 0);
        no_second_line_ = is_key && got == platform::line_read::none;
        is_key = is_key && again_is_key && !typed_lines_differ_;
    }
    key_size = is_key ? key_length : 0;
    if (is_key)
        store_key(keys_.cipher, typed);
    wipe(keys_.typed_key, sizeof keys_.typed_key);
    wipe(keys_.typed_again, sizeof keys_.typed_again);
    return got;
}

// A shell that expands an unquoted SPEC passes its first match as SPEC and
// its second as KEY: a KEY that names a file of the folder SPEC lists is
// such a name.
bool translation_run::key_names_a_file(const char* key)
{
    const std::size_t prefix = directory_prefix_length(spec_copy_);
    return directory_prefix_length(key) == prefix && std::strncmp(key, spec_copy_, prefix) == 0
        && platform::folder_holds(key + prefix);
}

// The failure of the file named: the run's first, or one while it stops.
// Always false, for the caller to pass on.
bool translation_run::file_failed(const char* name, const char* message, fate what, std::int64_t translated,
                                  std::int64_t size)
{
    failure_note& noted = note();
    noted.message = message;
    std::strcpy(noted.name, name);
    noted.what = what;
    noted.translated = translated;
    noted.size = size;
    failed_ = true;
    return false;
}

// Fills the first length bytes of the chunk from offset: translated when
// nothing failed. A file that ends first was cut short by another program.
outcome translation_run::read_chunk(platform::handle file, std::int64_t offset, std::size_t length)
{
    std::size_t filled = 0;
    while (filled < length) {
        const std::int64_t got = platform::read_at(file, offset + static_cast<std::int64_t>(filled), chunk_ + filled,
                                                   length - filled);
        if (got < 0)
            note_words(note());
        if (got <= 0)
            return got == 0 ? outcome::resized : outcome::read_failed;
        filled += static_cast<std::size_t>(got);
    }
    return outcome::translated;
}

// The bytes stored: length unless a write failed.
std::size_t translation_run::write_chunk(platform::handle file, std::int64_t offset, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        const std::int64_t put = platform::write_at(file, offset + static_cast<std::int64_t>(done), chunk_ + done,
                                                    length - done);
        if (put <= 0)
            break;
        done += static_cast<std::size_t>(put);
    }
    return done;
}

// Each block of the chunk by its own call, as if read one at a time: a
// chunk starts on a block edge, so the keystream does not depend on the
// chunk's size.
void translation_run::translate_chunk(std::size_t length)
{
    for (std::size_t at = 0; at < length; at += block_size) {
        const std::size_t rest = length - at;
        translate_block(keys_.cipher, chunk_ + at, static_cast<std::uint32_t>(rest < block_size ? rest : block_size));
    }
}

// A write that fails may have stored any part of what it was given (a full
// ntfs-3g volume stores a page, then fails the call): the chunk's original
// bytes, got back by translating it again in memory, go over all of it.
bool translation_run::restore_chunk(platform::handle file, std::int64_t position, std::size_t length,
                                    const file_start& start)
{
    restore_file_start(keys_.cipher, start);
    translate_chunk(length);
    return write_chunk(file, position, length) == length;
}

// Rewrites the open file chunk by chunk, each where it was read: exactly the
// bytes it held when opened, so that a file that grows while it is read (or
// reads back what was written, as some system files do) cannot keep the run.
outcome translation_run::rewrite(platform::handle file, const platform::file_facts& facts, written_part& written)
{
    failure_note& noted = note();
    const std::int64_t size = facts.size;
    // Failing part-way through would leave the file half translated.
    if (size > largest_writable_) {
        std::strcpy(noted.words, "File too large");
        return outcome::write_failed;
    }
    if (!platform::make_room(file, facts)) {
        note_words(noted);
        return outcome::write_failed;
    }
    for (std::int64_t position = 0; position < size;) {
        const std::size_t length = chunk_at(position, size);
        if (const outcome read = read_chunk(file, position, length); read != outcome::translated)
            return read;
        keys_.chunk_start = save_file_start(keys_.cipher);
        translate_chunk(length);
        // A chunk written back past the end of a file that another program
        // has just cut short would grow it again.
        const std::int64_t now = platform::file_size(file);
        if (now < 0) {
            note_words(noted);
            return outcome::read_failed;
        }
        if (now < position + static_cast<std::int64_t>(length))
            return outcome::resized;
        written.stored = position;
        if (write_chunk(file, position, length) != length) {
            note_words(noted);
            if (!restore_chunk(file, position, length, keys_.chunk_start) && !holds_original(file, position, length))
                written.torn = static_cast<std::int64_t>(length);
            return outcome::write_failed;
        }
        // A whole chunk starts its way to the disk at once; a small file's
        // few bytes go with its flush, on the flush's own thread.
        if (length == chunk_size)
            platform::start_write_back(file, position, length);
        position += static_cast<std::int64_t>(length);
        written.stored = position;
        progress_.advance(position);
    }
    // Looked at again when the file lands, after its flush.
    platform::file_look now;
    if (!platform::look_at_file(file, now)) {
        note_words(noted);
        return outcome::read_failed;
    }
    written.stamp = now.written;
    return now.size == size ? outcome::translated : outcome::resized;
}

// The same keystream laid on again over the bytes that reached the file
// restores them; the last piece may end inside a block, whose keystream
// starts the same whatever the block's length. Returns how far from the
// start the file is as it was, flushed: stored when all of it is.
// After the original bytes could not be written back over a failed write:
// the disk may hold them anyway (the failed call stored nothing), which a
// read tells, piece by piece against the chunk in memory.
bool translation_run::holds_original(platform::handle file, std::int64_t position, std::size_t length)
{
    std::uint8_t piece[512];
    for (std::size_t at = 0; at < length;) {
        const std::size_t count = length - at < sizeof piece ? length - at : sizeof piece;
        for (std::size_t got = 0; got < count;) {
            const std::int64_t read = platform::read_at(file, position + static_cast<std::int64_t>(at + got),
                                                        piece + got, count - got);
            if (read <= 0)
                return false;
            got += static_cast<std::size_t>(read);
        }
        if (std::memcmp(piece, chunk_ + at, count) != 0)
            return false;
        at += count;
    }
    return true;
}

std::int64_t translation_run::translate_back(platform::handle file, std::int64_t stored, bool& flushed)
{
    restore_file_start(keys_.cipher, keys_.started);
    std::int64_t position = 0;
    while (position < stored) {
        const std::size_t length = chunk_at(position, stored);
        if (read_chunk(file, position, length) != outcome::translated)
            break;
        translate_chunk(length);
        if (write_chunk(file, position, length) != length)
            break;
        position += static_cast<std::int64_t>(length);
        progress_.advance(position);
    }
    flushed = platform::sync(file);
    return position;
}

// Puts back what a failed rewrite wrote, and notes what became of the file.
void translation_run::put_back(platform::handle file, const written_part& written, std::int64_t size,
                               failure_note& note)
{
    if (written.stored == 0 && written.torn == 0) {
        note.what = fate::left_as_it_was;
        return;
    }
    progress_.restoring(written.stored);
    bool flushed = true;
    const std::int64_t restored = written.stored > 0 ? translate_back(file, written.stored, flushed) : 0;
    const std::int64_t translated = written.stored - restored + written.torn;
    // Put back whole but not flushed: the system holds the bytes as they
    // were, and may not have them on the disk.
    note.what = translated != 0 ? fate::not_put_back : flushed ? fate::left_as_it_was : fate::put_back_unflushed;
    note.translated = translated;
    note.size = size;
}

// Opens and rewrites the file found, and puts it in flight. On a failure
// the file is put back (unless another program changed its size: the
// change is that program's) and closed, and false is returned.
bool translation_run::translate_found_file()
{
    failure_note& noted = note();
    noted = {};
    before_table_of(flights_held_) = save_file_start(keys_.cipher);
    build_translation_table(keys_.cipher);
    platform::file_facts facts;
    const platform::handle file = platform::open_for_update(found_, facts);
    if (file == platform::invalid_handle) {
        note_words(noted);
        return file_failed(found_.name, unable_to_open, fate::left_as_it_was);
    }
    reset_key_cursor(keys_.cipher);
    keys_.started = save_file_start(keys_.cipher);
    outcome result = outcome::read_failed;
    written_part written;
    if (facts.size >= 0) {
        progress_.begin(shown_name(found_.name), facts.size);
        result = rewrite(file, facts, written);
    } else {
        note_words(noted);  // the size the open could not tell
    }
    if (result == outcome::translated) {
        take_off(file, facts.size, written.stamp);
        return true;
    }
    if (result == outcome::resized) {
        file_failed(found_.name, unable_to_read, fate::changed_elsewhere, written.stored, facts.size);
    } else {
        file_failed(found_.name, result == outcome::write_failed ? unable_to_write : unable_to_read,
                    fate::left_as_it_was);
        put_back(file, written, facts.size, noted);
    }
    platform::close(file);
    return false;
}

// The file joins the files in flight, its flush begun.
void translation_run::take_off(platform::handle file, std::int64_t size, std::uint64_t stamp)
{
    flight& taken = in_flight(flights_held_++);
    taken.found = found_;
    taken.file = file;
    taken.size = size;
    taken.stamp = stamp;
    platform::flush_begin(file, size);
}

// A flush that keeps the run waiting shows on the progress line, when the
// line is the file's own.
bool translation_run::wait_for_flush(const flight& landing, bool shown)
{
    std::int64_t flushed = 0;
    platform::flush_state state;
    while ((state = platform::flush_wait(landing.file, shown ? flush_look_ms : -1, flushed))
           == platform::flush_state::running)
        progress_.flushing(flushed);
    return state == platform::flush_state::done;
}

// The oldest file in flight, flushed, checked and closed, is reported. On
// a failure it is noted and closed, and it leaves the files in flight.
bool translation_run::land_oldest()
{
    flight& landing = in_flight(0);
    failure_note& noted = note();
    bool landed = wait_for_flush(landing, flights_held_ == 1);
    if (!landed) {
        // A write-back failure that only the flush reports is still one;
        // pages the system could not write may read back as they were, and
        // would be translated by a pass meant to put them back.
        note_words(noted);
        file_failed(landing.found.name, unable_to_close, fate::flush_failed, landing.size, landing.size);
    } else if (platform::file_look now{};
               !platform::look_at_file(landing.file, now) || !platform::still_found(landing.file, landing.found)) {
        // Its size could not be had, or another program renamed a file
        // over the name while the file was translated or in flight (the
        // name no longer leads to it): it is put back.
        note_words(noted);
        landed = file_failed(landing.found.name, unable_to_read, fate::left_as_it_was);
        lay_keystream_again(0);
        put_back(landing.file, {landing.size, 0, 0}, landing.size, noted);
    } else if (now.size != landing.size || now.written != landing.stamp) {
        // Another program wrote it after its last write, while it was in
        // flight: the change is that program's.
        landed = file_failed(landing.found.name, unable_to_read, fate::changed_elsewhere, landing.size, landing.size);
    }
    const bool closed = platform::close(landing.file);
    if (landed && !closed) {
        note_words(noted);
        landed = file_failed(landing.found.name, unable_to_close, fate::not_put_back, landing.size, landing.size);
    }
    if (landed && !report_completed(landing.found)) {
        // The output is gone: no message could reach anyone.
        if (platform::interrupt_requested()) {
            std::strcpy(noted.words, "interrupted while its report waited on the output");
        } else {
            char said[sizeof noted.words - sizeof "its report could not be written: "];
            platform::describe_failure(said, sizeof said);
            append(append(noted.words, "its report could not be written: "), said);
        }
        landed = file_failed(landing.found.name, nullptr, fate::translated);
    }
    first_flight_ = (first_flight_ + 1) % most_in_flight;
    --flights_held_;
    return landed;
}

// Two matches under one file number (some FUSE file systems give every
// file one) are two files when neither has another name; but a host that
// knows an open file by its number (Wine) would take the second for the
// first, still open in flight. Such a match waits until the flights land.
bool translation_run::shares_a_number_in_flight()
{
    for (std::size_t age = 0; age < flights_held_; ++age)
        if (std::memcmp(in_flight(age).found.identity, found_.identity, sizeof found_.identity) == 0)
            return true;
    return false;
}

bool translation_run::land_all()
{
    while (flights_held_ > 0)
        if (!land_oldest())
            return false;
    return true;
}

// The cipher as it stood when the file in flight at age started: its
// table built again from the source as it was before it.
void translation_run::lay_keystream_again(std::size_t age)
{
    restore_file_start(keys_.cipher, before_table_of(age));
    build_translation_table(keys_.cipher);
    reset_key_cursor(keys_.cipher);
    keys_.started = save_file_start(keys_.cipher);
}

// The files in flight follow the failure in run order: each is put back,
// flushed and closed, and not reported.
void translation_run::put_back_in_flight()
{
    while (flights_held_ > 0) {
        flight& left = in_flight(0);
        wait_for_flush(left, false);
        failure_note noted = {};
        std::strcpy(noted.name, left.found.name);
        std::strcpy(noted.words, "not reported, since a file before it failed");
        lay_keystream_again(0);
        put_back(left.file, {left.size, 0, 0}, left.size, noted);
        platform::close(left.file);
        tell_fate(noted);
        first_flight_ = (first_flight_ + 1) % most_in_flight;
        --flights_held_;
    }
}

// The run stops at its first failure: the files in flight after it are
// put back, each failed file's line goes to standard error in run order,
// then the first failure's message to standard output (none when the
// output is gone).
int translation_run::stopped(const failure_note* in_hand)
{
    tell_fate(first_);
    put_back_in_flight();
    if (in_hand != nullptr)
        tell_fate(*in_hand);
    return fail(first_.message);
}

int translation_run::translate_matches(bool key_given)
{
    platform::search_result more = platform::find_first(spec_copy_, found_);
    if (more != platform::search_result::found)
        return search_failed(more, false);
    if (key_given && key_names_a_file(keys_.typed_key))
        return refuse(invalid_key, "KEY is the name of a file beside the matches: quote SPEC, so that the shell "
                                   "does not expand it");
    const std::size_t slots = platform::flush_slots();
    flight_slots_ = slots < most_in_flight ? slots : most_in_flight;
    while (more == platform::search_result::found && !platform::interrupt_requested()) {
        if ((flights_held_ == flight_slots_ && !land_oldest()) || (shares_a_number_in_flight() && !land_all()))
            return stopped();
        if (!translate_found_file())
            return file_in_hand_failed();
        if (in_flight(flights_held_ - 1).size >= flushed_alone && !land_all())
            return stopped();
        more = platform::find_next(found_);
    }
    if (!land_all())
        return stopped();
    if (more == platform::search_result::failed)
        return search_failed(more, true);
    return platform::interrupt_requested() ? interrupted_run() : 0;
}

// The file in hand failed, put back and closed: the files in flight, which
// come before it, land first, and one of them may be the first failure.
int translation_run::file_in_hand_failed()
{
    const failure_note own = first_;
    failed_ = false;
    if (land_all()) {
        first_ = own;
        return stopped();
    }
    return stopped(&own);
}

// The search found nothing, failed, or found the folder held by another run.
int translation_run::search_failed(platform::search_result result, bool anything_reported)
{
    char spec_shown[platform::path_capacity];
    append_shown(spec_shown, spec_copy_);
    if (result == platform::search_result::none) {
        tell(spec_shown, "no ordinary file matches", "");
        return fail(file_not_found);
    }
    note_words(first_);
    tell(spec_shown, first_.words,
         anything_reported ? "the files after the last one reported are left as they were" : "nothing changed");
    return fail(result == platform::search_result::held ? unable_to_open : file_not_found);
}

int translation_run::interrupted_run()
{
    tell("", "interrupted", "every file reported is translated, the others are left as they were");
    return fail(interrupted);
}

// --list: the names a run of SPEC would translate, as its reports show
// them, in its order; nothing is opened but the folder.
int translation_run::list_matches()
{
    platform::search_result more = platform::find_first(spec_copy_, found_);
    if (more != platform::search_result::found)
        return search_failed(more, false);
    for (; more == platform::search_result::found; more = platform::find_next(found_))
        if (!write_report(shown_name(found_.name))) {
            tell("", "the list could not be written", "");
            return 1;
        }
    if (more == platform::search_result::none)
        return 0;
    char spec_shown[platform::path_capacity];
    append_shown(spec_shown, spec_copy_);
    note_words(first_);
    tell(spec_shown, first_.words, "the list is not whole");
    return fail(file_not_found);
}

int translation_run::run_files(int argc, char** argv)
{
    if (argc == 2)
        if (const int status = answer_option(argv[1]); status >= 0)
            return status;
    // Options come only before SPEC: --list, then --, which ends them.
    int at = 1;
    const bool listing = at < argc && std::strcmp(argv[at], "--list") == 0;
    if (listing)
        ++at;
    if (at < argc && std::strcmp(argv[at], "--") == 0)
        ++at;
    if (argc - at != (listing ? 1 : 2))
        return directive_refused(listing ? "--list takes SPEC alone" : "SPEC and KEY expected");
    const char* spec = argv[at];
    char* const key = listing ? nullptr : argv[at + 1];
    const bool key_to_read = key != nullptr && std::strcmp(key, "-") == 0;
    std::size_t key_size = key != nullptr ? std::strlen(key) : 0;
    if (key != nullptr && !key_to_read && key_size == key_length) {
        store_key(keys_.cipher, key);
        std::memcpy(keys_.typed_key, key, key_length + 1);
    }
    // Other users can read the argument vector through the process list.
    if (key != nullptr)
        wipe(key, key_size);
    if (spec[0] == '\0')
        return directive_refused("SPEC is empty");
    if (!spec_fits(spec))
        return directive_refused("SPEC is too long for this system");
    if (listing) {
        std::strcpy(spec_copy_, spec);
        return list_matches();
    }
    // Held from the prompt on: a signal there ends the run, the terminal
    // put back, before anything is touched.
    if (key_to_read) {
        platform::hold_interrupts();
        if (read_key(key_size) == platform::line_read::interrupted) {
            tell("", "interrupted at the prompt", "nothing changed");
            return fail(interrupted);
        }
    }
    if (key_size != key_length)
        return refuse(invalid_key, typed_lines_differ_ ? "the two lines typed differ"
                                   : no_second_line_   ? "the key was not typed again"
                                                       : "KEY must be exactly 7 bytes, none of them NUL");

    std::strcpy(spec_copy_, spec);
    reset_random(keys_.cipher);
    if (!key_to_read)
        platform::hold_interrupts();
    largest_writable_ = platform::write_limit();
    return translate_matches(!key_to_read);
}

}  // namespace

int run(int argc, char** argv, progress_clock clock)
{
    // A fresh state for every run, in one place.
    static translation_run state;
    state.wipe_all();
    state.use_clock(clock);
    const int status = state.run_files(argc, argv);
    platform::end_search();
    platform::release_interrupts();
    // The key, and the last chunk, in the clear after a run that restored it.
    state.wipe_all();
    return status;
}

}  // namespace xlat
