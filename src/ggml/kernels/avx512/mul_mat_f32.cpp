// AVX-512 f32 weights: the dot product, the transposed accumulation and the
// one-column products.
#include "ggml/kernels/avx512/dot_rows.h"

using namespace avx512;

// x takes the place of the weight row and y that of the activations. No prefetch range is given,
// so the null defaults keep the prefetch loop from running.
AVX512 void ggml_vec_dot_f32_avx512(int n, float *s, const void *x, const void *y) {
    const float *w[1] = {(const float *)x};
    float *out[1] = {s};
    dot_rows<1>(n, w, (const float *)y, out);
}

AVX512 void ggml_vec_mad_f32_avx512(int n, void *y, const void *x, float v) {
    float *py = (float *)y;
    const float *px = (const float *)x;
    const __m512 vv = _mm512_set1_ps(v);
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 p = _mm512_mul_ps(_mm512_loadu_ps(px + i), vv);
        _mm512_storeu_ps(py + i, _mm512_add_ps(_mm512_loadu_ps(py + i), p));
    }
    // The tail uses the same multiply and add as the full steps; with n = 18, m is 0x3 and py[18]
    // onwards stays untouched.
    if (i < n) {
        const __mmask16 m = first_lanes(n - i);
        const __m512 p = _mm512_mul_ps(_mm512_maskz_loadu_ps(m, px + i), vv);
        _mm512_mask_storeu_ps(py + i, m, _mm512_add_ps(_mm512_maskz_loadu_ps(m, py + i), p));
    }
}

AVX512 void ggml_mul_col_f32_avx512(const ggml_mul_mat_block *b) {
    for (int c = 0; c < b->nc; c++) {
        const dot_group<ROWS_F32, float> g{b->n};
        // The activations are already f32, so the row is read in place without a scratch copy.
        ggml_dot_col<ROWS_F32>(b, c, (const float *)ggml_block_xrow(b, c), b->n * sizeof(float), g, g);
    }
}
