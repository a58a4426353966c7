// Block geometry and single-block quantizers of the two 4-bit formats, shared
// by the row functions, the matrix product and the whole-matrix quantizers.
#pragma once

#include "ggml/ggml-impl.h"

#include <cstdint>
#include <cstring>

// Elements per block, and bytes per block of each format.
#define GGML_QK 32
#define GGML_Q4_0_BLOCK 20 // f32 scale + 16 code bytes
#define GGML_Q4_1_BLOCK 24 // f32 minimum + f32 scale + 16 code bytes

// Quantize the 32 values x into a scale (and minimum) and 16 code bytes.
void ggml_quantize_block_q4_0(const float *x, float *d, uint8_t *qs);
void ggml_quantize_block_q4_1(const float *x, float *m, float *d, uint8_t *qs);

// The parts of block i of a Q4_1 row of nb blocks: the row holds the nb f32
// minimums, then the nb f32 scales, then the nb * 16 code bytes.
template <class Byte> struct ggml_q4_1_parts {
    Byte *m;
    Byte *d;
    Byte *qs;
};

template <class Byte> inline ggml_q4_1_parts<Byte> ggml_q4_1_block(Byte *row, int nb, int i) {
    return {row + 4 * i, row + 4 * nb + 4 * i, row + 8 * nb + i * (GGML_QK / 2)};
}

// An f32 stored at p (little-endian, unaligned).
inline float ggml_load_f32(const void *p) {
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The row quantizers over a block quantizer that may decline a block:
// fast(x, &d, qs) (Q4_1: fast(x, &m, &d, qs)) returns false for a block whose
// plain codes it cannot give, and the plain block quantizer then takes it.
template <typename Fast>
__attribute__((always_inline)) inline void ggml_quantize_row_q4_0_with(const float *x, void *y,
                                                                       int k, Fast fast) {
    const int nb = k / GGML_QK;
    uint8_t *out = (uint8_t *)y;
    for (int i = 0; i < nb; i++) {
        uint8_t *blk = out + i * GGML_Q4_0_BLOCK;
        float d;
        if (!fast(x + i * GGML_QK, &d, blk + 4)) {
            ggml_quantize_block_q4_0(x + i * GGML_QK, &d, blk + 4);
        }
        std::memcpy(blk, &d, sizeof d);
    }
}

template <typename Fast>
__attribute__((always_inline)) inline void ggml_quantize_row_q4_1_with(const float *x, void *y,
                                                                       int k, Fast fast) {
    const int nb = k / GGML_QK;
    uint8_t *out = (uint8_t *)y;
    for (int i = 0; i < nb; i++) {
        const ggml_q4_1_parts<uint8_t> p = ggml_q4_1_block(out, nb, i);
        float m, d;
        if (!fast(x + i * GGML_QK, &m, &d, p.qs)) {
            ggml_quantize_block_q4_1(x + i * GGML_QK, &m, &d, p.qs);
        }
        std::memcpy(p.m, &m, sizeof m);
        std::memcpy(p.d, &d, sizeof d);
    }
}

// The 32 values of a block with codes qs: Q4_0 f32(q - 8) * d, Q4_1
// f32(q) * d + m (multiplication, then addition); element 2j from the low
// nibble of byte j, 2j + 1 from the high nibble.
inline void ggml_q4_0_block_values(float d, const uint8_t *qs, float *y) {
    for (int j = 0; j < GGML_QK / 2; j++) {
        const uint8_t b = qs[j];
        y[2 * j + 0] = (float)((b & 15) - 8) * d;
        y[2 * j + 1] = (float)((b >> 4) - 8) * d;
    }
}

inline void ggml_q4_1_block_values(float m, float d, const uint8_t *qs, float *y) {
    for (int j = 0; j < GGML_QK / 2; j++) {
        const uint8_t b = qs[j];
        const float v0 = (float)(b & 15) * d;
        const float v1 = (float)(b >> 4) * d;
        y[2 * j + 0] = v0 + m;
        y[2 * j + 1] = v1 + m;
    }
}
