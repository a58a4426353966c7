// f32 and f16 dot products.
//
// Both sum 32-element chunks into eight accumulators of four lanes (element
// i + 4j + l of a chunk goes to accumulator j, lane l), reduce the accumulators
// as a fixed tree, and add the products of the last n mod 32 elements in
// double precision on top. Products and sums are separate f32 operations, so a
// vectorised version that keeps the same lanes gives the same bits.
#include "ggml/simd.h"

namespace {

constexpr int STEP = 32; // elements per chunk
constexpr int ARR = 8;   // accumulators
constexpr int EPR = 4;   // lanes per accumulator

inline float reduce_tree(float sum[ARR][EPR]) {
    float lane[EPR];
    for (int l = 0; l < EPR; l++) {
        const float a = sum[0][l] + sum[1][l];
        const float b = sum[2][l] + sum[3][l];
        const float c = sum[4][l] + sum[5][l];
        const float d = sum[6][l] + sum[7][l];
        lane[l] = (a + b) + (c + d);
    }
    return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

} // namespace

void ggml_vec_dot_f32_plain(int n, float *s, const float *x, const float *y) {
    const int np = n & ~(STEP - 1);

    float sum[ARR][EPR] = {};
    for (int i = 0; i < np; i += STEP) {
        for (int j = 0; j < ARR; j++) {
            for (int l = 0; l < EPR; l++) {
                const float p = x[i + j * EPR + l] * y[i + j * EPR + l];
                sum[j][l] = sum[j][l] + p;
            }
        }
    }

    double total = reduce_tree(sum);
    for (int k = np; k < n; k++) {
        const float p = x[k] * y[k];
        total += (double)p;
    }
    *s = (float)total;
}

void ggml_vec_dot_f16_plain(int n, float *s, const ggml_fp16_t *x, const ggml_fp16_t *y) {
    const int np = n & ~(STEP - 1);

    float sum[ARR][EPR] = {};
    for (int i = 0; i < np; i += STEP) {
        for (int j = 0; j < ARR; j++) {
            for (int l = 0; l < EPR; l++) {
                const float a = GGML_FP16_TO_FP32(x[i + j * EPR + l]);
                const float b = GGML_FP16_TO_FP32(y[i + j * EPR + l]);
                const float p = a * b;
                sum[j][l] = sum[j][l] + p;
            }
        }
    }

    double total = reduce_tree(sum);
    for (int k = np; k < n; k++) {
        const float p = GGML_FP16_TO_FP32(x[k]) * GGML_FP16_TO_FP32(y[k]);
        total += (double)p;
    }
    *s = (float)total;
}

// The entry points run the variant selected for this processor.
void ggml_vec_dot_f32(int n, float *s, const float *x, const float *y) {
#if GGML_HAVE_AVX2_KERNELS
    if (ggml_simd_active() == GGML_SIMD_AVX2) {
        ggml_vec_dot_f32_avx2(n, s, x, y);
        return;
    }
#endif
    ggml_vec_dot_f32_plain(n, s, x, y);
}

void ggml_vec_dot_f16(int n, float *s, const ggml_fp16_t *x, const ggml_fp16_t *y) {
#if GGML_HAVE_AVX2_KERNELS
    if (ggml_simd_active() == GGML_SIMD_AVX2) {
        ggml_vec_dot_f16_avx2(n, s, x, y);
        return;
    }
#endif
    ggml_vec_dot_f16_plain(n, s, x, y);
}
