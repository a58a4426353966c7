// AVX-512 4-bit row quantizers (the INIT step of the 4-bit matrix products)
// and expanders.
//
// Sixteen blocks at a time: their scales, and the scales' reciprocals, are
// one vector division each; then every block's 32 values are scaled, rounded
// (halves away from zero) and packed. The block's maximum is a tree of
// maxima instead of the plain running maximum: the same value, since NaN
// never enters either and a zero's sign cannot show (Q4_0 compares
// magnitudes; a Q4_1 block whose extreme is a zero takes the plain code).
// Blocks a vector cannot reproduce cheaply (non-finite values, scales whose
// reciprocal overflows) take the plain code too.
#include "ggml/kernels/avx512/avx512.h"

#include <cfloat>

namespace avx512 {
namespace {

constexpr int QK = GGML_QK;
constexpr int GROUP = 16; // blocks per vector of scales

// Nearest integer with halves away from zero, exact for |v| < 2^23.
AVX512_INLINE __m512 round_away(__m512 v) {
    const __m512 t = _mm512_roundscale_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m512 f = _mm512_abs_ps(_mm512_sub_ps(v, t));
    const __mmask16 up = _mm512_cmp_ps_mask(f, _mm512_set1_ps(0.5f), _CMP_GE_OQ);
    // 1 with the sign of v (AVX-512 F has the bitwise operations on integers only)
    const __m512i sign = _mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(INT32_MIN));
    const __m512 one = _mm512_castsi512_ps(_mm512_or_si512(sign, _mm512_set1_epi32(0x3F800000)));
    return _mm512_mask_add_ps(t, up, t, one);
}

// Both registers strictly inside (lo, hi) in every lane (false for NaN).
AVX512_INLINE bool inside(__m512 a, __m512 b, float lo, float hi) {
    const __m512 vlo = _mm512_set1_ps(lo), vhi = _mm512_set1_ps(hi);
    const __mmask16 ka = _mm512_cmp_ps_mask(a, vlo, _CMP_GT_OQ) & _mm512_cmp_ps_mask(a, vhi, _CMP_LT_OQ);
    const __mmask16 kb = _mm512_cmp_ps_mask(b, vlo, _CMP_GT_OQ) & _mm512_cmp_ps_mask(b, vhi, _CMP_LT_OQ);
    return (ka & kb) == 0xFFFF;
}

// The 32 codes of a block (integers 0..15 in element order, as floats in two
// registers) into 16 bytes, element 2j in the low nibble of byte j.
AVX512_INLINE void pack_codes(__m512 a, __m512 b, uint8_t *qs) {
    const __m128i ca = _mm512_cvtepi32_epi8(_mm512_cvtps_epi32(a));
    const __m128i cb = _mm512_cvtepi32_epi8(_mm512_cvtps_epi32(b));
    // word j = code 2j | code 2j + 1 << 8
    const __m256i w = _mm256_inserti128_si256(_mm256_castsi128_si256(ca), cb, 1);
    const __m256i lo = _mm256_and_si256(w, _mm256_set1_epi16(0x000F));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(w, 4), _mm256_set1_epi16(0x00F0));
    _mm_storeu_si128((__m128i *)qs, _mm256_cvtepi16_epi8(_mm256_or_si256(lo, hi)));
}

AVX512_INLINE void store_f32(uint8_t *p, float v) { std::memcpy(p, &v, sizeof v); }

// The 32 codes of a block (16 bytes) in element order, as two registers of
// 16 32-bit integers.
AVX512_INLINE void codes32(const uint8_t *qs, __m512i q[2]) {
    const __m128i b = _mm_loadu_si128((const __m128i *)qs);
    const __m128i m4 = _mm_set1_epi8(0x0F);
    const __m128i lo = _mm_and_si128(b, m4);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(b, 4), m4);
    q[0] = _mm512_cvtepu8_epi32(_mm_unpacklo_epi8(lo, hi)); // elements 0 .. 15
    q[1] = _mm512_cvtepu8_epi32(_mm_unpackhi_epi8(lo, hi)); // elements 16 .. 31
}

} // namespace
} // namespace avx512

using namespace avx512;

AVX512 void ggml_quantize_row_q4_0_avx512(const float *x, void *y, int k) {
    const int nb = k / QK;
    uint8_t *out = (uint8_t *)y;
    for (int g = 0; g < nb; g += GROUP) {
        const int n = nb - g < GROUP ? nb - g : GROUP;
        alignas(64) float amax[GROUP] = {}, d[GROUP], id[GROUP];
        for (int i = 0; i < n; i++) {
            const float *b = x + (size_t)(g + i) * QK;
            const __m512 a0 = _mm512_abs_ps(_mm512_loadu_ps(b));
            const __m512 a1 = _mm512_abs_ps(_mm512_loadu_ps(b + 16));
            // a > amax ? a : amax, from 0: NaN never enters
            amax[i] = _mm512_reduce_max_ps(_mm512_max_ps(a1, _mm512_max_ps(a0, _mm512_setzero_ps())));
        }
        const __m512 vd = _mm512_div_ps(_mm512_load_ps(amax), _mm512_set1_ps(7.0f));
        const __mmask16 nz = _mm512_cmp_ps_mask(vd, _mm512_setzero_ps(), _CMP_NEQ_UQ);
        _mm512_store_ps(d, vd);
        _mm512_store_ps(id, _mm512_maskz_div_ps(nz, _mm512_set1_ps(1.0f), vd));
        for (int i = 0; i < n; i++) {
            const float *b = x + (size_t)(g + i) * QK;
            uint8_t *blk = out + (size_t)(g + i) * GGML_Q4_0_BLOCK;
            const __m512 s = _mm512_set1_ps(id[i]);
            const __m512 v0 = _mm512_mul_ps(_mm512_loadu_ps(b), s);
            const __m512 v1 = _mm512_mul_ps(_mm512_loadu_ps(b + 16), s);
            // codes 1..15 without pinning
            if (inside(v0, v1, -7.5f, 7.5f)) {
                const __m512 eight = _mm512_set1_ps(8.0f);
                pack_codes(_mm512_add_ps(round_away(v0), eight), _mm512_add_ps(round_away(v1), eight),
                           blk + 4);
                store_f32(blk, d[i]);
            } else {
                float dd;
                ggml_quantize_block_q4_0(b, &dd, blk + 4);
                store_f32(blk, dd);
            }
        }
    }
}

