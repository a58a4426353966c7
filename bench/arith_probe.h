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
#include "probe_threads.h"

#include <cstdint>
#include <cstring>

// steps x CHAINS multiplications p = p * m and as many additions
// s = s + a on V (float or a vector of floats), in chains that never meet
// until the end. Every chain starts from its own value, so that the compiler
// cannot merge equal chains into one. Inlined into each width's function,
// which sets the instructions; returns the lanes' sum so that nothing is left
// out.
template <typename V, int CHAINS>
__attribute__((always_inline)) inline float probe_arith_chains(long steps, float m, float a) {
    const V vm = V{} + m, va = V{} + a;
    V p[CHAINS], s[CHAINS];
#pragma GCC unroll 16
    for (int c = 0; c < CHAINS; c++) {
        p[c] = V{} + (float)(1 + c);
        s[c] = V{} + (float)c;
    }
    for (long i = 0; i < steps; i++) {
#pragma GCC unroll 16
        for (int c = 0; c < CHAINS; c++) {
            p[c] = p[c] * vm;
            s[c] = s[c] + va;
        }
    }
    V t = V{};
#pragma GCC unroll 16
    for (int c = 0; c < CHAINS; c++) {
        t = t + p[c] + s[c];
    }
    float l[sizeof(V) / sizeof(float)];
    memcpy(l, &t, sizeof t);
    float sum = 0.0f;
    for (float v : l) {
        sum += v;
    }
    return sum;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
typedef float probe_f32x16 __attribute__((vector_size(64)));
typedef float probe_f32x8 __attribute__((vector_size(32)));

// Chains per kind of instruction: as many as the registers hold beside the
// two factors (32 of 512 bits, 16 of 256 bits), which covers the latency.
constexpr int ARITH_CHAINS_AVX512 = 12, ARITH_CHAINS_AVX2 = 6;

__attribute__((target("avx512f"))) inline float probe_arith_avx512(long steps, float m, float a) {
    return probe_arith_chains<probe_f32x16, ARITH_CHAINS_AVX512>(steps, m, a);
}

__attribute__((target("avx2"))) inline float probe_arith_avx2(long steps, float m, float a) {
    return probe_arith_chains<probe_f32x8, ARITH_CHAINS_AVX2>(steps, m, a);
}
#endif

constexpr int ARITH_CHAINS_PLAIN = 4;

inline float probe_arith_plain(long steps, float m, float a) {
    return probe_arith_chains<float, ARITH_CHAINS_PLAIN>(steps, m, a);
}

// The widest form the processor runs, and its FLOP per step: a multiplication
// and an addition per lane and chain.
struct arith_probe_kind {
    float (*run)(long, float, float);
    double flop_per_step;
    const char *width; // "512-bit", "256-bit" or "scalar"
};

inline arith_probe_kind arith_probe_select() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    const ggml_simd_level level = ggml_simd_detect();
    if (level >= GGML_SIMD_AVX512) {
        return {probe_arith_avx512, 2.0 * 16 * ARITH_CHAINS_AVX512, "512-bit"};
    }
    if (level >= GGML_SIMD_AVX2) {
        return {probe_arith_avx2, 2.0 * 8 * ARITH_CHAINS_AVX2, "256-bit"};
    }
#endif
    return {probe_arith_plain, 2.0 * ARITH_CHAINS_PLAIN, "scalar"};
}

// Best rate in FLOP per second (one per lane of each multiplication or
// addition) of reps runs of threads threads, each doing steps steps.
inline double measure_arith_peak(int threads, int reps, long steps = 20000000) {
    const arith_probe_kind kind = arith_probe_select();
    // factors the compiler cannot see: the chains stay exact and finite
    volatile float vm = 1.0f, va = 0.0f;
    const float m = vm, a = va;
    double best = 0.0;
    for (int rep = 0; rep < reps; rep++) {
        const double s =
            probe_run_threads(threads, [&](int) { return (uint64_t)kind.run(steps, m, a); });
        const double rate = (double)threads * (double)steps * kind.flop_per_step / s;
        if (s > 0 && rate > best) {
            best = rate;
        }
    }
    return best;
}
