// The progress line on standard error's terminal: one line for a long
// file, redrawn a few times a second, never holding up the run.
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

}  // namespace

std::int64_t progress_line::read_clock() const { return clock_ != nullptr ? clock_() : platform::monotonic_ms(); }

// Standard error looked at once a file, when its first frame is due: a job
// moved to the foreground or the background draws, or stops drawing, from
// its next file on, and a file done within its first second costs no look.
bool progress_line::on_terminal()
{
    if (!looked_) {
        looked_ = true;
        active_ = platform::error_is_terminal();
    }
    return active_;
}

bool progress_line::frame_due(std::int64_t now) const
{
    return drawn_columns_ == 0 ? now - started_ms_ >= first_frame_ms : now - drawn_ms_ >= frame_interval_ms;
}

// percent, MiB/s and time left, after two blanks each.
char* progress_line::put_figures(char* at, std::int64_t done, std::int64_t now) const
{
    const auto elapsed = static_cast<std::uint64_t>(now - counted_from_ms_);
    const auto bytes = static_cast<std::uint64_t>(done);
    const auto size = static_cast<std::uint64_t>(total_);
    at = put_text(at, restoring_ ? "  restoring  " : flushing_ ? "  flushing  " : "  ");
    if (done < 0)
        return at;  // the system does not say how far the flush has come
    // The bytes done since the figures' start, which the rate counts.
    const auto from = static_cast<std::uint64_t>(counted_from_bytes_);
    const std::uint64_t counted = bytes > from ? bytes - from : 0;
    at = put_number(at, size == 0 ? 100 : divide(bytes * 100, size));
    at = put_text(at, "%  ");
    const std::uint64_t per_second = elapsed == 0 ? 0 : divide(counted * 1000, elapsed);
    const std::uint64_t tenths = divide(per_second * 10, 1024 * 1024);
    at = put_number(at, divide(tenths, 10));
    if (tenths < 100) {
        *at++ = '.';
        at = put_number(at, tenths - divide(tenths, 10) * 10);
    }
    at = put_text(at, " MiB/s  ");
    if (counted == 0 || bytes >= size || elapsed == 0)
        return put_text(at, "--:-- left");
    std::uint64_t seconds = divide(divide((size - bytes) * elapsed, counted), 1000);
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
void progress_line::draw(std::int64_t done, std::int64_t now)
{
    int width = platform::error_columns();
    if (width <= 0)
        width = 80;
    // The last column would wrap on some terminals.
    width = (width > progress_line::widest ? progress_line::widest : width) - 1;
    char figures[64];
    const auto figures_length = static_cast<std::size_t>(put_figures(figures, done, now) - figures);
    const int room = width - static_cast<int>(figures_length);
    char* at = frame_;
    *at++ = '\r';
    std::size_t name_length = 0;
    const std::size_t name_size = std::strlen(name_);
    while (name_length < name_size) {
        // Cut between characters; a byte that begins none stands alone.
        const std::size_t bytes = utf8_length(name_ + name_length, name_size - name_length);
        const std::size_t next = name_length + (bytes == 0 ? 1 : bytes);
        if (columns_of(name_, next) > room)
            break;
        name_length = next;
    }
    std::memcpy(at, name_, name_length);
    at += name_length;
    int columns = columns_of(name_, name_length);
    for (std::size_t i = 0; i < figures_length && columns < width; ++i, ++columns)
        *at++ = figures[i];
    // Over whatever the previous frame left further right.
    for (int i = columns; i < drawn_columns_; ++i)
        *at++ = ' ';
    if (columns > drawn_columns_)
        drawn_columns_ = columns;
    drawn_ms_ = now;
    // A frame the terminal cannot take at once is dropped; the next one
    // starts from the line's start again.
    platform::write_error_terminal(frame_, static_cast<std::size_t>(at - frame_));
}

void progress_line::begin(const char* shown_name, std::int64_t size)
{
    active_ = true;
    looked_ = false;
    std::size_t length = std::strlen(shown_name);
    if (length >= sizeof name_)
        length = sizeof name_ - 1;
    std::memcpy(name_, shown_name, length);
    name_[length] = '\0';
    total_ = size;
    restoring_ = false;
    flushing_ = false;
    started_ms_ = read_clock();
    counted_from_ms_ = started_ms_;
    counted_from_bytes_ = 0;
    drawn_ms_ = started_ms_;
    next_look_ = clock_step;
}

void progress_line::advance(std::int64_t bytes_done)
{
    if (!active_ || bytes_done < next_look_)
        return;
    next_look_ = bytes_done + clock_step;
    const std::int64_t at = read_clock();
    if (frame_due(at) && on_terminal())
        draw(bytes_done, at);
}

void progress_line::restoring(std::int64_t size)
{
    if (!active_)
        return;
    restoring_ = true;
    total_ = size;
    next_look_ = 0;
    started_ms_ = read_clock();
    counted_from_ms_ = started_ms_;
    counted_from_bytes_ = 0;
    // Said at once where a line is shown already.
    if (drawn_columns_ > 0)
        draw(0, started_ms_);
}

void progress_line::flushing(std::int64_t flushed)
{
    if (!active_)
        return;
    const std::int64_t at = read_clock();
    if (!flushing_) {
        // The line keeps its first second from the file's start; the
        // figures count from here, the first look at the flush, with
        // nothing to count yet.
        flushing_ = true;
        counted_from_ms_ = at;
        counted_from_bytes_ = flushed < 0 ? 0 : flushed;
        return;
    }
    if (frame_due(at) && on_terminal())
        draw(flushed, at);
}

const char* progress_line::blank()
{
    char* at = blank_;
    if (drawn_columns_ > 0) {
        *at++ = '\r';
        for (int i = 0; i < drawn_columns_; ++i)
            *at++ = ' ';
        *at++ = '\r';
        drawn_columns_ = 0;
    }
    *at = '\0';
    return blank_;
}

}  // namespace xlat
