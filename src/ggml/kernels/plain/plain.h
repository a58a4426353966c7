// The plain reference kernels: scalar code in the order every other level
// reproduces (the exactness rules: kernels.h). The 4-bit row functions and
// ggml_vec_dot_q4_* are declared in ggml.h and ggml-impl.h.
#pragma once

#include "ggml/kernels/kernels.h"

void ggml_vec_dot_f32_plain(int n, float *s, const void *x, const void *y);
void ggml_vec_dot_f16_plain(int n, float *s, const void *x, const void *y);

void ggml_vec_mad_f32_plain(int n, void *y, const void *x, float v);
void ggml_vec_mad_f16_plain(int n, void *y, const void *x, float v);
void ggml_vec_mad_q4_0_plain(int n, void *y, const void *x, float v);
void ggml_vec_mad_q4_1_plain(int n, void *y, const void *x, float v);

void ggml_fp32_to_fp16_row_plain(const float *x, void *y, int k);
void ggml_fp16_to_fp32_row_plain(const void *x, float *y, int k);

// Every output of a block, one row dot product after the other (both the
// one-column and the several-column entry of the plain table).
void ggml_mul_rows_f32_plain(const struct ggml_mul_mat_block *b);
void ggml_mul_rows_f16_plain(const struct ggml_mul_mat_block *b);
void ggml_mul_rows_q4_0_plain(const struct ggml_mul_mat_block *b);
void ggml_mul_rows_q4_1_plain(const struct ggml_mul_mat_block *b);

void ggml_vec_add_f32_plain(int n, float *z, const float *x, const float *y);
void ggml_vec_mul_f32_plain(int n, float *z, const float *x, const float *y);
void ggml_vec_scale_f32_plain(int n, float *y, const float *x, float v);
double ggml_vec_sum_parts_f32_plain(int n, const float *x);
void ggml_vec_norm_f32_plain(int n, float *y, const float *x);
void ggml_vec_rms_norm_f32_plain(int n, float *y, const float *x, float eps);
void ggml_vec_rotate_f32_plain(int n, float *a, float *b, const double *cs, const double *sn);
void ggml_vec_rotate_pairs_f32_plain(int n, float *x, const double *cs, const double *sn);

void ggml_vec_mad_rows_f32_plain(int n, int m, float *y, const void *x, size_t stride,
                                 const float *v);
void ggml_vec_mad_rows_f16_plain(int n, int m, float *y, const void *x, size_t stride,
                                 const float *v);
void ggml_vec_mad_heads_f32_plain(int n, int m, int n_x, int n_y, float *y, const void *x,
                                 size_t stride, size_t x_stride, const float *v, size_t v_stride);
void ggml_vec_mad_heads_f16_plain(int n, int m, int n_x, int n_y, float *y, const void *x,
                                 size_t stride, size_t x_stride, const float *v, size_t v_stride);

void ggml_vec_table_f32_plain(int n, float *y, const float *x, const ggml_fp16_t *table);
float ggml_vec_max_f32_plain(int n, const float *x);
void ggml_vec_soft_max_exp_plain(int n, float *p, const float *x, float m);

// The dot products of a block, weight row by weight row.
template <typename Dot> inline void ggml_mul_rows_by(const struct ggml_mul_mat_block *b, Dot dot) {
    for (int r = 0; r < b->nr; r++) {
        const char *w = b->w + (size_t)r * b->w_stride;
        for (int c = 0; c < b->nc; c++) {
            float *d = (float *)(b->d + (size_t)c * b->d_stride) + r;
            dot(b->n, d, w, b->x + (size_t)c * b->x_stride);
        }
    }
}
