// AVX2 f32 weights: the dot product, the transposed accumulation and the
// one-column products.
#include "ggml/kernels/avx2/avx2.h"
#include "ggml/kernels/dot_col.h"

using namespace avx2;

// Computes with f32 weights, which need no widening. The dot product is the one-row case of
// dot_rows, the accumulation adds v * x into y in place, and the column product hands each
// activation row to ggml_dot_col where it lies, without scratch.
AVX2 void ggml_vec_dot_f32_avx2(int n, float *s, const void *x, const void *y) {
    const float *w[1] = {(const float *)x};
    float *o[1] = {s};
    dot_rows<1>(n, w, (const float *)y, o);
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
    // The last n mod 8 elements, with the same multiply, then add.
    for (; i < n; i++) {
        const float p = px[i] * v;
        py[i] = py[i] + p;
    }
}

void ggml_mul_col_f32_avx2(const ggml_mul_mat_block *b) {
    const dot_group<2, float> g{b->n};
    for (int c = 0; c < b->nc; c++) {
        ggml_dot_col<2>(b, c, (const float *)ggml_block_xrow(b, c), b->n * sizeof(float), g, g);
    }
}
