// AVX2 f32 weights: the dot product, the transposed accumulation and the
// one-column products.
#include "ggml/kernels/avx2/avx2.h"

using namespace avx2;

AVX2 void ggml_vec_dot_f32_avx2(int n, float *s, const void *x, const void *y) {
    const float *xs[1] = {(const float *)y};
    float *o[1] = {s};
    dot_tile<1>(n, (const float *)x, xs, o);
}

AVX2 void ggml_vec_mad_f32_avx2(int n, void *y, const void *x, float v) {
    float *py = (float *)y;
    const float *px = (const float *)x;
    const __m256 vv = _mm256_set1_ps(v);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 p = _mm256_mul_ps(_mm256_loadu_ps(px + i), vv);
        _mm256_storeu_ps(py + i, _mm256_add_ps(_mm256_loadu_ps(py + i), p));
    }
    for (; i < n; i++) {
        const float p = px[i] * v;
        py[i] = py[i] + p;
    }
}

AVX2 void ggml_mul_col_f32_avx2(const ggml_mul_mat_block *b) {
    for (int c = 0; c < b->nc; c++) {
        const float *xs[1] = {(const float *)ggml_block_xrow(b, c)};
        for (int r = 0; r < b->nr; r++) {
            float *o[1] = {ggml_block_result(b, r, c)};
            dot_tile<1>(b->n, (const float *)ggml_block_wrow(b, r), xs, o);
        }
    }
}
