// Helpers shared by the AVX2 + F16C kernels.
//
// Every kernel of this level gives the same bits as its plain counterpart for
// every input, by the exactness rules of kernels.h. Here: one 256-bit
// register holds two of the dot products' 4-lane accumulators (sum[2k] in
// the low half, sum[2k + 1] in the high half); the 4-bit dot products run
// independent outputs in the lanes (weight rows for one activation row, or
// activation rows for one weight row); halves are widened by VCVTPH2PS and
// rounded by VCVTPS2PH, NaN inputs replaced by the plain quiet NaN first.
//
// Only functions marked AVX2 contain vector instructions. Everything in this
// header has internal linkage, so no function compiled for this level can be
// merged with a same-named one compiled for another.
#pragma once

#include "ggml/kernels/kernels.h"
#include "ggml/quants.h"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#define AVX2 __attribute__((target("avx2,f16c")))
#define AVX2_INLINE __attribute__((target("avx2,f16c"), always_inline)) inline

// The level's entry points (the table in table.cpp).
void ggml_vec_dot_f32_avx2(int n, float *s, const void *x, const void *y);
void ggml_vec_dot_f16_avx2(int n, float *s, const void *x, const void *y);
void ggml_fp16_to_fp32_row_avx2(const void *x, float *y, int n);
void ggml_fp32_to_fp16_row_avx2(const float *x, void *y, int n);
void ggml_quantize_row_q4_0_avx2(const float *x, void *y, int k);
void ggml_quantize_row_q4_1_avx2(const float *x, void *y, int k);
void ggml_dequantize_row_q4_0_avx2(const void *x, float *y, int k);
void ggml_dequantize_row_q4_1_avx2(const void *x, float *y, int k);
void ggml_vec_table_f32_avx2(int n, float *y, const float *x, const ggml_fp16_t *table);
void ggml_vec_add_f32_avx2(int n, float *z, const float *x, const float *y);
void ggml_vec_mul_f32_avx2(int n, float *z, const float *x, const float *y);
void ggml_vec_scale_f32_avx2(int n, float *y, const float *x, float v);
void ggml_vec_mad_rows_f32_avx2(int n, int m, float *y, const void *x, size_t stride,
                                const float *v);
void ggml_vec_mad_rows_f16_avx2(int n, int m, float *y, const void *x, size_t stride,
                                const float *v);
void ggml_vec_mad_heads_f32_avx2(int n, int m, int n_x, int n_y, float *y, const void *x,
                                 size_t stride, size_t x_stride, const float *v, size_t v_stride);
void ggml_vec_mad_heads_f16_avx2(int n, int m, int n_x, int n_y, float *y, const void *x,
                                 size_t stride, size_t x_stride, const float *v, size_t v_stride);
double ggml_vec_sum_parts_f32_avx2(int n, const float *x);
void ggml_vec_norm_f32_avx2(int n, float *y, const float *x);
void ggml_vec_rms_norm_f32_avx2(int n, float *y, const float *x, float eps);
void ggml_vec_rotate_f32_avx2(int n, float *a, float *b, const double *cs, const double *sn);
void ggml_vec_rotate_pairs_f32_avx2(int n, float *x, const double *cs, const double *sn);
float ggml_vec_max_f32_avx2(int n, const float *x);
void ggml_vec_soft_max_exp_avx2(int n, float *p, const float *x, float m);
void ggml_vec_mad_f32_avx2(int n, void *y, const void *x, float v);
void ggml_vec_mad_f16_avx2(int n, void *y, const void *x, float v);
void ggml_vec_mad_q4_0_avx2(int n, void *y, const void *x, float v);
void ggml_vec_mad_q4_1_avx2(int n, void *y, const void *x, float v);
void ggml_mul_col_f32_avx2(const struct ggml_mul_mat_block *b);
void ggml_mul_col_f16_avx2(const struct ggml_mul_mat_block *b);
void ggml_mul_col_q4_0_avx2(const struct ggml_mul_mat_block *b);
void ggml_mul_col_q4_1_avx2(const struct ggml_mul_mat_block *b);
void ggml_mul_tile_f32_avx2(const struct ggml_mul_mat_block *b);
void ggml_mul_tile_f16_avx2(const struct ggml_mul_mat_block *b);
void ggml_mul_tile_q4_0_avx2(const struct ggml_mul_mat_block *b);
void ggml_mul_tile_q4_1_avx2(const struct ggml_mul_mat_block *b);

