// Kernel variants of the matrix-product path: the plain reference kernels and
// the AVX2 + F16C ones, which give the same bits for every input. The AVX2
// functions may only be called when ggml_simd_detect() reports GGML_SIMD_AVX2;
// everything else goes through the dispatching entry points
// (ggml_vec_dot_f32, ggml_vec_dot_f16, ggml_mul_mat_get_kernels).
#pragma once

#include "ggml/cpu_features.h"
#include "ggml/ggml-impl.h"
#include "ggml/mul_mat.h"

// The AVX2 + F16C variants exist in x86-64 builds with GCC or Clang.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define GGML_HAVE_AVX2_KERNELS 1
#else
#define GGML_HAVE_AVX2_KERNELS 0
#endif

// ---------------------------------------------------------------- plain

void ggml_vec_dot_f32_plain(int n, float *s, const float *x, const float *y);
void ggml_vec_dot_f16_plain(int n, float *s, const ggml_fp16_t *x, const ggml_fp16_t *y);

// ---------------------------------------------------------------- AVX2 + F16C

void ggml_vec_dot_f32_avx2(int n, float *s, const float *x, const float *y);
void ggml_vec_dot_f16_avx2(int n, float *s, const ggml_fp16_t *x, const ggml_fp16_t *y);

// Row conversions: f16 -> f32 (exact widening) and f32 -> f16 (round to
// nearest even, every NaN to the quiet pattern with its sign).
void ggml_fp16_to_fp32_row_avx2(const ggml_fp16_t *x, float *y, int n);
void ggml_fp32_to_fp16_row_avx2(const float *x, ggml_fp16_t *y, int n);

void ggml_quantize_row_q4_0_avx2(const float *x, void *y, int k);
void ggml_quantize_row_q4_1_avx2(const float *x, void *y, int k);
void ggml_dequantize_row_q4_0_avx2(const void *x, float *y, int k);
void ggml_dequantize_row_q4_1_avx2(const void *x, float *y, int k);

// Transposed orientation: y[i] = y[i] + x[i] * v (f16 y and x for f16).
void ggml_vec_mad_f32_avx2(int n, void *y, const void *x, float v);
void ggml_vec_mad_f16_avx2(int n, void *y, const void *x, float v);
void ggml_vec_mad_q4_0_avx2(int n, void *y, const void *x, float v);
void ggml_vec_mad_q4_1_avx2(int n, void *y, const void *x, float v);

// Normal orientation, a block of rows against a block of columns.
void ggml_mul_block_f32_avx2(const struct ggml_mul_mat_block *b);
void ggml_mul_block_f16_avx2(const struct ggml_mul_mat_block *b);
void ggml_mul_block_q4_0_avx2(const struct ggml_mul_mat_block *b);
void ggml_mul_block_q4_1_avx2(const struct ggml_mul_mat_block *b);

// The AVX2 kernel table entry for a weight type (nullptr for unsupported).
const struct ggml_mul_mat_kernels *ggml_mul_mat_avx2_kernels(enum ggml_type type);
