// Helpers shared by the AVX-512 kernels (F, BW and VL, with AVX2 and F16C).
//
// The exactness rules of kernels.h hold here as on every level: the f32/f16
// dot products keep the plain accumulator tree in two 512-bit registers per
// output (sum[0..3] and sum[4..7], one 128-bit lane each), and the 4-bit dot
// products run independent outputs in the lanes.
//
// Only functions marked AVX512 contain 512-bit instructions. Everything in
// this header has internal linkage.
#pragma once

#include "ggml/kernels/avx2/avx2.h"

// GCC 12's 512-bit intrinsics fill unused operands with _mm_undefined_ps(),
// which it then reports as read uninitialised when they are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx2,f16c")))
#define AVX512_INLINE                                                                              \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx2,f16c"), always_inline)) inline

// The level's own entry points (the table in table.cpp; the other entries are
// the AVX2 level's).
void ggml_vec_dot_f32_avx512(int n, float *s, const void *x, const void *y);
void ggml_vec_dot_f16_avx512(int n, float *s, const void *x, const void *y);
void ggml_mul_col_f32_avx512(const struct ggml_mul_mat_block *b);
void ggml_mul_col_f16_avx512(const struct ggml_mul_mat_block *b);
void ggml_mul_col_q4_0_avx512(const struct ggml_mul_mat_block *b);
void ggml_mul_col_q4_1_avx512(const struct ggml_mul_mat_block *b);
void ggml_quantize_row_q4_0_avx512(const float *x, void *y, int k);
void ggml_quantize_row_q4_1_avx512(const float *x, void *y, int k);
void ggml_mul_tile_f32_avx512(const struct ggml_mul_mat_block *b);
void ggml_mul_tile_f16_avx512(const struct ggml_mul_mat_block *b);
void ggml_mul_tile_q4_0_avx512(const struct ggml_mul_mat_block *b);
void ggml_mul_tile_q4_1_avx512(const struct ggml_mul_mat_block *b);
void ggml_fp16_to_fp32_row_avx512(const void *x, float *y, int n);
void ggml_fp32_to_fp16_row_avx512(const float *x, void *y, int n);
float ggml_vec_max_f32_avx512(int n, const float *x);
void ggml_vec_mad_f32_avx512(int n, void *y, const void *x, float v);
void ggml_vec_mad_f16_avx512(int n, void *y, const void *x, float v);
void ggml_dequantize_row_q4_0_avx512(const void *x, float *y, int k);
void ggml_dequantize_row_q4_1_avx512(const void *x, float *y, int k);
void ggml_vec_add_f32_avx512(int n, float *z, const float *x, const float *y);
void ggml_vec_mul_f32_avx512(int n, float *z, const float *x, const float *y);
void ggml_vec_scale_f32_avx512(int n, float *y, const float *x, float v);
double ggml_vec_sum_parts_f32_avx512(int n, const float *x);
void ggml_vec_norm_f32_avx512(int n, float *y, const float *x);
void ggml_vec_rms_norm_f32_avx512(int n, float *y, const float *x, float eps);
void ggml_vec_rotate_f32_avx512(int n, float *a, float *b, const double *cs, const double *sn);
void ggml_vec_rotate_pairs_f32_avx512(int n, float *x, const double *cs, const double *sn);
void ggml_vec_mad_rows_f32_avx512(int n, int m, float *y, const void *x, size_t stride,
                                  const float *v);
void ggml_vec_mad_rows_f16_avx512(int n, int m, float *y, const void *x, size_t stride,
                                  const float *v);
void ggml_vec_mad_heads_f32_avx512(int n, int m, int n_x, int n_y, float *y, const void *x,
                                 size_t stride, size_t x_stride, const float *v, size_t v_stride);
void ggml_vec_mad_heads_f16_avx512(int n, int m, int n_x, int n_y, float *y, const void *x,
                                 size_t stride, size_t x_stride, const float *v, size_t v_stride);

