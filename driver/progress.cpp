// The progress line on a terminal: one line for a long file, redrawn a few
// times a second, never holding up the run.
#include "driver/progress.h"

#include <cstddef>
#include <cstring>

#include "driver/platform.h"
#include "driver/shown_name.h"

namespace xlat {
namespace {

constexpr std::int64_t first_frame_ms = 1000;
constexpr std::int64_t frame_interval_ms = 250;
constexpr std::int64_t clock_step = platform::progress_clock_step;
// Wider lines are drawn this wide: the frame's buffer stays small.
constexpr int widest = 160;

bool active = false;
bool restoring = false;
bool flushing = false;  // the figures count what has reached the disk
char name[widest * 4 + 1];
std::int64_t total = 0;
std::int64_t started_ms = 0;
std::int64_t drawn_ms = 0;
std::int64_t next_look = 0;
int drawn_columns = 0;  // the most this file's frames may have covered
char frame[sizeof name + 64];
char blank[progress_blank_size];
static_assert(progress_blank_size >= widest + 3);

// DOS's freestanding build links no libgcc, whose calls 64-bit division
// on a 32-bit target needs; a frame needs only a handful.
std::uint64_t divide(std::uint64_t n, std::uint64_t d, std::uint64_t* remainder = nullptr)
{
    std::uint64_t quotient = 0;
    std::uint64_t rest = 0;
    for (int bit = 63; bit >= 0; --bit) {
        rest = (rest << 1) | ((n >> bit) & 1);
        if (rest >= d) {
            rest -= d;
            quotient |= std::uint64_t{1} << bit;
        }
    }
    if (remainder != nullptr)
        *remainder = rest;
    return quotient;
}

char* put_text(char* at, const char* text)
{
    while (*text != '\0')
        *at++ = *text++;
    return at;
}

char* put_number(char* at, std::uint64_t value, int digits = 1)
{
    char reversed[20];
    int count = 0;
    do {
        std::uint64_t digit;
        value = divide(value, 10, &digit);
        reversed[count++] = static_cast<char>('0' + digit);
    } while (value != 0 || count < digits);
    while (count > 0)
        *at++ = reversed[--count];
    return at;
}

// percent, MiB/s and time left, after two blanks each.
char* put_figures(char* at, std::int64_t done, std::int64_t now)
{
    const auto elapsed = static_cast<std::uint64_t>(now - started_ms);
    const auto bytes = static_cast<std::uint64_t>(done);
    const auto size = static_cast<std::uint64_t>(total);
    at = put_text(at, restoring ? "  restoring  " : flushing ? "  flushing  " : "  ");
    if (done < 0)
        return at;  // the system does not say how far the flush has come
    at = put_number(at, size == 0 ? 100 : divide(bytes * 100, size));
    at = put_text(at, "%  ");
    const std::uint64_t per_second = elapsed == 0 ? 0 : divide(bytes * 1000, elapsed);
    const std::uint64_t tenths = divide(per_second * 10, 1024 * 1024);
    at = put_number(at, divide(tenths, 10));
    if (tenths < 100) {
        *at++ = '.';
        at = put_number(at, tenths - divide(tenths, 10) * 10);
    }
    at = put_text(at, " MiB/s  ");
    if (bytes == 0 || bytes >= size)
        return put_text(at, "--:-- left");
    std::uint64_t seconds = divide(divide((size - bytes) * elapsed, bytes), 1000);
    if (seconds >= 3600) {
        at = put_number(at, divide(seconds, 3600));
        *at++ = ':';
        seconds -= divide(seconds, 3600) * 3600;
        at = put_number(at, divide(seconds, 60), 2);
    } else {
        at = put_number(at, divide(seconds, 60));
    }
    *at++ = ':';
    at = put_number(at, seconds - divide(seconds, 60) * 60, 2);
    return put_text(at, " left");
}

// The name cut to fit before the figures, the figures cut to the width.
void draw(std::int64_t done, std::int64_t now)
{
    int width = platform::output_columns();
    if (width <= 0)
        width = 80;
    width = (width > widest ? widest : width) - 1;  // the last column would wrap on some terminals
    char figures[64];
    const auto figures_length = static_cast<std::size_t>(put_figures(figures, done, now) - figures);
    const int room = width - static_cast<int>(figures_length);
    char* at = frame;
    *at++ = '\r';
    std::size_t name_length = 0;
    const std::size_t name_size = std::strlen(name);
    while (name_length < name_size) {
        // Cut between characters; a byte that begins none stands alone.
        const std::size_t bytes = utf8_length(name + name_length, name_size - name_length);
        const std::size_t next = name_length + (bytes == 0 ? 1 : bytes);
        if (columns_of(name, next) > room)
            break;
        name_length = next;
    }
    std::memcpy(at, name, name_length);
    at += name_length;
    int columns = columns_of(name, name_length);
    for (std::size_t i = 0; i < figures_length && columns < width; ++i, ++columns)
        *at++ = figures[i];
    // Over whatever the previous frame left further right.
    for (int i = columns; i < drawn_columns; ++i)
        *at++ = ' ';
    if (columns > drawn_columns)
        drawn_columns = columns;
    drawn_ms = now;
    // A frame the terminal cannot take at once is dropped; the next one
    // starts from the line's start again.
    platform::write_terminal(frame, static_cast<std::size_t>(at - frame));
}

}  // namespace

void progress_begin(const char* shown_name, std::int64_t size)
{
    // Looked at for each file: a job moved to the foreground or the
    // background draws, or stops drawing, from its next file on.
    active = platform::output_is_terminal();
    if (!active)
        return;
    std::size_t length = std::strlen(shown_name);
    if (length >= sizeof name)
        length = sizeof name - 1;
    std::memcpy(name, shown_name, length);
    name[length] = '\0';
    total = size;
    restoring = false;
    flushing = false;
    started_ms = platform::monotonic_ms();
    drawn_ms = started_ms;
    next_look = clock_step;
}

void progress_advance(std::int64_t bytes_done)
{
    if (!active || bytes_done < next_look)
        return;
    next_look = bytes_done + clock_step;
    const std::int64_t now = platform::monotonic_ms();
    if (drawn_columns == 0 ? now - started_ms < first_frame_ms : now - drawn_ms < frame_interval_ms)
        return;
    draw(bytes_done, now);
}

void progress_restoring(std::int64_t size)
{
    if (!active)
        return;
    restoring = true;
    total = size;
    next_look = 0;
    started_ms = platform::monotonic_ms();
    // Said at once where a line is shown already.
    if (drawn_columns > 0)
        draw(0, started_ms);
}

void progress_flushing(std::int64_t flushed)
{
    if (!active)
        return;
    const std::int64_t now = platform::monotonic_ms();
    if (!flushing) {
        // The line keeps its first second from the file's start; the
        // figures count from the flush's.
        flushing = true;
        if (drawn_columns > 0)
            started_ms = now;
    }
    if (drawn_columns == 0 ? now - started_ms < first_frame_ms : now - drawn_ms < frame_interval_ms)
        return;
    if (drawn_columns == 0)
        started_ms = now;
    draw(flushed, now);
}

void progress_end() { active = false; }

const char* progress_blank()
{
    char* at = blank;
    if (drawn_columns > 0) {
        *at++ = '\r';
        for (int i = 0; i < drawn_columns; ++i)
            *at++ = ' ';
        *at++ = '\r';
        drawn_columns = 0;
    }
    *at = '\0';
    return blank;
}

}  // namespace xlat
