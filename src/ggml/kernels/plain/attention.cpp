// The attention's weighted sums of value rows, row after row.
#include "ggml/kernels/plain/plain.h"

void ggml_vec_mad_rows_f32_plain(int n, int m, float *y, const void *x, size_t stride,
                                 const float *v) {
    for (int r = 0; r < m; r++) {
        ggml_vec_mad_f32_plain(n, y, (const char *)x + (size_t)r * stride, v[r]);
    }
}

void ggml_vec_mad_rows_f16_plain(int n, int m, float *y, const void *x, size_t stride,
                                 const float *v) {
    for (int r = 0; r < m; r++) {
        const ggml_fp16_t *xr = (const ggml_fp16_t *)((const char *)x + (size_t)r * stride);
        for (int i = 0; i < n; i++) {
            const float p = GGML_FP16_TO_FP32(xr[i]) * v[r];
            y[i] = y[i] + p;
        }
    }
}