namespace avx512 {
namespace {

// The plain tree over two registers per output, lo = [sum0 | sum1 | sum2 |
// sum3] and hi = [sum4 | sum5 | sum6 | sum7] (one accumulator per 128-bit
// lane): ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)) lane by lane, then
// the four lanes as (l0 + l1) + (l2 + l3).
AVX512_INLINE float reduce_tree(__m512 lo, __m512 hi) {
    const __m128 s0 = _mm512_castps512_ps128(lo), s1 = _mm512_extractf32x4_ps(lo, 1);
    const __m128 s2 = _mm512_extractf32x4_ps(lo, 2), s3 = _mm512_extractf32x4_ps(lo, 3);
    const __m128 s4 = _mm512_castps512_ps128(hi), s5 = _mm512_extractf32x4_ps(hi, 1);
    const __m128 s6 = _mm512_extractf32x4_ps(hi, 2), s7 = _mm512_extractf32x4_ps(hi, 3);
    const __m128 l = _mm_add_ps(_mm_add_ps(_mm_add_ps(s0, s1), _mm_add_ps(s2, s3)),
                                _mm_add_ps(_mm_add_ps(s4, s5), _mm_add_ps(s6, s7)));
    const __m128 h = _mm_add_ps(l, _mm_movehdup_ps(l)); // l0 + l1, _, l2 + l3, _
    return _mm_cvtss_f32(_mm_add_ss(h, _mm_movehl_ps(h, h)));
}

// The first n (0 .. 16) lanes.
inline __mmask16 first_lanes(int n) { return (__mmask16)((1u << n) - 1); }

AVX512_INLINE __m512 load16(const float *p) { return _mm512_loadu_ps(p); }
AVX512_INLINE __m512 load16(const ggml_fp16_t *p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *)p));
}

// The VPERMPS table of 4-bit codes: f32(q - 8) for Q4_0, f32(q) for Q4_1
// (VPERMPS reads only the low four bits of each index lane).
AVX512_INLINE __m512 q4_table(bool q4_1) {
    return q4_1 ? _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)
                : _mm512_setr_ps(-8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7);
}

// Four rows t, t + 4, t + 8, t + 12 of 16 bytes each (at p[row] + o), one per
// 128-bit lane.
AVX512_INLINE __m512i lanes4(const uint8_t *const *p, int t, int o) {
    __m512i a = _mm512_castsi128_si512(_mm_loadu_si128((const __m128i *)(p[t] + o)));
    a = _mm512_inserti32x4(a, _mm_loadu_si128((const __m128i *)(p[t + 4] + o)), 1);
    a = _mm512_inserti32x4(a, _mm_loadu_si128((const __m128i *)(p[t + 8] + o)), 2);
    return _mm512_inserti32x4(a, _mm_loadu_si128((const __m128i *)(p[t + 12] + o)), 3);
}

// A 4 x 4 word transpose in every 128-bit lane: lane g of w[k] holds word k
// of z[0], z[1], z[2], z[3] in lane g.
AVX512_INLINE void transpose4(const __m512i z[4], __m512i w[4]) {
    const __m512i t0 = _mm512_unpacklo_epi32(z[0], z[1]);
    const __m512i t1 = _mm512_unpackhi_epi32(z[0], z[1]);
    const __m512i t2 = _mm512_unpacklo_epi32(z[2], z[3]);
    const __m512i t3 = _mm512_unpackhi_epi32(z[2], z[3]);
    w[0] = _mm512_unpacklo_epi64(t0, t2);
    w[1] = _mm512_unpackhi_epi64(t0, t2);
    w[2] = _mm512_unpacklo_epi64(t1, t3);
    w[3] = _mm512_unpackhi_epi64(t1, t3);
}

// VCVTPS2PH keeps NaN payloads; the plain conversion gives 0x7E00 with the
// sign for every NaN, which is what VCVTPS2PH makes of 0x7FC00000.
AVX512_INLINE __m256i to_half16(__m512 v) {
    const __mmask16 nan = _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
    // (v & sign) | 0x7FC00000
    const __m512i quiet = _mm512_ternarylogic_epi32(
        _mm512_castps_si512(v), _mm512_set1_epi32(INT32_MIN), _mm512_set1_epi32(0x7FC00000), 0xEA);
    return _mm512_cvtps_ph(_mm512_mask_blend_ps(nan, v, _mm512_castsi512_ps(quiet)),
                           _MM_FROUND_TO_NEAREST_INT);
}

} // namespace
} // namespace avx512
