// The attention's weighted sums of value rows: up to 128 columns of y stay in
// registers while every row passes, each element updated exactly as the plain
// kernel does (a rounded product, then the sum); a last partial register is
// masked.
#include "ggml/kernels/avx512/avx512.h"

using namespace avx512;

namespace {

// Rows this many ahead are asked for while a row is summed.
constexpr int AHEAD = 8;

AVX512_INLINE __m512 load16_masked(const float *p, __mmask16 mask) {
    return _mm512_maskz_loadu_ps(mask, p);
}
AVX512_INLINE __m512 load16_masked(const ggml_fp16_t *p, __mmask16 mask) {
    return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mask, p));
}

template <typename T>
AVX512_INLINE void mad_rows(int n, int m, float *y, const void *x, size_t stride, const float *v) {
    const char *base = (const char *)x;
    for (int i = 0; i < n;) {
        const int left = n - i;
        const int q = left >= 128 ? 8 : (left + 15) / 16; // registers in this pass
        const int width = left >= 128 ? 128 : left;
        const __mmask16 last = first_lanes(width - 16 * (q - 1));
        __m512 acc[8];
        for (int k = 0; k < q; k++) {
            acc[k] = _mm512_maskz_loadu_ps(k + 1 < q ? (__mmask16)0xFFFF : last, y + i + 16 * k);
        }
        for (int r = 0; r < m; r++) {
            const T *xr = (const T *)(base + (size_t)r * stride) + i;
            if (r + AHEAD < m) {
                for (int l = 0; l < width * (int)sizeof(T); l += 64) {
                    _mm_prefetch((const char *)xr + AHEAD * stride + l, _MM_HINT_T0);
                }
            }
            const __m512 vv = _mm512_set1_ps(v[r]);
            for (int k = 0; k < q; k++) {
                const __m512 e = k + 1 < q ? load16(xr + 16 * k) : load16_masked(xr + 16 * k, last);
                acc[k] = _mm512_add_ps(acc[k], _mm512_mul_ps(e, vv));
            }
        }
        for (int k = 0; k < q; k++) {
            _mm512_mask_storeu_ps(y + i + 16 * k, k + 1 < q ? (__mmask16)0xFFFF : last, acc[k]);
        }
        i += width;
    }
}

} // namespace

AVX512 void ggml_vec_mad_rows_f32_avx512(int n, int m, float *y, const void *x, size_t stride,
                                         const float *v) {
    mad_rows<float>(n, m, y, x, stride, v);
}

AVX512 void ggml_vec_mad_rows_f16_avx512(int n, int m, float *y, const void *x, size_t stride,
                                         const float *v) {
    mad_rows<ggml_fp16_t>(n, m, y, x, stride, v);
}
