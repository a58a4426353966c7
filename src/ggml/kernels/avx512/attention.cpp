// The attention's weighted sums of value rows: up to 128 columns of y stay in
// registers while every row passes, each element updated exactly as the plain
// kernel does (a rounded product, then the sum); a last partial register is
// masked.
#include "ggml/kernels/avx512/avx512.h"

using namespace avx512;

namespace {

// Rows this many ahead are asked for while a row is summed.
constexpr int AHEAD = 8;

// Lanes outside the mask come back as zero and their memory is not touched, so a row may end right
// at the edge of its allocation.
AVX512_INLINE __m512 load16_masked(const float *p, __mmask16 mask) {
    return _mm512_maskz_loadu_ps(mask, p);
}
// The mask counts 16-bit elements here; the zeroed halves widen to 0.0f.
AVX512_INLINE __m512 load16_masked(const ggml_fp16_t *p, __mmask16 mask) {
    return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mask, p));
}

// Adds v[r] times row r to y for r = 0 .. m - 1. Rows are stride bytes apart, while y and v are
// indexed in floats. Columns are split into passes, but within each pass the rows go in ascending
// order, so the pass width has no effect on any element's sequence of additions.
template <typename T>
AVX512_INLINE void mad_rows(int n, int m, float *y, const void *x, size_t stride, const float *v) {
    const char *base = (const char *)x;
    for (int i = 0; i < n;) {
        const int left = n - i;
        // With left = 40: q = 3, width = 40 and last covers 40 - 32 = 8 lanes. With 128 or more
        // left, last covers all 16.
        const int q = left >= 128 ? 8 : (left + 15) / 16; // registers in this pass
        const int width = left >= 128 ? 128 : left;
        const __mmask16 last = first_lanes(width - 16 * (q - 1));
        __m512 acc[8];
        for (int k = 0; k < q; k++) {
            acc[k] = _mm512_maskz_loadu_ps(k + 1 < q ? (__mmask16)0xFFFF : last, y + i + 16 * k);
        }
        for (int r = 0; r < m; r++) {
            const T *xr = (const T *)(base + (size_t)r * stride) + i;
            // Only rows that exist are prefetched, one request per 64 bytes of this pass: 8 for
            // 128 f32 columns, 4 for f16.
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
        // y is written only here, after all m rows, so the sums cost one load and one store per
        // register and pass.
        for (int k = 0; k < q; k++) {
            _mm512_mask_storeu_ps(y + i + 16 * k, k + 1 < q ? (__mmask16)0xFFFF : last, acc[k]);
        }
        i += width;
    }
}

// Each of the n_x inputs feeds n_y consecutive rows of y, which are packed n floats apart. With r
// outermost, every output still adds its rows in ascending order, but y is loaded and stored again
// for each r.
template <typename T>
AVX512_INLINE void mad_heads(int n, int m, int n_x, int n_y, float *y, const void *x,
                             size_t stride, size_t x_stride, const float *v, size_t v_stride) {
    const int n16 = n & ~15;
    // n = 40 gives n16 = 32 and 8 tail lanes; when n is a multiple of 16 no lanes remain and the
    // tail step is skipped.
    const __mmask16 last = first_lanes(n - n16);
    for (int r = 0; r < m; r++) {
        for (int a = 0; a < n_x; a++) {
            const T *xr = (const T *)((const char *)x + (size_t)r * stride + (size_t)a * x_stride);
            for (int c = 0; c < n_y; c++) {
                // With n_y = 2, a = 1 and c = 1 select row 3, whose weights start at v + 3 *
                // v_stride. v_stride counts floats, unlike the byte strides of x.
                const size_t row = (size_t)a * n_y + c;
                const __m512 vv = _mm512_set1_ps(v[row * v_stride + r]);
                float *yr = y + row * n;
                for (int i = 0; i < n16; i += 16) {
                    _mm512_storeu_ps(yr + i, _mm512_add_ps(_mm512_loadu_ps(yr + i),
                                                           _mm512_mul_ps(load16(xr + i), vv)));
                }
                if (last != 0) {
                    const __m512 e = load16_masked(xr + n16, last);
                    _mm512_mask_storeu_ps(
                        yr + n16, last,
                        _mm512_add_ps(_mm512_maskz_loadu_ps(last, yr + n16), _mm512_mul_ps(e, vv)));
                }
            }
        }
    }
}

} // namespace

AVX512 void ggml_vec_mad_heads_f32_avx512(int n, int m, int n_x, int n_y, float *y, const void *x,
                                          size_t stride, size_t x_stride, const float *v,
                                          size_t v_stride) {
    mad_heads<float>(n, m, n_x, n_y, y, x, stride, x_stride, v, v_stride);
}

AVX512 void ggml_vec_mad_heads_f16_avx512(int n, int m, int n_x, int n_y, float *y, const void *x,
                                          size_t stride, size_t x_stride, const float *v,
                                          size_t v_stride) {
    mad_heads<ggml_fp16_t>(n, m, n_x, n_y, y, x, stride, x_stride, v, v_stride);
}

AVX512 void ggml_vec_mad_rows_f32_avx512(int n, int m, float *y, const void *x, size_t stride,
                                         const float *v) {
    mad_rows<float>(n, m, y, x, stride, v);
}

AVX512 void ggml_vec_mad_rows_f16_avx512(int n, int m, float *y, const void *x, size_t stride,
                                         const float *v) {
    mad_rows<ggml_fp16_t>(n, m, y, x, stride, v);
}
