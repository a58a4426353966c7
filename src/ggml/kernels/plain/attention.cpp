// The attention's weighted sums of value rows, row after row; of several
// heads' rows, position by position.
#include "ggml/kernels/plain/plain.h"

// Adds m weighted rows into sums that y already holds: y is read and updated, not cleared, so the
// caller sets its start value. Rows go in by ascending r, and each product is rounded to f32
// before it is added, the sequence the vector levels must match. The f32 rows reuse
// ggml_vec_mad_f32_plain, the f16 rows are widened first, and both several-head entries run
// mad_heads.
void ggml_vec_mad_rows_f32_plain(int n, int m, float *y, const void *x, size_t stride,
                                 const float *v) {
    for (int r = 0; r < m; r++) {
        ggml_vec_mad_f32_plain(n, y, (const char *)x + (size_t)r * stride, v[r]);
    }
}

void ggml_vec_mad_rows_f16_plain(int n, int m, float *y, const void *x, size_t stride,
                                 const float *v) {
    for (int r = 0; r < m; r++) {
        // The stride counts bytes, so the offset is applied to a char pointer before the cast to
        // halves.
        const ggml_fp16_t *xr = (const ggml_fp16_t *)((const char *)x + (size_t)r * stride);
        for (int i = 0; i < n; i++) {
            const float p = GGML_FP16_TO_FP32(xr[i]) * v[r];
            y[i] = y[i] + p;
        }
    }
}

namespace {

inline float widen(float v) { return v; }
inline float widen(ggml_fp16_t v) { return GGML_FP16_TO_FP32(v); }

// With r outermost, each sum still takes its rows in position order; a and c only select which sum
// is updated.
template <typename T>
void mad_heads(int n, int m, int n_x, int n_y, float *y, const void *x, size_t stride,
               size_t x_stride, const float *v, size_t v_stride) {
    for (int r = 0; r < m; r++) {
        for (int a = 0; a < n_x; a++) {
            const T *xr = (const T *)((const char *)x + (size_t)r * stride + (size_t)a * x_stride);
            for (int c = 0; c < n_y; c++) {
                // Sums and weight rows share this index: with n_y = 3, a = 1 and c = 2 give row 5,
                // hence y + 5n and v[5 v_stride + r].
                const size_t row = (size_t)a * n_y + c;
                const float w = v[row * v_stride + r];
                float *yr = y + row * n;
                for (int i = 0; i < n; i++) {
                    const float p = widen(xr[i]) * w;
                    yr[i] = yr[i] + p;
                }
            }
        }
    }
}

} // namespace

void ggml_vec_mad_heads_f32_plain(int n, int m, int n_x, int n_y, float *y, const void *x,
                                  size_t stride, size_t x_stride, const float *v, size_t v_stride) {
    mad_heads<float>(n, m, n_x, n_y, y, x, stride, x_stride, v, v_stride);
}

void ggml_vec_mad_heads_f16_plain(int n, int m, int n_x, int n_y, float *y, const void *x,
                                  size_t stride, size_t x_stride, const float *v, size_t v_stride) {
    mad_heads<ggml_fp16_t>(n, m, n_x, n_y, y, x, stride, x_stride, v, v_stride);
}
