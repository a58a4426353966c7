// AVX-512 f16 weights: the dot product, the transposed accumulation and the
// one-column products.
#include "ggml/kernels/avx512/dot_rows.h"

using namespace avx512;

// Sums 32 products per step in two registers, then widens the tree's float result to double for
// the last n % 32 products. Each of those is rounded to float first, and the total is rounded once
// at the end.
AVX512 void ggml_vec_dot_f16_avx512(int n, float *s, const void *xv, const void *yv) {
    const ggml_fp16_t *x = (const ggml_fp16_t *)xv, *y = (const ggml_fp16_t *)yv;
    const int np = n & ~31;
    __m512 lo = _mm512_setzero_ps(), hi = _mm512_setzero_ps();
    for (int i = 0; i < np; i += 32) {
        lo = _mm512_add_ps(lo, _mm512_mul_ps(load16(x + i), load16(y + i)));
        hi = _mm512_add_ps(hi, _mm512_mul_ps(load16(x + i + 16), load16(y + i + 16)));
    }
    double total = reduce_tree(lo, hi);
    for (int k = np; k < n; k++) {
        const float p = GGML_FP16_TO_FP32(x[k]) * GGML_FP16_TO_FP32(y[k]);
        total += (double)p;
    }
    *s = (float)total;
}

AVX512 void ggml_vec_mad_f16_avx512(int n, void *y, const void *x, float v) {
    ggml_fp16_t *py = (ggml_fp16_t *)y;
    const ggml_fp16_t *px = (const ggml_fp16_t *)x;
    const __m512 vv = _mm512_set1_ps(v);
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 p = _mm512_mul_ps(load16(px + i), vv);
        _mm256_storeu_si256((__m256i *)(py + i), to_half16(_mm512_add_ps(p, load16(py + i))));
    }
    // For n = 21 five elements remain and m is 0x1F: the masked loads and store touch nothing
    // beyond element n - 1, and the lanes loaded as zero are not written back.
    if (i < n) {
        const __mmask16 m = first_lanes(n - i);
        const __m512 p = _mm512_mul_ps(_mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, px + i)), vv);
        const __m512 s = _mm512_add_ps(p, _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, py + i)));
        _mm256_mask_storeu_epi16(py + i, m, to_half16(s));
    }
}

AVX512 void ggml_mul_col_f16_avx512(const ggml_mul_mat_block *b) {
    // the activation row widened once (exactly) to f32
    float *act = (float *)ggml_kernel_scratch((size_t)b->n * sizeof(float));
    for (int c = 0; c < b->nc; c++) {
        // act is refilled for each column, so the products of one column must be done before the
        // next conversion.
        ggml_fp16_to_fp32_row_avx512(ggml_block_xrow(b, c), act, b->n);
        const dot_group<ROWS_F16, ggml_fp16_t> g{b->n};
        // g goes in twice because it has two call forms, one for ROWS_F16 rows and one for a
        // single row.
        ggml_dot_col<ROWS_F16>(b, c, act, b->n * sizeof(ggml_fp16_t), g, g);
    }
}
