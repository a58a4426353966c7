// The attention's weighted sums of value rows: up to 32 columns of y stay in
// registers while every row passes, each element updated exactly as the plain
// kernel does (a rounded product, then the sum).
#include "ggml/kernels/avx2/avx2.h"

using namespace avx2;

namespace {

// Rows this many ahead are asked for while a row is summed.
constexpr int AHEAD = 8;

// Adds to each y[i] the sum over r of x[r][i] * v[r], taking rows in increasing r. stride is in
// bytes, so rows may be padded. The sums start from what y already holds; with m = 0, y keeps its
// values.
template <typename T>
AVX2_INLINE void mad_rows(int n, int m, float *y, const void *x, size_t stride, const float *v) {
    const char *base = (const char *)x;
    int i = 0;
    for (; i + 8 <= n;) {
        // With n = 45 the passes take 4 registers (32 columns), then 1 (8 columns), leaving 5
        // columns to the scalar loop.
        const int q = (n - i) / 8 < 4 ? (n - i) / 8 : 4; // registers in this pass
        __m256 acc[4];
        for (int k = 0; k < q; k++) {
            acc[k] = _mm256_loadu_ps(y + i + 8 * k);
        }
        for (int r = 0; r < m; r++) {
            const T *xr = (const T *)(base + (size_t)r * stride) + i;
            if (r + AHEAD < m) {
                // xr already includes i, so this fetches the same columns of the later row, the
                // part this pass will read.
                _mm_prefetch((const char *)xr + AHEAD * stride, _MM_HINT_T0);
            }
            const __m256 vv = _mm256_set1_ps(v[r]);
            for (int k = 0; k < q; k++) {
                // Multiply and add stay separate: a fused step would round once instead of twice
                // and change the low bits.
                acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(load8(xr + 8 * k), vv));
            }
        }
        for (int k = 0; k < q; k++) {
            _mm256_storeu_ps(y + i + 8 * k, acc[k]);
        }
        i += 8 * q;
    }
    // Here the column is the outer loop, but each element still meets the rows in the same order.
    for (; i < n; i++) {
        float s = y[i];
        for (int r = 0; r < m; r++) {
            const float p = scalar(((const T *)(base + (size_t)r * stride))[i]) * v[r];
            s = s + p;
        }
        y[i] = s;
    }
}

// Runs n_x * n_y weighted sums together. stride and x_stride count bytes, v_stride counts floats,
// and the y rows lie packed, n floats apart.
template <typename T>
AVX2_INLINE void mad_heads(int n, int m, int n_x, int n_y, float *y, const void *x, size_t stride,
                           size_t x_stride, const float *v, size_t v_stride) {
    const int n8 = n & ~7;
    // With r outermost, every y row still gets its terms in increasing r, as in mad_rows, but y is
    // loaded and stored again for each term.
    for (int r = 0; r < m; r++) {
        for (int a = 0; a < n_x; a++) {
            const T *xr = (const T *)((const char *)x + (size_t)r * stride + (size_t)a * x_stride);
            for (int c = 0; c < n_y; c++) {
                // The n_y outputs of one a share its x row: with n_y = 3, a = 2 and c = 1 use row
                // 7.
                const size_t row = (size_t)a * n_y + c;
                const float w = v[row * v_stride + r];
                const __m256 vv = _mm256_set1_ps(w);
                float *yr = y + row * n;
                for (int i = 0; i < n8; i += 8) {
                    _mm256_storeu_ps(yr + i, _mm256_add_ps(_mm256_loadu_ps(yr + i),
                                                           _mm256_mul_ps(load8(xr + i), vv)));
                }
                for (int i = n8; i < n; i++) {
                    const float p = scalar(xr[i]) * w;
                    yr[i] = yr[i] + p;
                }
            }
        }
    }
}

} // namespace

AVX2 void ggml_vec_mad_heads_f32_avx2(int n, int m, int n_x, int n_y, float *y, const void *x,
                                      size_t stride, size_t x_stride, const float *v,
                                      size_t v_stride) {
    mad_heads<float>(n, m, n_x, n_y, y, x, stride, x_stride, v, v_stride);
}

// Halves are widened in hardware for full groups of eight and by GGML_FP16_TO_FP32 in the tail.
AVX2 void ggml_vec_mad_heads_f16_avx2(int n, int m, int n_x, int n_y, float *y, const void *x,
                                      size_t stride, size_t x_stride, const float *v,
                                      size_t v_stride) {
    mad_heads<ggml_fp16_t>(n, m, n_x, n_y, y, x, stride, x_stride, v, v_stride);
}

AVX2 void ggml_vec_mad_rows_f32_avx2(int n, int m, float *y, const void *x, size_t stride,
                                     const float *v) {
    mad_rows<float>(n, m, y, x, stride, v);
}

AVX2 void ggml_vec_mad_rows_f16_avx2(int n, int m, float *y, const void *x, size_t stride,
                                     const float *v) {
    mad_rows<ggml_fp16_t>(n, m, y, x, stride, v);
}
