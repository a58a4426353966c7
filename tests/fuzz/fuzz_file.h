// An in-memory file with a path, for targets whose function under test reads
// a file by name: each input is written to it before the call.
#pragma once

#include "fuzz_common.h"

#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <string>

struct fuzz_file {
    int fd = -1;
    std::string path;
};

// One per process and name, created on first use.
inline fuzz_file &fuzz_memory_file(const char *name) {
    static std::map<std::string, fuzz_file> files;
    fuzz_file &f = files[name];
    if (f.fd < 0) {
        f.fd = memfd_create(name, 0);
        FUZZ_CHECK(f.fd >= 0);
        f.path = "/proc/self/fd/" + std::to_string(f.fd);
    }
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

// Writes the bytes to a file at path (created or replaced).
inline void fuzz_put_file(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    FUZZ_CHECK(fclose(f) == 0);
}

// A directory of this process for targets that need real paths (a tokenizer
// directory, an output file), on a memory file system when there is one;
// removed, with what it holds, when the process ends normally.
inline const std::string &fuzz_scratch_dir() {
    static const std::string dir = [] {
        const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string templ = std::string(base) + "/engine_fuzz_XXXXXX";
        FUZZ_CHECK(mkdtemp(&templ[0]) != nullptr);
        static std::string removal;
        removal = "rm -rf '" + templ + "'";
        atexit([] { (void)!system(removal.c_str()); });
        return templ;
    }();
    return dir;
}
