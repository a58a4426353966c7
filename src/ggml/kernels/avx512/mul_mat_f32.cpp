// AVX-512 f32 weights: the dot product and the one-column products.
#include "ggml/kernels/avx512/dot_rows.h"

using namespace avx512;

AVX512 void ggml_vec_dot_f32_avx512(int n, float *s, const void *x, const void *y) {
    const float *w[1] = {(const float *)x};
    float *out[1] = {s};
    dot_rows<1>(n, w, (const float *)y, out);
}

AVX512 void ggml_mul_col_f32_avx512(const ggml_mul_mat_block *b) {
    for (int c = 0; c < b->nc; c++) {
        const dot_group<ROWS_F32, float> g{b->n};
        ggml_dot_col<ROWS_F32>(b, c, (const float *)ggml_block_xrow(b, c), b->n * sizeof(float), g, g);
    }
}
