// A one-line progress bar for a terminal: bytes done and in all, the rate and
// the time left, redrawn in place. On anything but a terminal it shows
// nothing, so that no control character reaches a file or a pipe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// The line for a state of the work, fitted to width columns.
std::string progress_line(const std::string &label, uint64_t done, uint64_t total, double seconds,
                          int width);

class progress_bar {
  public:
    // Drawn on out when it is a terminal (and TERM is not "dumb").
    progress_bar(FILE *out, std::string label);
    progress_bar(const progress_bar &) = delete;
    progress_bar &operator=(const progress_bar &) = delete;
    ~progress_bar();

    bool shown() const { return out_ != nullptr; }

    // A new state; redrawn at most ten times a second, and when the work is
    // done (done >= total), which ends the line.
    void update(uint64_t done, uint64_t total);
    // Ends the line (once).
    void finish();

    // update as a callback, or none when the bar is not shown.
    std::function<void(uint64_t, uint64_t)> callback();

  private:
    void draw();

    FILE *out_ = nullptr;
    std::string label_;
    uint64_t done_ = 0, total_ = 0;
    int64_t start_us_ = 0, drawn_us_ = -1;
    size_t drawn_len_ = 0;
    bool finished_ = false;
};
