// Which kernel variant the library runs on this processor.
//
// The plain kernels run everywhere. On x86-64 processors with AVX2 and F16C
// the matrix-product path switches to vector kernels that give the same bits
// as the plain ones for every input. The choice is made once, from the
// processor's features, and can be overridden:
//   - the environment variable GGML_FORCE_PLAIN set to anything but "" or "0"
//     before the first use forces the plain kernels for the whole process;
//   - ggml_simd_set_level() switches at run time (tests and benchmarks; not
//     while a graph is being computed).
#pragma once

enum ggml_simd_level {
    GGML_SIMD_PLAIN = 0, // scalar and SSE-class kernels, tables for half floats
    GGML_SIMD_AVX2 = 1,  // 256-bit kernels, half conversion by F16C
};

// The best level this processor supports (ignores every override).
enum ggml_simd_level ggml_simd_detect(void);

// The level in use: the detected one, lowered by GGML_FORCE_PLAIN or by
// ggml_simd_set_level.
enum ggml_simd_level ggml_simd_active(void);

// Selects a level for the following computations and returns the one in
// effect: a level above what the processor supports is lowered to that.
enum ggml_simd_level ggml_simd_set_level(enum ggml_simd_level level);
