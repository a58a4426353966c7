// Per-weight-type inner kernels of the matrix product.
//
// The matrix product itself (partitioning, phases, work buffer) is written
// once; everything that touches elements goes through one of these tables.
// The table in use is chosen once, on the first matrix product; a faster
// variant of a kernel may take the place of a plain one only if it gives the
// same bits for every input.
#pragma once

#include "ggml/ggml-impl.h"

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
};

// Kernels the matrix product uses for weights of this type; nullptr for an
// unsupported type.
const struct ggml_mul_mat_kernels *ggml_mul_mat_get_kernels(enum ggml_type type);

// The plain scalar reference kernels, which every faster variant must match
// bit for bit.
const struct ggml_mul_mat_kernels *ggml_mul_mat_plain_kernels(enum ggml_type type);
