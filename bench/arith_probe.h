// Arithmetic peak probe: how many single-precision multiplications and
// additions per second a number of threads can issue when they are separate
// instructions (the exact products and sums of the kernels never fuse them).
// Each thread runs independent chains of 512-bit multiplications and 512-bit
// additions in equal numbers (256-bit on processors without AVX-512, scalar
// ones without AVX2), enough chains to cover the instructions' latency. Shared
// by the end-to-end benchmark, so that prompt products are compared with a
// peak measured in the same run, as generation is with the read bandwidth.
#pragma once

#include "ggml/cpu_features.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

// 8 multiplication chains and 8 addition chains of 16 lanes: 256 FLOP per step.
__attribute__((target("avx512f"))) inline float probe_arith_avx512(long steps, float m, float a) {
    const __m512 vm = _mm512_set1_ps(m), va = _mm512_set1_ps(a);
    __m512 p0 = _mm512_set1_ps(1.0f), p1 = p0, p2 = p0, p3 = p0, p4 = p0, p5 = p0, p6 = p0, p7 = p0;
    __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
    for (long i = 0; i < steps; i++) {
        p0 = _mm512_mul_ps(p0, vm);
        s0 = _mm512_add_ps(s0, va);
        p1 = _mm512_mul_ps(p1, vm);
        s1 = _mm512_add_ps(s1, va);
        p2 = _mm512_mul_ps(p2, vm);
        s2 = _mm512_add_ps(s2, va);
        p3 = _mm512_mul_ps(p3, vm);
        s3 = _mm512_add_ps(s3, va);
        p4 = _mm512_mul_ps(p4, vm);
        s4 = _mm512_add_ps(s4, va);
        p5 = _mm512_mul_ps(p5, vm);
        s5 = _mm512_add_ps(s5, va);
        p6 = _mm512_mul_ps(p6, vm);
        s6 = _mm512_add_ps(s6, va);
        p7 = _mm512_mul_ps(p7, vm);
        s7 = _mm512_add_ps(s7, va);
    }
    const __m512 p = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(p0, p1), _mm512_add_ps(p2, p3)),
                                   _mm512_add_ps(_mm512_add_ps(p4, p5), _mm512_add_ps(p6, p7)));
    const __m512 s = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)),
                                   _mm512_add_ps(_mm512_add_ps(s4, s5), _mm512_add_ps(s6, s7)));
    alignas(64) float l[16];
    _mm512_store_ps(l, _mm512_add_ps(p, s));
    float sum = 0.0f;
    for (float v : l) {
        sum += v;
    }
    return sum;
}

// 8 multiplication chains and 8 addition chains of 8 lanes: 128 FLOP per step.
__attribute__((target("avx2"))) inline float probe_arith_avx2(long steps, float m, float a) {
    const __m256 vm = _mm256_set1_ps(m), va = _mm256_set1_ps(a);
    __m256 p0 = _mm256_set1_ps(1.0f), p1 = p0, p2 = p0, p3 = p0, p4 = p0, p5 = p0, p6 = p0, p7 = p0;
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
    for (long i = 0; i < steps; i++) {
        p0 = _mm256_mul_ps(p0, vm);
        s0 = _mm256_add_ps(s0, va);
        p1 = _mm256_mul_ps(p1, vm);
        s1 = _mm256_add_ps(s1, va);
        p2 = _mm256_mul_ps(p2, vm);
        s2 = _mm256_add_ps(s2, va);
        p3 = _mm256_mul_ps(p3, vm);
        s3 = _mm256_add_ps(s3, va);
        p4 = _mm256_mul_ps(p4, vm);
        s4 = _mm256_add_ps(s4, va);
        p5 = _mm256_mul_ps(p5, vm);
        s5 = _mm256_add_ps(s5, va);
        p6 = _mm256_mul_ps(p6, vm);
        s6 = _mm256_add_ps(s6, va);
        p7 = _mm256_mul_ps(p7, vm);
        s7 = _mm256_add_ps(s7, va);
    }
    const __m256 p = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(p0, p1), _mm256_add_ps(p2, p3)),
                                   _mm256_add_ps(_mm256_add_ps(p4, p5), _mm256_add_ps(p6, p7)));
    const __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)),
                                   _mm256_add_ps(_mm256_add_ps(s4, s5), _mm256_add_ps(s6, s7)));
    alignas(32) float l[8];
    _mm256_store_ps(l, _mm256_add_ps(p, s));
    return l[0] + l[1] + l[2] + l[3] + l[4] + l[5] + l[6] + l[7];
}
#endif

// 4 multiplication chains and 4 addition chains of one lane: 8 FLOP per step.
inline float probe_arith_plain(long steps, float m, float a) {
    float p0 = 1.0f, p1 = 1.0f, p2 = 1.0f, p3 = 1.0f;
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (long i = 0; i < steps; i++) {
        p0 *= m;
        s0 += a;
        p1 *= m;
        s1 += a;
        p2 *= m;
        s2 += a;
        p3 *= m;
        s3 += a;
    }
    return p0 + p1 + p2 + p3 + s0 + s1 + s2 + s3;
}

// The widest form the processor runs, and its FLOP per step.
struct arith_probe_kind {
    float (*run)(long, float, float);
    double flop_per_step;
    const char *width; // "512-bit", "256-bit" or "scalar"
};

inline arith_probe_kind arith_probe_select() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    const ggml_simd_level level = ggml_simd_detect();
    if (level >= GGML_SIMD_AVX512) {
        return {probe_arith_avx512, 256.0, "512-bit"};
    }
    if (level >= GGML_SIMD_AVX2) {
        return {probe_arith_avx2, 128.0, "256-bit"};
    }
#endif
    return {probe_arith_plain, 8.0, "scalar"};
}

// Best rate in FLOP per second (one per lane of each multiplication or
// addition) of reps runs of threads threads, each doing steps steps.
inline double measure_arith_peak(int threads, int reps, long steps = 20000000) {
    const arith_probe_kind kind = arith_probe_select();
    // factors the compiler cannot see: the chains stay exact and finite
    volatile float vm = 1.0f, va = 0.0f;
    const float m = vm, a = va;
    std::atomic<uint64_t> sink(0);
    double best = 0.0;
    for (int rep = 0; rep < reps; rep++) {
        std::atomic<int> go(0);
        std::atomic<int> ready(0);
        std::vector<std::thread> pool;
        for (int t = 1; t < threads; t++) {
            pool.emplace_back([&] {
                ready.fetch_add(1);
                while (go.load() == 0) {
                }
                sink.fetch_add((uint64_t)kind.run(steps, m, a));
            });
        }
        while (ready.load() != threads - 1) {
        }
        const auto t0 = std::chrono::steady_clock::now();
        go.store(1);
        sink.fetch_add((uint64_t)kind.run(steps, m, a));
        for (std::thread &th : pool) {
            th.join();
        }
        const auto t1 = std::chrono::steady_clock::now();
        const double s = std::chrono::duration<double>(t1 - t0).count();
        const double rate = (double)threads * (double)steps * kind.flop_per_step / s;
        if (s > 0 && rate > best) {
            best = rate;
        }
    }
    return best;
}