namespace avx2 {
namespace {

constexpr int QK = GGML_QK;

inline float load_f32(const uint8_t *p) { return ggml_load_f32(p); }

// ---------------------------------------------------------------- f32 / f16 dots

// ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)) lane by lane, where
// register k holds s[2k] (low half) and s[2k + 1] (high half); then the four
// lanes as (l0 + l1) + (l2 + l3).
AVX2_INLINE float reduce_tree(__m256 r0, __m256 r1, __m256 r2, __m256 r3) {
    const __m128 a = _mm_add_ps(_mm256_castps256_ps128(r0), _mm256_extractf128_ps(r0, 1));
    const __m128 b = _mm_add_ps(_mm256_castps256_ps128(r1), _mm256_extractf128_ps(r1, 1));
    const __m128 c = _mm_add_ps(_mm256_castps256_ps128(r2), _mm256_extractf128_ps(r2, 1));
    const __m128 d = _mm_add_ps(_mm256_castps256_ps128(r3), _mm256_extractf128_ps(r3, 1));
    const __m128 l = _mm_add_ps(_mm_add_ps(a, b), _mm_add_ps(c, d));
    const __m128 h = _mm_add_ps(l, _mm_movehdup_ps(l)); // l0 + l1, _, l2 + l3, _
    return _mm_cvtss_f32(_mm_add_ss(h, _mm_movehl_ps(h, h)));
}

AVX2_INLINE __m256 load8(const float *p) { return _mm256_loadu_ps(p); }
AVX2_INLINE __m256 load8(const ggml_fp16_t *p) {
    return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)p));
}

inline float scalar(float v) { return v; }
inline float scalar(ggml_fp16_t v) { return GGML_FP16_TO_FP32(v); }

// Dot products of one row w (f32 or f16) with C f32 rows x[c], each with its
// own accumulator tree; the weight chunk is loaded once for all of them.
// pf, when given, is a row of the same length that will be needed soon; it
// is fetched into the caches 64 bytes per chunk on the way.
template <int C, typename W>
AVX2_INLINE void dot_tile(int n, const W *w, const float *const *x, float *const *out,
                          const W *pf = nullptr) {
    const int np = n & ~31;
    __m256 acc[C][4];
    for (int c = 0; c < C; c++) {
        for (int q = 0; q < 4; q++) {
            acc[c][q] = _mm256_setzero_ps();
        }
    }
    for (int i = 0; i < np; i += 32) {
        if (pf != nullptr) {
            _mm_prefetch((const char *)(pf + i), _MM_HINT_T0);
            if (sizeof(W) == 4) {
                _mm_prefetch((const char *)(pf + i) + 64, _MM_HINT_T0);
            }
        }
        for (int q = 0; q < 4; q++) {
            const __m256 wv = load8(w + i + 8 * q);
            for (int c = 0; c < C; c++) {
                acc[c][q] = _mm256_add_ps(acc[c][q], _mm256_mul_ps(wv, load8(x[c] + i + 8 * q)));
            }
        }
    }
    for (int c = 0; c < C; c++) {
        double total = reduce_tree(acc[c][0], acc[c][1], acc[c][2], acc[c][3]);
        for (int k = np; k < n; k++) {
            const float p = scalar(w[k]) * x[c][k];
            total += (double)p;
        }
        *out[c] = (float)total;
    }
}

