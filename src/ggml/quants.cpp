// The two 4-bit block formats: row quantizers, row expanders, row dot
// products and scaled accumulations.
//
// Q4_0 row: blocks of 20 bytes, each an f32 scale d followed by 16 code bytes.
// Q4_1 row: three arrays in block order, the f32 minimums m[nb], the f32
// scales d[nb], then 16 code bytes per block.
// Code bytes hold element 2j in the low nibble and 2j + 1 in the high nibble.
#include "ggml/quants.h"

#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

// Two elements share a code byte, so QK must be even, and a Q4_0 block must take 4 + QK / 2 bytes.
// With 16 code bytes that makes 32 elements in 20 bytes.
constexpr int QK = GGML_QK;

// Copies the bytes because a row arrives as raw memory: reading through a cast float pointer would
// break the aliasing rules and could be misaligned.
inline float load_f32(const uint8_t *p) {
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store_f32(uint8_t *p, float v) { std::memcpy(p, &v, sizeof v); }

// Code for v: the nearest integer, halves away from zero (on v widened to
// double), plus offset. Finite blocks always land inside [lo, hi]. A block
// whose scale overflowed or underflowed gives infinite or NaN v; those are
// pinned to the range (NaN to nan_code) so that no float-to-int conversion is
// ever out of range.
inline uint8_t code_of(float v, int offset, int lo, int hi, int nan_code) {
    // Rounding comes before the offset so that halves move away from zero on both sides: -2.5
    // becomes -3, then code 5 with offset 8. Adding first would turn 5.5 into 6.
    const double r = std::round((double)v) + offset;
    if (r >= lo && r <= hi) {
        return (uint8_t)(int)r;
    }
    // NaN fails both range comparisons above and is the one value unequal to itself. This test
    // must stay ahead of the clamp, which would send NaN to hi.
    if (r != r) {
        return (uint8_t)nan_code;
    }
    return (uint8_t)(r < lo ? lo : hi);
}

} // namespace

// Symmetric coding: the largest magnitude maps to 7 steps either side of code 8, which stands for
// zero, and code 0 is never written. With amax 3.5, d is 0.5 and id is 2, so -3.5 gets code 1, and
// 1.2 scales to 2.4, gets code 10 and expands to 1.0.
void ggml_quantize_block_q4_0(const float *x, float *d_out, uint8_t *qs) {
    float amax = 0.0f;
    for (int l = 0; l < QK; l++) {
        const float a = std::fabs(x[l]);
        // A NaN element fails this comparison, so it leaves the scale alone and later takes code
        // 8.
        if (a > amax) {
            amax = a;
        }
    }

    const float d = amax / 7.0f;
    // An all-zero block has d equal to 0. The zero inverse then gives every element code 8, where
    // dividing would produce infinity.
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
        // Not an else branch: the first element usually has to set both bounds, and in an
        // ascending block min would otherwise never be set.
        if (x[l] < min) {
            min = x[l];
        }
    }

    const float d = (max - min) / 15.0f;
    // In a constant block d is 0, every code becomes 0 and the expanded value is the stored
    // minimum itself.
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    *m_out = min;
    *d_out = d;

    for (int j = 0; j < QK / 2; j++) {
        const uint8_t q0 = code_of((x[2 * j + 0] - min) * id, 0, 0, 15, 0);
        const uint8_t q1 = code_of((x[2 * j + 1] - min) * id, 0, 0, 15, 0);
        qs[j] = (uint8_t)(q0 | (q1 << 4));
    }
}

// Only whole blocks are written; elements beyond the last multiple of QK are left out.
void quantize_row_q4_0(const float *x, void *y, int k) {
    const int nb = k / QK;
    uint8_t *out = (uint8_t *)y;
    for (int i = 0; i < nb; i++) {
        float d;
        ggml_quantize_block_q4_0(x + i * QK, &d, out + i * GGML_Q4_0_BLOCK + 4);
        store_f32(out + i * GGML_Q4_0_BLOCK, d);
    }
}

void quantize_row_q4_1(const float *x, void *y, int k) {
    const int nb = k / QK;
    uint8_t *out = (uint8_t *)y;
    uint8_t *pm = out;
    // The array offsets depend on the block count of the whole row. With 4 blocks the scales start
    // at byte 16 and the codes at byte 32, so a row must be read back with the same count it was
    // written with.
    uint8_t *pd = out + 4 * nb;
    uint8_t *pq = out + 8 * nb;
    for (int i = 0; i < nb; i++) {
        float m, d;
        ggml_quantize_block_q4_1(x + i * QK, &m, &d, pq + i * (QK / 2));
        store_f32(pm + 4 * i, m);
        store_f32(pd + 4 * i, d);
    }
}

void dequantize_row_q4_0(const void *x, float *y, int k) {
    const int nb = k / QK;
    const uint8_t *in = (const uint8_t *)x;
    for (int i = 0; i < nb; i++) {
        const uint8_t *blk = in + i * GGML_Q4_0_BLOCK;
        const float d = load_f32(blk);
        const uint8_t *qs = blk + 4;
        for (int j = 0; j < QK / 2; j++) {
            const uint8_t b = qs[j];
            // The masked byte is promoted to int before 8 is subtracted, so low codes turn
            // negative: code 5 gives -3 * d.
            y[i * QK + 2 * j + 0] = (float)((b & 15) - 8) * d;
            y[i * QK + 2 * j + 1] = (float)((b >> 4) - 8) * d;
        }
    }
}

