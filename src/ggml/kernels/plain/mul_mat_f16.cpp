// f16 weights: the row conversions, the dot product, the transposed
// accumulation and the products of a block.
#include "ggml/kernels/plain/dot_tree.h"
#include "ggml/kernels/plain/plain.h"

void ggml_fp32_to_fp16_row_plain(const float *x, void *y, int k) {
    ggml_fp16_t *h = (ggml_fp16_t *)y;
    for (int i = 0; i < k; i++) {
        h[i] = GGML_FP32_TO_FP16(x[i]);
    }
}

void ggml_fp16_to_fp32_row_plain(const void *x, float *y, int k) {
    const ggml_fp16_t *h = (const ggml_fp16_t *)x;
    for (int i = 0; i < k; i++) {
        y[i] = GGML_FP16_TO_FP32(h[i]);
    }
}

void ggml_vec_dot_f16_plain(int n, float *s, const void *x, const void *y) {
    *s = plain_dot::dot(n, (const ggml_fp16_t *)x, (const ggml_fp16_t *)y);
}

// f16 partial results: each element widened, updated in f32 and rounded back.
void ggml_vec_mad_f16_plain(int n, void *y, const void *x, float v) {
    ggml_fp16_t *py = (ggml_fp16_t *)y;
    const ggml_fp16_t *px = (const ggml_fp16_t *)x;
    for (int i = 0; i < n; i++) {
        const float p = GGML_FP16_TO_FP32(px[i]) * v;
        py[i] = GGML_FP32_TO_FP16(p + GGML_FP16_TO_FP32(py[i]));
    }
}

void ggml_mul_rows_f16_plain(const ggml_mul_mat_block *b) {
    ggml_mul_rows_by(b, ggml_vec_dot_f16_plain);
}
