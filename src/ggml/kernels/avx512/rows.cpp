// AVX-512 half rows and the row maximum. The half-table lookups and the
// soft-max numerators stay the AVX2 level's: they are bound by the table
// reads, one element at a time, and 16-lane versions (table reads by scalar
// loads or by VPGATHERDD) measured no faster.
#include "ggml/kernels/avx512/avx512.h"

using namespace avx512;

AVX512 void ggml_fp16_to_fp32_row_avx512(const void *xv, float *y, int n) {
    const ggml_fp16_t *x = (const ggml_fp16_t *)xv;
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        _mm512_storeu_ps(y + i, load16(x + i));
    }
    if (i < n) {
        const __mmask16 m = first_lanes(n - i);
        _mm512_mask_storeu_ps(y + i, m, _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, x + i)));
    }
}

AVX512 void ggml_fp32_to_fp16_row_avx512(const float *x, void *yv, int n) {
    ggml_fp16_t *y = (ggml_fp16_t *)yv;
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        _mm256_storeu_si256((__m256i *)(y + i), to_half16(_mm512_loadu_ps(x + i)));
    }
    if (i < n) {
        const __mmask16 m = first_lanes(n - i);
        _mm256_mask_storeu_epi16(y + i, m, to_half16(_mm512_maskz_loadu_ps(m, x + i)));
    }
}

// As the AVX2 level: each lane keeps "v > max ? v : max" (VMAXPS returns its
// second operand when either is NaN), the lanes are combined the same way,
// and the lanes past the end hold -inf.
AVX512 float ggml_vec_max_f32_avx512(int n, const float *x) {
    const __m512 ninf = _mm512_set1_ps(-INFINITY);
    __m512 a = ninf, b = ninf;
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        a = _mm512_max_ps(_mm512_loadu_ps(x + i), a);
        b = _mm512_max_ps(_mm512_loadu_ps(x + i + 16), b);
    }
    for (; i < n; i += 16) {
        const __mmask16 m = first_lanes(n - i < 16 ? n - i : 16);
        a = _mm512_max_ps(_mm512_mask_loadu_ps(ninf, m, x + i), a);
    }
    alignas(64) float l[32];
    _mm512_store_ps(l, a);
    _mm512_store_ps(l + 16, b);
    float max = -INFINITY;
    for (int k = 0; k < 32; k++) {
        max = l[k] > max ? l[k] : max;
    }
    return max;
}
