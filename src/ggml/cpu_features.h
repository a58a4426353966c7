// Which kernel level the library runs on this processor.
//
// The plain kernels run everywhere. On x86-64 processors the vector levels
// give the same bits as the plain ones for every input; the best level the
// processor (and its operating system) supports is chosen once, at the first
// use, and can be overridden:
//   - GGML_SIMD=plain|avx2|avx512 in the environment selects a level for the
//     whole process; a level above what the processor supports is lowered to
//     the best it has. Any other non-empty value is ignored (the library
//     prints nothing): ggml_simd_env_rejected() reports it so that a program
//     can refuse to run;
//   - GGML_FORCE_PLAIN set to anything but "" or "0" forces the plain level
//     (it takes precedence over GGML_SIMD);
//   - ggml_simd_set_level() switches at run time (tests and benchmarks; not
//     while a graph is being computed).
#pragma once

enum ggml_simd_level {
    GGML_SIMD_PLAIN = 0,  // scalar and SSE-class kernels, tables for half floats
    GGML_SIMD_AVX2 = 1,   // 256-bit kernels, half conversion by F16C
    GGML_SIMD_AVX512 = 2, // 512-bit kernels (AVX-512 F, BW and VL)
    GGML_SIMD_LEVELS = 3, // the number of levels
};

// "plain", "avx2", "avx512" (the values of GGML_SIMD).
const char *ggml_simd_level_name(enum ggml_simd_level level);

// The best level this processor supports (ignores every override).
enum ggml_simd_level ggml_simd_detect(void);

// Why this processor cannot run a level (a short phrase such as "no AVX-512
// BW"), or nullptr when it can.
const char *ggml_simd_missing(enum ggml_simd_level level);

// The level in use: the detected one, or the one the environment or
// ggml_simd_set_level selected.
enum ggml_simd_level ggml_simd_active(void);

// Selects a level for the following computations and returns the one in
// effect: a level above what the processor supports is lowered to that.
enum ggml_simd_level ggml_simd_set_level(enum ggml_simd_level level);

// The value of GGML_SIMD when it named no level (and was therefore ignored),
// or nullptr.
const char *ggml_simd_env_rejected(void);

// The kernel table of the level in use, and of any level this processor
// supports (nullptr for one it does not).
const struct ggml_kernels *ggml_kernels_active(void);
const struct ggml_kernels *ggml_kernels_of(enum ggml_simd_level level);
