// Per-weight-type inner kernels of the matrix product.
//
// The matrix product itself (partitioning, phases, work buffer) is written
// once; everything that touches elements goes through one of these tables.
// The table in use follows the kernel variant selected for this processor
// (cpu_features.h); a faster variant of a kernel may take the place of a plain
// one only if it gives the same bits for every input.
#pragma once

#include "ggml/ggml-impl.h"

// One piece of the normal orientation: nr consecutive weight rows of one
// matrix against nc activation rows of the matching matrix, every output an
// independent row dot product.
struct ggml_mul_mat_block {
    int n;      // elements per row
    int nr, nc; // weight rows, activation rows

    const char *w;   // weight row 0
    size_t w_stride; // bytes from one weight row to the next
    const char *x;   // activation row 0, in the weight's format (f32 for f32 weights)
    size_t x_stride; // bytes from one activation row to the next

    char *d;           // result of weight row 0 and activation row 0
    size_t d_stride;   // bytes from one activation row's results to the next;
                       // the results of consecutive weight rows are consecutive floats
};

struct ggml_mul_mat_kernels {
    // Converts one packed f32 activation row of k elements into the weight's
    // row format (the INIT step of the normal orientation); nullptr for f32
    // weights, whose activation rows are used as they are.
    void (*from_float)(const float *x, void *y, int k);

    // Dot product of a weight row with an activation row in the weight's
    // format, both n elements.
    void (*vec_dot)(int n, float *s, const void *x, const void *y);

    // Transposed weights: y[i] = y[i] + x[i] * v for a weight column x of n
    // packed elements; y holds partial-result elements (f16 for f16
    // weights, f32 otherwise).
    void (*vec_mad)(int n, void *y, const void *x, float v);

    // Every output of a block (normal orientation): the row dot product
    // vec_dot of each weight row with each activation row.
    void (*mul_block)(const struct ggml_mul_mat_block *b);
};

// Kernels the matrix product uses for weights of this type; nullptr for an
// unsupported type.
const struct ggml_mul_mat_kernels *ggml_mul_mat_get_kernels(enum ggml_type type);

// A per-thread buffer of at least bytes bytes, aligned to 64, for kernels that
// keep expanded operands; valid until the same thread asks again.
void *ggml_mul_mat_scratch(size_t bytes);

// The plain scalar reference kernels, which every faster variant must match
// bit for bit.
const struct ggml_mul_mat_kernels *ggml_mul_mat_plain_kernels(enum ggml_type type);
