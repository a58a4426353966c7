// AVX2 half rows, table lookups, the row maximum and the soft-max numerators.
#include "ggml/kernels/avx2/avx2.h"

using namespace avx2;

AVX2 void ggml_fp16_to_fp32_row_avx2(const void *xv, float *y, int n) {
    const ggml_fp16_t *x = (const ggml_fp16_t *)xv;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, load8(x + i));
    }
    for (; i < n; i++) {
        y[i] = GGML_FP16_TO_FP32(x[i]);
    }
}

AVX2 void ggml_fp32_to_fp16_row_avx2(const float *x, void *yv, int n) {
    ggml_fp16_t *y = (ggml_fp16_t *)yv;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm_storeu_si128((__m128i *)(y + i), to_half8(_mm256_loadu_ps(x + i)));
    }
    for (; i < n; i++) {
        y[i] = GGML_FP32_TO_FP16(x[i]);
    }
}

// The conversion to half is the vector one; the table itself is read entry
// by entry (a gather would read past the table's end for the last index) and
// the eight entries are widened together.
AVX2 void ggml_vec_table_f32_avx2(int n, float *y, const float *x, const ggml_fp16_t *table) {
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        alignas(16) ggml_fp16_t h[8];
        _mm_store_si128((__m128i *)h, to_half8(_mm256_loadu_ps(x + i)));
        for (int k = 0; k < 8; k++) {
            h[k] = table[h[k]];
        }
        _mm256_storeu_ps(y + i, _mm256_cvtph_ps(_mm_load_si128((const __m128i *)h)));
    }
    for (; i < n; i++) {
        y[i] = GGML_FP16_TO_FP32(table[GGML_FP32_TO_FP16(x[i])]);
    }
}

// Each lane keeps "v > max ? v : max" over its elements (MAXPS returns its
// second operand when either is NaN, so NaN never enters); the lanes are then
// combined the same way. Only a mixture of +0 and -0 as the largest values
// can make the sign of a zero result differ from the sequential scan.
AVX2 float ggml_vec_max_f32_avx2(int n, const float *x) {
    __m256 acc = _mm256_set1_ps(-INFINITY);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        acc = _mm256_max_ps(_mm256_loadu_ps(x + i), acc);
    }
    alignas(32) float l[8];
    _mm256_store_ps(l, acc);
    float max = -INFINITY;
    for (int k = 0; k < 8; k++) {
        max = l[k] > max ? l[k] : max;
    }
    for (; i < n; i++) {
        max = x[i] > max ? x[i] : max;
    }
    return max;
}

AVX2 void ggml_vec_soft_max_exp_avx2(int n, float *p, const float *x, float m) {
    const __m256 vm = _mm256_set1_ps(m);
    const __m256 ninf = _mm256_set1_ps(-INFINITY);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        alignas(16) ggml_fp16_t h[8];
        _mm_store_si128((__m128i *)h, to_half8(_mm256_sub_ps(v, vm)));
        for (int k = 0; k < 8; k++) {
            h[k] = table_exp_f16[h[k]];
        }
        const __m256 e = _mm256_cvtph_ps(_mm_load_si128((const __m128i *)h));
        const __m256 masked = _mm256_cmp_ps(v, ninf, _CMP_EQ_OQ);
        _mm256_storeu_ps(p + i, _mm256_andnot_ps(masked, e));
    }
    for (; i < n; i++) {
        const float v = x[i];
        p[i] = v == -INFINITY ? 0.0f : GGML_FP16_TO_FP32(table_exp_f16[GGML_FP32_TO_FP16(v - m)]);
    }
}
