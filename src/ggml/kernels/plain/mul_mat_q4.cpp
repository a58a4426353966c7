// 4-bit weights: the row dot products, the scaled accumulations and the
// products of a block, on the packed bytes.
//
// Q4_0 row: blocks of 20 bytes, each an f32 scale d followed by 16 code bytes.
// Q4_1 row: three arrays in block order, the f32 minimums m[nb], the f32
// scales d[nb], then 16 code bytes per block.
// Code bytes hold element 2j in the low nibble and 2j + 1 in the high nibble.
#include "ggml/kernels/plain/plain.h"
#include "ggml/quants.h"

#include <cstring>

namespace {

constexpr int QK = GGML_QK;

} // namespace

// One f32 accumulator, one block after the other, one byte pair after the
// other: the two products of a byte pair are added together first.
void ggml_vec_dot_q4_0(int n, float *s, const void *x, const void *y) {
    const int nb = n / QK;
    const uint8_t *a = (const uint8_t *)x;
    const uint8_t *b = (const uint8_t *)y;
    float sum = 0.0f;
    for (int i = 0; i < nb; i++) {
        const uint8_t *ba = a + i * GGML_Q4_0_BLOCK;
        const uint8_t *bb = b + i * GGML_Q4_0_BLOCK;
        const float da = ggml_load_f32(ba);
        const float db = ggml_load_f32(bb);
        const uint8_t *qa = ba + 4;
        const uint8_t *qb = bb + 4;
        for (int j = 0; j < QK / 2; j++) {
            const uint8_t u = qa[j];
            const uint8_t w = qb[j];
            const float f0 = (float)((u & 15) - 8) * da;
            const float f1 = (float)((u >> 4) - 8) * da;
            const float f2 = (float)((w & 15) - 8) * db;
            const float f3 = (float)((w >> 4) - 8) * db;
            const float p0 = f0 * f2;
            const float p1 = f1 * f3;
            sum = sum + (p0 + p1);
        }
    }
    *s = sum;
}

void ggml_vec_dot_q4_1(int n, float *s, const void *x, const void *y) {
    const int nb = n / QK;
    const uint8_t *a = (const uint8_t *)x;
    const uint8_t *b = (const uint8_t *)y;
    float sum = 0.0f;
    for (int i = 0; i < nb; i++) {
        const ggml_q4_1_parts<const uint8_t> pa = ggml_q4_1_block(a, nb, i);
        const ggml_q4_1_parts<const uint8_t> pb = ggml_q4_1_block(b, nb, i);
        const float m0 = ggml_load_f32(pa.m);
        const float d0 = ggml_load_f32(pa.d);
        const float m1 = ggml_load_f32(pb.m);
        const float d1 = ggml_load_f32(pb.d);
        const uint8_t *qa = pa.qs;
        const uint8_t *qb = pb.qs;
        for (int j = 0; j < QK / 2; j++) {
            const uint8_t u = qa[j];
            const uint8_t w = qb[j];
            const float t0 = (float)(u & 15) * d0;
            const float t1 = (float)(u >> 4) * d0;
            const float t2 = (float)(w & 15) * d1;
            const float t3 = (float)(w >> 4) * d1;
            const float f0 = t0 + m0;
            const float f1 = t1 + m0;
            const float f2 = t2 + m1;
            const float f3 = t3 + m1;
            const float p0 = f0 * f2;
            const float p1 = f1 * f3;
            sum = sum + (p0 + p1);
        }
    }
    *s = sum;
}

// Scaled accumulation: the block's values, each times v, added in order.
void ggml_vec_mad_q4_0(int n, float *y, const void *x, float v) {
    const int nb = n / QK;
    const uint8_t *in = (const uint8_t *)x;
    for (int i = 0; i < nb; i++) {
        const uint8_t *blk = in + i * GGML_Q4_0_BLOCK;
        float e[QK];
        ggml_q4_0_block_values(ggml_load_f32(blk), blk + 4, e);
        for (int l = 0; l < QK; l++) {
            y[i * QK + l] = y[i * QK + l] + e[l] * v;
        }
    }
}

void ggml_vec_mad_q4_1(int n, float *y, const void *x, float v) {
    const int nb = n / QK;
    const uint8_t *in = (const uint8_t *)x;
    for (int i = 0; i < nb; i++) {
        float e[QK];
        const ggml_q4_1_parts<const uint8_t> p = ggml_q4_1_block(in, nb, i);
        ggml_q4_1_block_values(ggml_load_f32(p.m), ggml_load_f32(p.d), p.qs, e);
        for (int l = 0; l < QK; l++) {
            y[i * QK + l] = y[i * QK + l] + e[l] * v;
        }
    }
}

void ggml_vec_mad_q4_0_plain(int n, void *y, const void *x, float v) {
    ggml_vec_mad_q4_0(n, (float *)y, x, v);
}

void ggml_vec_mad_q4_1_plain(int n, void *y, const void *x, float v) {
    ggml_vec_mad_q4_1(n, (float *)y, x, v);
}

void ggml_mul_rows_q4_0_plain(const ggml_mul_mat_block *b) {
    ggml_mul_rows_by(b, ggml_vec_dot_q4_0);
}

void ggml_mul_rows_q4_1_plain(const ggml_mul_mat_block *b) {
    ggml_mul_rows_by(b, ggml_vec_dot_q4_1);
}
