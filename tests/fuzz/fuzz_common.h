// Helpers shared by the fuzz targets: a check that stops the run with a
// message (so that libFuzzer records the input), and ways to carve one input
// into several parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// A failed property is a crash for the fuzzer: print what failed and abort.
#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            fprintf(stderr, "FUZZ_CHECK failed: %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            fflush(stderr);                                                               \
            abort();                                                                      \
        }                                                                                 \
    } while (0)

inline std::string fuzz_bytes(const uint8_t *data, size_t size) {
    return std::string(reinterpret_cast<const char *>(data), size);
}

// Splits s at every occurrence of sep; n separators give n + 1 parts.
inline std::vector<std::string> fuzz_split(const std::string &s, char sep) {
    std::vector<std::string> parts;
    size_t from = 0;
    while (true) {
        const size_t at = s.find(sep, from);
        if (at == std::string::npos) {
            parts.push_back(s.substr(from));
            return parts;
        }
        parts.push_back(s.substr(from, at - from));
        from = at + 1;
    }
}

// Splits s at its first sep into head and tail (tail empty without one).
inline void fuzz_split_first(const std::string &s, char sep, std::string &head, std::string &tail) {
    const size_t at = s.find(sep);
    if (at == std::string::npos) {
        head = s;
        tail.clear();
    } else {
        head = s.substr(0, at);
        tail = s.substr(at + 1);
    }
}
