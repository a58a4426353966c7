// f32 weights: the dot product, the transposed accumulation and the products
// of a block.
#include "ggml/kernels/plain/dot_tree.h"
#include "ggml/kernels/plain/plain.h"

void ggml_vec_dot_f32_plain(int n, float *s, const void *x, const void *y) {
    *s = plain_dot::dot(n, (const float *)x, (const float *)y);
}

void ggml_vec_mad_f32_plain(int n, void *y, const void *x, float v) {
    float *py = (float *)y;
    const float *px = (const float *)x;
    for (int i = 0; i < n; i++) {
        const float p = px[i] * v;
        py[i] = py[i] + p;
    }
}

void ggml_mul_rows_f32_plain(const ggml_mul_mat_block *b) {
    ggml_mul_rows_by(b, ggml_vec_dot_f32_plain);
}
