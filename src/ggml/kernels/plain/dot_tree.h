// The accumulator tree of the f32 and f16 dot products: 32-element chunks
// summed into eight accumulators of four lanes (element i + 4j + l of a chunk
// goes to accumulator j, lane l), reduced as a fixed tree; the products of the
// last n mod 32 elements are added in double precision on top. Products and
// sums are separate f32 operations, so a vector version that keeps the lanes
// gives the same bits.
#pragma once

#include "ggml/ggml-impl.h"

namespace plain_dot {

constexpr int STEP = 32; // elements per chunk
constexpr int ARR = 8;   // accumulators
constexpr int EPR = 4;   // lanes per accumulator

inline float widen(float v) { return v; }
inline float widen(ggml_fp16_t v) { return GGML_FP16_TO_FP32(v); }

template <typename T> inline float dot(int n, const T *x, const T *y) {
    const int np = n & ~(STEP - 1);

    float sum[ARR][EPR] = {};
    for (int i = 0; i < np; i += STEP) {
        for (int j = 0; j < ARR; j++) {
            for (int l = 0; l < EPR; l++) {
                const float p = widen(x[i + j * EPR + l]) * widen(y[i + j * EPR + l]);
                sum[j][l] = sum[j][l] + p;
            }
        }
    }

    float lane[EPR];
    for (int l = 0; l < EPR; l++) {
        const float a = sum[0][l] + sum[1][l];
        const float b = sum[2][l] + sum[3][l];
        const float c = sum[4][l] + sum[5][l];
        const float d = sum[6][l] + sum[7][l];
        lane[l] = (a + b) + (c + d);
    }
    double total = (lane[0] + lane[1]) + (lane[2] + lane[3]);
    for (int k = np; k < n; k++) {
        const float p = widen(x[k]) * widen(y[k]);
        total += (double)p;
    }
    return (float)total;
}

} // namespace plain_dot
