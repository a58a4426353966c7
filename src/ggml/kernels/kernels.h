// The kernel table: every inner loop that has a vector version, one table per
// kernel level (plain, AVX2, AVX-512).
//
// The plain table is the reference. A faster level may only hold functions
// that give the same bits as the plain entry for every input, so the level in
// use (chosen once in cpu_features) never changes a result. The kernels of a
// level live in src/ggml/kernels/<level>/, in files of the same names:
//   mul_mat_f32.cpp, mul_mat_f16.cpp, mul_mat_q4.cpp   dot products, transposed
//                                                      accumulation, one-column
//                                                      (generation) products
//   tile.cpp                                           several-column (prompt)
//                                                      products
//   quants.cpp                                         4-bit row conversions
//   rows.cpp                                           half rows, table lookups,
//                                                      maximum, soft-max numerators
//   table.cpp                                          the level's table
// (a level may lack some of them and use another level's entries). The vector
// levels' several-column products share their blocking (tiles.h, tiles.cpp
// here), as their one-column products share theirs.
#pragma once

#include "ggml/ggml-impl.h"

#include <cstddef>

// One piece of the normal orientation of the matrix product: nr consecutive
// weight rows of one matrix against nc activation rows of the matching
// matrix, every output an independent row dot product.
struct ggml_mul_mat_block {
    int n;      // elements per row
    int nr, nc; // weight rows, activation rows

    const char *w;   // weight row 0
    size_t w_stride; // bytes from one weight row to the next
    const char *x;   // activation row 0, in the weight's format (f32 for f32 weights)
    size_t x_stride; // bytes from one activation row to the next

    char *d;         // result of weight row 0 and activation row 0
    size_t d_stride; // bytes from one activation row's results to the next;
                     // the results of consecutive weight rows are consecutive floats
};

// The kernels of one weight type of the matrix product.
struct ggml_type_kernels {
    // Converts one packed f32 row of k elements into the type's row format
    // (the INIT step of the normal orientation) and back (row gathering);
    // nullptr for f32, whose rows are used as they are.
    void (*from_float)(const float *x, void *y, int k);
    void (*to_float)(const void *x, float *y, int k);

    // Dot product of a weight row with an activation row in the weight's
    // format, both n elements (for f32 and f16 ggml_vec_dot_f32 and
    // ggml_vec_dot_f16).
    void (*vec_dot)(int n, float *s, const void *x, const void *y);

    // Transposed weights: y[i] = y[i] + x[i] * v for a weight column x of n
    // packed elements; y holds partial-result elements (f16 for f16
    // weights, f32 otherwise).
    void (*vec_mad)(int n, void *y, const void *x, float v);

    // Every output of a block (normal orientation), each the row dot product
    // vec_dot of a weight row with an activation row: mul_col for blocks of
    // one activation row (generation), mul_tile for any number of them
    // (prompt batches).
    void (*mul_col)(const struct ggml_mul_mat_block *b);
    void (*mul_tile)(const struct ggml_mul_mat_block *b);
};

struct ggml_kernels {
    // Indexed by the weight type; every entry of an unsupported type is nullptr.
    struct ggml_type_kernels type[GGML_TYPE_COUNT];

    // y[i] = table[half(x[i])] widened: an f32 read through a half table.
    void (*vec_table_f32)(int n, float *y, const float *x, const ggml_fp16_t *table);

    // The f32 maximum of x[0..n), from -inf, as "x > max ? x : max" (NaN never
    // enters; the sign of a zero result may differ from a sequential scan,
    // which its only user, the soft-max, does not see).
    float (*vec_max_f32)(int n, const float *x);

    // Soft-max numerators: p[i] = 0 where x[i] is -inf, otherwise x[i] - m
    // read through table_exp_f16 (p may be x).
    void (*vec_soft_max_exp)(int n, float *p, const float *x, float m);
};

extern const struct ggml_kernels ggml_kernels_plain;

// The vector levels exist in x86-64 builds (the build defines
// GGML_KERNELS_X86 when it compiles them).
#if GGML_KERNELS_X86
extern const struct ggml_kernels ggml_kernels_avx2;
extern const struct ggml_kernels ggml_kernels_avx512;
#endif

// A per-thread buffer of at least bytes bytes, aligned to 64, for kernels that
// keep expanded operands; valid until the same thread asks again.
void *ggml_kernel_scratch(size_t bytes);

// Addresses within a block: the result of weight row r and activation row c,
// weight row r, activation row c.
inline float *ggml_block_result(const struct ggml_mul_mat_block *b, int r, int c) {
    return (float *)(b->d + (size_t)c * b->d_stride) + r;
}
inline const char *ggml_block_wrow(const struct ggml_mul_mat_block *b, int r) {
    return b->w + (size_t)r * b->w_stride;
}
inline const char *ggml_block_xrow(const struct ggml_mul_mat_block *b, int c) {
    return b->x + (size_t)c * b->x_stride;
}
