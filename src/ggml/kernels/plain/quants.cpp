// The two 4-bit block formats: block and row quantizers, row expanders.
//
// Q4_0 row: blocks of 20 bytes, each an f32 scale d followed by 16 code bytes.
// Q4_1 row: three arrays in block order, the f32 minimums m[nb], the f32
// scales d[nb], then 16 code bytes per block.
// Code bytes hold element 2j in the low nibble and 2j + 1 in the high nibble.
#include "ggml/kernels/plain/plain.h"
#include "ggml/quants.h"

#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

constexpr int QK = GGML_QK;

// Code for v: the nearest integer, halves away from zero (on v widened to
// double), plus offset. Finite blocks always land inside [lo, hi]. A block
// whose scale overflowed or underflowed gives infinite or NaN v; those are
// pinned to the range (NaN to nan_code) so that no float-to-int conversion is
// ever out of range.
inline uint8_t code_of(float v, int offset, int lo, int hi, int nan_code) {
    const double r = std::round((double)v) + offset;
    if (r >= lo && r <= hi) {
        return (uint8_t)(int)r;
    }
    if (r != r) {
        return (uint8_t)nan_code;
    }
    return (uint8_t)(r < lo ? lo : hi);
}

} // namespace

void ggml_quantize_block_q4_0(const float *x, float *d_out, uint8_t *qs) {
    float amax = 0.0f;
    for (int l = 0; l < QK; l++) {
        const float a = std::fabs(x[l]);
        if (a > amax) {
            amax = a;
        }
    }

    const float d = amax / 7.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    *d_out = d;

    for (int j = 0; j < QK / 2; j++) {
        const uint8_t q0 = code_of(x[2 * j + 0] * id, 8, 1, 15, 8);
        const uint8_t q1 = code_of(x[2 * j + 1] * id, 8, 1, 15, 8);
        qs[j] = (uint8_t)(q0 | (q1 << 4));
    }
}

void ggml_quantize_block_q4_1(const float *x, float *m_out, float *d_out, uint8_t *qs) {
    float max = -FLT_MAX;
    float min = FLT_MAX;
    for (int l = 0; l < QK; l++) {
        if (x[l] > max) {
            max = x[l];
        }
        if (x[l] < min) {
            min = x[l];
        }
    }

    const float d = (max - min) / 15.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    *m_out = min;
    *d_out = d;

    for (int j = 0; j < QK / 2; j++) {
        const uint8_t q0 = code_of((x[2 * j + 0] - min) * id, 0, 0, 15, 0);
        const uint8_t q1 = code_of((x[2 * j + 1] - min) * id, 0, 0, 15, 0);
        qs[j] = (uint8_t)(q0 | (q1 << 4));
    }
}

void quantize_row_q4_0(const float *x, void *y, int k) {
    ggml_quantize_row_q4_0_with(x, y, k, [](const float *, float *, uint8_t *) { return false; });
}

void quantize_row_q4_1(const float *x, void *y, int k) {
    ggml_quantize_row_q4_1_with(x, y, k,
                                [](const float *, float *, float *, uint8_t *) { return false; });
}

void dequantize_row_q4_0(const void *x, float *y, int k) {
    const int nb = k / QK;
    const uint8_t *in = (const uint8_t *)x;
    for (int i = 0; i < nb; i++) {
        const uint8_t *blk = in + i * GGML_Q4_0_BLOCK;
        ggml_q4_0_block_values(ggml_load_f32(blk), blk + 4, y + i * QK);
    }
}

void dequantize_row_q4_1(const void *x, float *y, int k) {
    const int nb = k / QK;
    const uint8_t *in = (const uint8_t *)x;
    for (int i = 0; i < nb; i++) {
        const ggml_q4_1_parts<const uint8_t> p = ggml_q4_1_block(in, nb, i);
        ggml_q4_1_block_values(ggml_load_f32(p.m), ggml_load_f32(p.d), p.qs, y + i * QK);
    }
}
