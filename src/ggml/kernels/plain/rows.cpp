// Table lookups, the row maximum and the soft-max numerators.
#include "ggml/kernels/plain/plain.h"

#include <cmath>

void ggml_vec_table_f32_plain(int n, float *y, const float *x, const ggml_fp16_t *table) {
    for (int i = 0; i < n; i++) {
        // The half's 16 bits are the index, so table needs 65536 entries.
        y[i] = GGML_FP16_TO_FP32(table[GGML_FP32_TO_FP16(x[i])]);
    }
}

float ggml_vec_max_f32_plain(int n, const float *x) {
    float max = -INFINITY;
    for (int i = 0; i < n; i++) {
        // A NaN element compares false and is skipped; an empty row gives -INFINITY.
        max = x[i] > max ? x[i] : max;
    }
    return max;
}

void ggml_vec_soft_max_exp_plain(int n, float *p, const float *x, float m) {
    for (int i = 0; i < n; i++) {
        const float v = x[i];
        // Tested before the subtraction: if m is -INFINITY too, v - m would be NaN.
        p[i] = v == -INFINITY ? 0.0f : GGML_FP16_TO_FP32(table_exp_f16[GGML_FP32_TO_FP16(v - m)]);
    }
}
