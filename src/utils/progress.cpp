/*
 * Draws a single redrawn status line on a terminal. Each update stores the new state and repaints
 * at most every 100 ms; reaching the total goes to finish, which paints the last state and ends
 * the line. The constructor leaves the stream null when it is no usable terminal, and that null
 * turns every later drawing call into a no-op.
 */
#include "utils/progress.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string megabytes(uint64_t bytes) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f", bytes / 1048576.0);
    return buf;
}

// Rounds to whole seconds before splitting, so 59.6 gives "1:00" and 3725 gives "1:02:05".
std::string duration(double seconds) {
    const long s = (long)std::lround(seconds);
    char buf[32];
    if (s >= 3600) {
        snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    } else {
        snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    }
    return buf;
}

int columns(FILE *out) {
    struct winsize w;
    if (ioctl(fileno(out), TIOCGWINSZ, &w) == 0 && w.ws_col > 0) {
        return w.ws_col;
    }
    return 80;
}

} // namespace

std::string progress_line(const std::string &label, uint64_t done, uint64_t total, double seconds,
                          int width) {
    done = std::min(done, total);
    // "label [####....] 12.3/45.6 MB  7.8 MB/s  0:04 left"
    std::string figures = "  " + megabytes(done) + "/" + megabytes(total) + " MB";
    // No rate in the first 0.2 seconds, where it would be mostly noise; done > 0 also keeps the
    // division by rate below from dividing by zero.
    if (seconds > 0.2 && done > 0) {
        const double rate = done / seconds;
        figures += "  " + megabytes((uint64_t)rate) + " MB/s";
        figures += done < total ? "  " + duration((total - done) / rate) + " left"
                                : "  " + duration(seconds);
    }
    // The 3 is for " [" and "]", the 1 keeps the last column free so the terminal doesn't wrap.
    // With width 80, a 4-character label and 35 characters of figures, 37 remain for the bar;
    // under 10 it is dropped.
    const int room = width - 1 - (int)label.size() - 3 - (int)figures.size();
    const int bar = std::min(40, room);
    std::string line = label;
    if (bar >= 10) {
        const int filled = total ? (int)((double)done / (double)total * bar) : bar;
        line += " [" + std::string(filled, '#') + std::string(bar - filled, '.') + "]";
    }
    line += figures;
    if ((int)line.size() >= width) {
        line.resize(std::max(0, width - 1));
    }
    return line;
}

progress_bar::progress_bar(FILE *out, std::string label) : label_(std::move(label)) {
    const char *term = getenv("TERM");
    if (out != nullptr && isatty(fileno(out)) && !(term != nullptr && strcmp(term, "dumb") == 0)) {
        out_ = out;
    }
    start_us_ = now_us();
}

progress_bar::~progress_bar() { finish(); }

void progress_bar::update(uint64_t done, uint64_t total) {
    if (out_ == nullptr || finished_) {
        return;
    }
    done_ = done;
    total_ = total;
    const int64_t t = now_us();
    if (done >= total) {
        finish();
    } else if (drawn_us_ < 0 || t - drawn_us_ >= 100000) {
        drawn_us_ = t;
        draw();
    }
}

void progress_bar::draw() {
    const std::string line =
        progress_line(label_, done_, total_, (now_us() - start_us_) / 1e6, columns(out_));
    // back to the start of the line, the new state, blanks over what is left
    std::string text = "\r" + line;
    // A shorter line must cover the old one: 45 characters after 50 get five blanks.
    if (line.size() < drawn_len_) {
        text += std::string(drawn_len_ - line.size(), ' ');
    }
    drawn_len_ = line.size();
    fputs(text.c_str(), out_);
    fflush(out_);
}

void progress_bar::finish() {
    if (out_ == nullptr || finished_) {
        return;
    }
    finished_ = true;
    // Work that never drew and never advanced leaves no empty line behind.
    if (drawn_us_ >= 0 || done_ > 0) {
        draw();
        fputs("\n", out_);
        fflush(out_);
    }
}

std::function<void(uint64_t, uint64_t)> progress_bar::callback() {
    if (out_ == nullptr) {
        return nullptr;
    }
    // Captures this, so the bar must outlive the returned function.
    return [this](uint64_t done, uint64_t total) { update(done, total); };
}
