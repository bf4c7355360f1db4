// The progress line: how far a long file has come, on standard error's
// terminal alone, so that standard output, wherever it goes, stays the
// reports.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xlat {

// Milliseconds since a fixed point that never moves back: the host's
// monotonic_ms, or a test's own.
using progress_clock = std::int64_t (*)();

// One line for the file in hand, redrawn a few times a second. A state of
// zeros (as the run's static storage starts, and as its wipe leaves it) is
// a line with no frame shown, on the host's clock: the default constructor
// stays trivial, so that the run's state needs no code to start.
class progress_line {
public:
    progress_line() = default;
    explicit progress_line(progress_clock clock)
        : clock_(clock), active_(false), looked_(false), restoring_(false), flushing_(false), total_(0), started_ms_(0),
          counted_from_ms_(0), counted_from_bytes_(0), drawn_ms_(0), next_look_(0), drawn_columns_(0), name_(),
          frame_(), blank_()
    {
    }
    // nullptr: the host's clock.
    void use_clock(progress_clock clock) { clock_ = clock; }

    // Once a file is open: its name as its report shows it, and its size.
    void begin(const char* shown_name, std::int64_t size);
    // After each chunk written back: the bytes done from the start of the
    // file (or of what is being put back). No frame until about a second
    // has gone, a look at the clock once the host's progress_clock_step at
    // most, and none at all where standard error is no terminal.
    void advance(std::int64_t bytes_done);
    // The file failed part-way and its first size bytes are being
    // translated back: the line says so, and counts those.
    void restoring(std::int64_t size);
    // The file is written and being flushed: the line says so, and counts
    // the bytes that have reached the disk (flushed; -1 when the system does
    // not say). Called about every frame interval while the run waits.
    void flushing(std::int64_t flushed);
    // The file is done: no more frames. The line stays until blank's
    // characters overwrite it.
    void end() { active_ = false; }

    // The widest line drawn, in columns: the frame's buffer stays small.
    static constexpr int widest = 160;
    // The most that blank returns, its zero byte included.
    static constexpr std::size_t blank_size = widest + 3;
    // What blanks the line still shown (CR, spaces, CR), to be written to
    // standard error before the next line on either output, once; "" when
    // no line is shown.
    const char* blank();

private:
    std::int64_t read_clock() const;
    char* put_figures(char* at, std::int64_t done, std::int64_t now) const;
    void draw(std::int64_t done, std::int64_t now);
    bool frame_due(std::int64_t now) const;
    bool on_terminal();

    progress_clock clock_;
    bool active_;
    bool looked_;  // at standard error, for this file
    bool restoring_;
    bool flushing_;  // the figures count what has reached the disk
    std::int64_t total_;
    std::int64_t started_ms_;          // the first frame comes a second after this
    std::int64_t counted_from_ms_;     // the figures' rate counts from this
    std::int64_t counted_from_bytes_;  // and from this many bytes done
    std::int64_t drawn_ms_;
    std::int64_t next_look_;
    int drawn_columns_;  // the most this file's frames may have covered
    char name_[widest * 4 + 1];
    char frame_[sizeof name_ + 64];
    char blank_[blank_size];
};

}  // namespace xlat