AVX512 void ggml_quantize_row_q4_1_avx512(const float *x, void *y, int k) {
    const int nb = k / QK;
    uint8_t *out = (uint8_t *)y;
    for (int g = 0; g < nb; g += GROUP) {
        const int n = nb - g < GROUP ? nb - g : GROUP;
        alignas(64) float max[GROUP] = {}, min[GROUP] = {}, d[GROUP], id[GROUP];
        for (int i = 0; i < n; i++) {
            const float *b = x + (size_t)(g + i) * QK;
            const __m512 v0 = _mm512_loadu_ps(b), v1 = _mm512_loadu_ps(b + 16);
            // x > max ? x : max and x < min ? x : min from the extreme floats
            max[i] = _mm512_reduce_max_ps(
                _mm512_max_ps(v1, _mm512_max_ps(v0, _mm512_set1_ps(-FLT_MAX))));
            min[i] = _mm512_reduce_min_ps(
                _mm512_min_ps(v1, _mm512_min_ps(v0, _mm512_set1_ps(FLT_MAX))));
        }
        const __m512 vd =
            _mm512_div_ps(_mm512_sub_ps(_mm512_load_ps(max), _mm512_load_ps(min)), _mm512_set1_ps(15.0f));
        const __mmask16 nz = _mm512_cmp_ps_mask(vd, _mm512_setzero_ps(), _CMP_NEQ_UQ);
        _mm512_store_ps(d, vd);
        _mm512_store_ps(id, _mm512_maskz_div_ps(nz, _mm512_set1_ps(1.0f), vd));
        for (int i = 0; i < n; i++) {
            const float *b = x + (size_t)(g + i) * QK;
            const ggml_q4_1_parts<uint8_t> p = ggml_q4_1_block(out, nb, g + i);
            const __m512 m = _mm512_set1_ps(min[i]);
            const __m512 s = _mm512_set1_ps(id[i]);
            const __m512 v0 = _mm512_mul_ps(_mm512_sub_ps(_mm512_loadu_ps(b), m), s);
            const __m512 v1 = _mm512_mul_ps(_mm512_sub_ps(_mm512_loadu_ps(b + 16), m), s);
            // a zero extreme's sign depends on the visiting order
            if (max[i] != 0.0f && min[i] != 0.0f && inside(v0, v1, -0.5f, 15.5f)) {
                pack_codes(round_away(v0), round_away(v1), p.qs);
                store_f32(p.m, min[i]);
                store_f32(p.d, d[i]);
            } else {
                float mm, dd;
                ggml_quantize_block_q4_1(b, &mm, &dd, p.qs);
                store_f32(p.m, mm);
                store_f32(p.d, dd);
            }
        }
    }
}

// f32(q - 8) * d and f32(q) * d + m, f32(q - 8) and f32(q) by VPERMPS.
AVX512 void ggml_dequantize_row_q4_0_avx512(const void *x, float *y, int k) {
    const __m512 table = q4_table(false);
    const int nb = k / QK;
    const uint8_t *in = (const uint8_t *)x;
    for (int i = 0; i < nb; i++) {
        const uint8_t *blk = in + i * GGML_Q4_0_BLOCK;
        const __m512 d = _mm512_set1_ps(ggml_load_f32(blk));
        __m512i q[2];
        codes32(blk + 4, q);
        for (int h = 0; h < 2; h++) {
            _mm512_storeu_ps(y + i * QK + 16 * h, _mm512_mul_ps(_mm512_permutexvar_ps(q[h], table), d));
        }
    }
}

AVX512 void ggml_dequantize_row_q4_1_avx512(const void *x, float *y, int k) {
    const __m512 table = q4_table(true);
    const int nb = k / QK;
    const uint8_t *in = (const uint8_t *)x;
    for (int i = 0; i < nb; i++) {
        const ggml_q4_1_parts<const uint8_t> p = ggml_q4_1_block(in, nb, i);
        const __m512 m = _mm512_set1_ps(ggml_load_f32(p.m)), d = _mm512_set1_ps(ggml_load_f32(p.d));
        __m512i q[2];
        codes32(p.qs, q);
        for (int h = 0; h < 2; h++) {
            const __m512 v = _mm512_mul_ps(_mm512_permutexvar_ps(q[h], table), d);
            _mm512_storeu_ps(y + i * QK + 16 * h, _mm512_add_ps(v, m));
        }
    }
}