// k must give the same block count as when the row was quantized, otherwise scales and codes are
// read from the wrong offsets.
void dequantize_row_q4_1(const void *x, float *y, int k) {
    const int nb = k / QK;
    const uint8_t *in = (const uint8_t *)x;
    const uint8_t *pm = in;
    const uint8_t *pd = in + 4 * nb;
    const uint8_t *pq = in + 8 * nb;
    for (int i = 0; i < nb; i++) {
        const float m = load_f32(pm + 4 * i);
        const float d = load_f32(pd + 4 * i);
        const uint8_t *qs = pq + i * (QK / 2);
        for (int j = 0; j < QK / 2; j++) {
            const uint8_t b = qs[j];
            const float v0 = (float)(b & 15) * d;
            const float v1 = (float)(b >> 4) * d;
            y[i * QK + 2 * j + 0] = v0 + m;
            y[i * QK + 2 * j + 1] = v1 + m;
        }
    }
}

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
        const float da = load_f32(ba);
        const float db = load_f32(bb);
        const uint8_t *qa = ba + 4;
        const uint8_t *qb = bb + 4;
        for (int j = 0; j < QK / 2; j++) {
            const uint8_t u = qa[j];
            const uint8_t w = qb[j];
            // Each element is scaled on its own. Pulling da * db out of the block sum is equal on
            // paper but rounds differently.
            const float f0 = (float)((u & 15) - 8) * da;
            const float f1 = (float)((u >> 4) - 8) * da;
            const float f2 = (float)((w & 15) - 8) * db;
            const float f3 = (float)((w >> 4) - 8) * db;
            const float p0 = f0 * f2;
            const float p1 = f1 * f3;
            // Float addition is not associative, so regrouping this sum can change the last bits
            // of the result.
            sum = sum + (p0 + p1);
        }
    }
    *s = sum;
}

void ggml_vec_dot_q4_1(int n, float *s, const void *x, const void *y) {
    const int nb = n / QK;
    const uint8_t *a = (const uint8_t *)x;
    const uint8_t *b = (const uint8_t *)y;
    // One nb places the arrays of both operands, so both rows must have been quantized with the
    // same number of blocks.
    const uint8_t *ma = a, *da_p = a + 4 * nb, *qa_p = a + 8 * nb;
    const uint8_t *mb = b, *db_p = b + 4 * nb, *qb_p = b + 8 * nb;
    float sum = 0.0f;
    for (int i = 0; i < nb; i++) {
        const float m0 = load_f32(ma + 4 * i);
        const float d0 = load_f32(da_p + 4 * i);
        const float m1 = load_f32(mb + 4 * i);
        const float d1 = load_f32(db_p + 4 * i);
        const uint8_t *qa = qa_p + i * (QK / 2);
        const uint8_t *qb = qb_p + i * (QK / 2);
        for (int j = 0; j < QK / 2; j++) {
            const uint8_t u = qa[j];
            const uint8_t w = qb[j];
            const float t0 = (float)(u & 15) * d0;
            const float t1 = (float)(u >> 4) * d0;
            const float t2 = (float)(w & 15) * d1;
            const float t3 = (float)(w >> 4) * d1;
            // The minimum is added before multiplying, so the products are of full element values
            // and need no separate correction terms for the offsets.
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

// Adds v times the expanded row to y in place, one block at a time, without a temporary float row.
// y must already hold valid values.
void ggml_vec_mad_q4_0(int n, float *y, const void *x, float v) {
    const int nb = n / QK;
    const uint8_t *in = (const uint8_t *)x;
    for (int i = 0; i < nb; i++) {
        const uint8_t *blk = in + i * GGML_Q4_0_BLOCK;
        const float d = load_f32(blk);
        const uint8_t *qs = blk + 4;
        float *yb = y + i * QK;
        for (int j = 0; j < QK / 2; j++) {
            const uint8_t b = qs[j];
            const float e0 = (float)((b & 15) - 8) * d;
            const float e1 = (float)((b >> 4) - 8) * d;
            yb[2 * j + 0] = yb[2 * j + 0] + e0 * v;
            yb[2 * j + 1] = yb[2 * j + 1] + e1 * v;
        }
    }
}

void ggml_vec_mad_q4_1(int n, float *y, const void *x, float v) {
    const int nb = n / QK;
    const uint8_t *in = (const uint8_t *)x;
    const uint8_t *pm = in;
    const uint8_t *pd = in + 4 * nb;
    const uint8_t *pq = in + 8 * nb;
    for (int i = 0; i < nb; i++) {
        const float m = load_f32(pm + 4 * i);
        const float d = load_f32(pd + 4 * i);
        const uint8_t *qs = pq + i * (QK / 2);
        float *yb = y + i * QK;
        for (int j = 0; j < QK / 2; j++) {
            const uint8_t b = qs[j];
            const float t0 = (float)(b & 15) * d;
            const float t1 = (float)(b >> 4) * d;
            // The minimum belongs to the element and is therefore scaled by v too: code 4 with d
            // 0.5 and m -1 is 1.0, which adds 2.0 to y when v is 2.
            const float e0 = t0 + m;
            const float e1 = t1 + m;
            yb[2 * j + 0] = yb[2 * j + 0] + e0 * v;
            yb[2 * j + 1] = yb[2 * j + 1] + e1 * v;
        }
    }
}