// Dot products of R weight rows w[r] (f32 or f16) with one f32 row x, each
// with its own accumulator tree; x is loaded once for all R rows. Meanwhile
// the bytes [pf, pf_end) (the next rows) are fetched into the caches as fast
// as the rows are read.
template <int R, typename W>
AVX2_INLINE void dot_rows(int n, const W *const *w, const float *x, float *const *out,
                          const char *pf = nullptr, const char *pf_end = nullptr) {
    const int np = n & ~31;
    __m256 acc[R][4];
    for (int r = 0; r < R; r++) {
        for (int q = 0; q < 4; q++) {
            acc[r][q] = _mm256_setzero_ps();
        }
    }
    for (int i = 0; i < np; i += 32) {
        for (int l = 0; l < R * (int)sizeof(W) / 2 && pf < pf_end; l++, pf += 64) {
            _mm_prefetch(pf, _MM_HINT_T0);
        }
        for (int q = 0; q < 4; q++) {
            const __m256 xv = _mm256_loadu_ps(x + i + 8 * q);
            for (int r = 0; r < R; r++) {
                acc[r][q] = _mm256_add_ps(acc[r][q], _mm256_mul_ps(load8(w[r] + i + 8 * q), xv));
            }
        }
    }
    for (int r = 0; r < R; r++) {
        double total = reduce_tree(acc[r][0], acc[r][1], acc[r][2], acc[r][3]);
        for (int k = np; k < n; k++) {
            const float p = scalar(w[r][k]) * x[k];
            total += (double)p;
        }
        *out[r] = (float)total;
    }
}

// The rows and the single row of the one-column driver (dot_col.h).
template <int R, typename W> struct dot_group {
    AVX2 void operator()(const char *const *w, const float *x, float *const *out, const char *pf,
                         const char *pf_end) const {
        dot_rows<R>(n, (const W *const *)w, x, out, pf, pf_end);
    }
    AVX2 void operator()(const char *w, const float *x, float *out) const {
        const W *w1[1] = {(const W *)w};
        float *out1[1] = {out};
        dot_rows<1>(n, w1, x, out1);
    }
    int n;
};

// ---------------------------------------------------------------- half conversion

// VCVTPS2PH keeps NaN payloads; the plain conversion gives 0x7E00 with the
// sign for every NaN, which is what VCVTPS2PH makes of 0x7FC00000.
AVX2_INLINE __m128i to_half8(__m256 v) {
    const __m256 nan = _mm256_cmp_ps(v, v, _CMP_UNORD_Q);
    const __m256 sign = _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(INT32_MIN)));
    const __m256 quiet = _mm256_or_ps(sign, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FC00000)));
    return _mm256_cvtps_ph(_mm256_blendv_ps(v, quiet, nan), _MM_FROUND_TO_NEAREST_INT);
}

// ---------------------------------------------------------------- 4-bit blocks

// The 32 codes of a block (16 bytes) in element order as four vectors of
// eight 32-bit integers: element 2j is the low nibble of byte j, element
// 2j + 1 the high nibble.
AVX2_INLINE void codes32(const uint8_t *qs, __m256i q[4]) {
    const __m128i b = _mm_loadu_si128((const __m128i *)qs);
    const __m128i m4 = _mm_set1_epi8(0x0F);
    const __m128i lo = _mm_and_si128(b, m4);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(b, 4), m4);
    const __m128i e0 = _mm_unpacklo_epi8(lo, hi); // elements 0..15
    const __m128i e1 = _mm_unpackhi_epi8(lo, hi); // elements 16..31
    q[0] = _mm256_cvtepu8_epi32(e0);
    q[1] = _mm256_cvtepu8_epi32(_mm_srli_si128(e0, 8));
    q[2] = _mm256_cvtepu8_epi32(e1);
    q[3] = _mm256_cvtepu8_epi32(_mm_srli_si128(e1, 8));
}

// Q4_0 element values f32(q - 8) * d.
AVX2_INLINE void deq_q4_0(const uint8_t *qs, float d, __m256 e[4]) {
    __m256i q[4];
    codes32(qs, q);
    const __m256i eight = _mm256_set1_epi32(8);
    const __m256 vd = _mm256_set1_ps(d);
    for (int k = 0; k < 4; k++) {
        e[k] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(q[k], eight)), vd);
    }
}

// Q4_1 element values f32(q) * d + m.
AVX2_INLINE void deq_q4_1(const uint8_t *qs, float m, float d, __m256 e[4]) {
    __m256i q[4];
    codes32(qs, q);
    const __m256 vd = _mm256_set1_ps(d);
    const __m256 vm = _mm256_set1_ps(m);
    for (int k = 0; k < 4; k++) {
        e[k] = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(q[k]), vd), vm);
    }
}

} // namespace
} // namespace avx2
