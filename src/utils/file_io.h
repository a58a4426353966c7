// Files of the tools: outputs that appear under their name only when they are
// complete, and inputs that must be regular files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// A path or argument for a message: in single quotes, with control bytes and
// backslashes escaped so that the message stays one line.
std::string in_quotes(const std::string &text);

// An open file descriptor, closed with the object.
struct file_descriptor {
    int fd = -1;

    file_descriptor() = default;
    explicit file_descriptor(int d) : fd(d) {}
    file_descriptor(file_descriptor &&o) noexcept : fd(o.fd) { o.fd = -1; }
    file_descriptor &operator=(file_descriptor &&o) noexcept;
    file_descriptor(const file_descriptor &) = delete;
    file_descriptor &operator=(const file_descriptor &) = delete;
    ~file_descriptor();
};

// Opens a file for reading that must be a regular file: a FIFO is not waited
// on, a device or a directory not read. On failure fd stays -1 and err says
// why, naming the path.
bool open_regular_file(const std::string &path, file_descriptor &file, uint64_t &size,
                       std::string &err);

// Reads a whole regular file of at most limit bytes.
bool read_regular_file(const std::string &path, uint64_t limit, std::string &out, std::string &err);

// Reads exactly n bytes at offset (n may be 0).
bool read_at(int fd, uint64_t offset, void *dst, size_t n);

// The sidecar's name for a model file: the tokenizer that goes with it.
std::string sidecar_path(const std::string &model_path);

// An output written through a temporary file of its own in the output's
// directory: created exclusively (never through a link planted there) and
// renamed over the output by commit() once it is flushed to the disk. Until
// then the output is untouched. A file replaced keeps its permissions (and
// its owner and group where the process may set them). The temporary is
// removed when the object goes without a commit, and when SIGINT, SIGTERM,
// SIGHUP, SIGPIPE or SIGXFSZ end the process (those the process does not
// ignore).
class output_file {
  public:
    output_file() = default;
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;
    ~output_file();

    // Checks the output and creates the temporary. Refused: an output that
    // is a directory or exists as anything but a regular file (a device, a
    // FIFO), an output that is one of inputs (the same file, however it is
    // spelled), and a directory that cannot be written. A missing directory
    // whose parent exists is created, and removed again with the temporary
    // while it stays empty.
    bool open(const std::string &path, const std::vector<std::string> &inputs, std::string &err);

    // The temporary, to write to.
    FILE *stream() const { return f_; }

    // The message for a write to stream() that has just failed: the output's
    // path and the reason (errno).
    std::string write_error() const;

    // Flushes, syncs and closes the temporary, which stays until commit():
    // outputs that belong together are all on the disk before any of them
    // replaces what was there. The temporary is removed when this fails.
    bool sync(std::string &err);

    // Renames the temporary to the output (after sync() when that has not
    // run yet). The temporary is removed when this fails.
    bool commit(std::string &err);

    const std::string &path() const { return path_; }

  private:
    void discard();

    std::string path_;
    std::string tmp_;
    std::string made_dir_; // the directory open() created, if it did
    FILE *f_ = nullptr;
    bool synced_ = false;
    int slot_ = -1; // in the table of temporaries removed on a signal
};
