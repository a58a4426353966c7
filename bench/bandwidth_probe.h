// Memory read-bandwidth probe: how many bytes per second a number of threads
// can stream from a buffer much larger than the last-level cache, each thread
// reading its own contiguous share with 256-bit loads (plain loads on
// processors without AVX2). Shared by the kernel and end-to-end benchmarks so
// that kernels are compared with a bandwidth measured in the same run.
#pragma once

#include "ggml/cpu_features.h"
#include "probe_threads.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

__attribute__((target("avx2"))) inline uint64_t probe_read_avx2(const char *p, size_t n) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    for (size_t i = 0; i + 128 <= n; i += 128) {
        a0 = _mm256_add_epi64(a0, _mm256_load_si256((const __m256i *)(p + i)));
        a1 = _mm256_add_epi64(a1, _mm256_load_si256((const __m256i *)(p + i + 32)));
        a2 = _mm256_add_epi64(a2, _mm256_load_si256((const __m256i *)(p + i + 64)));
        a3 = _mm256_add_epi64(a3, _mm256_load_si256((const __m256i *)(p + i + 96)));
    }
    const __m256i s = _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3));
    alignas(32) uint64_t l[4];
    _mm256_store_si256((__m256i *)l, s);
    return l[0] + l[1] + l[2] + l[3];
}
#endif

inline uint64_t probe_read_plain(const char *p, size_t n) {
    uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    const uint64_t *q = (const uint64_t *)p;
    for (size_t i = 0; i + 4 <= n / 8; i += 4) {
        a0 += q[i];
        a1 += q[i + 1];
        a2 += q[i + 2];
        a3 += q[i + 3];
    }
    return a0 + a1 + a2 + a3;
}

inline uint64_t probe_read(const char *p, size_t n) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (ggml_simd_detect() >= GGML_SIMD_AVX2) {
        return probe_read_avx2(p, n);
    }
#endif
    return probe_read_plain(p, n);
}

// Best read bandwidth in bytes per second of reps passes over a buffer of
// bytes bytes, split over threads threads.
inline double measure_read_bandwidth(size_t bytes, int threads, int reps) {
    bytes &= ~(size_t)(128 * threads - 1);
    char *buf = (char *)std::aligned_alloc(4096, bytes);
    if (buf == nullptr) {
        return 0.0;
    }
    for (size_t i = 0; i < bytes; i += 64) {
        buf[i] = (char)i; // fault every page in before timing
    }
    std::memset(buf, 1, bytes);
    const size_t share = bytes / threads;
    double best = 0.0;
    for (int rep = 0; rep < reps; rep++) {
        const double s =
            probe_run_threads(threads, [&](int t) { return probe_read(buf + share * t, share); });
        if (s > 0 && bytes / s > best) {
            best = bytes / s;
        }
    }
    std::free(buf);
    return best;
}
