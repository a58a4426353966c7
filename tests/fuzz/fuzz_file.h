// An in-memory file with a path, for targets whose function under test reads
// a file by name: each input is written to it before the call.
#pragma once

#include "fuzz_common.h"

#include <sys/mman.h>
#include <unistd.h>

#include <string>

struct fuzz_file {
    int fd = -1;
    std::string path;
};

// One per process and name, created on first use.
inline fuzz_file &fuzz_memory_file(const char *name) {
    static fuzz_file f = [&] {
        fuzz_file r;
        r.fd = memfd_create(name, 0);
        FUZZ_CHECK(r.fd >= 0);
        r.path = "/proc/self/fd/" + std::to_string(r.fd);
        return r;
    }();
    return f;
}

// Replaces the file's contents with the bytes; returns its path.
inline const std::string &fuzz_write_file(fuzz_file &f, const uint8_t *data, size_t size) {
    FUZZ_CHECK(ftruncate(f.fd, 0) == 0);
    size_t done = 0;
    while (done < size) {
        const ssize_t w = pwrite(f.fd, data + done, size - done, (off_t)done);
        FUZZ_CHECK(w > 0);
        done += (size_t)w;
    }
    return f.path;
}
