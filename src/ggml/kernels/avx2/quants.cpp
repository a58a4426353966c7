// AVX2 4-bit row quantizers and expanders.
#include "ggml/kernels/avx2/avx2.h"

namespace avx2 {
namespace {

AVX2_INLINE float hmax(__m256 v) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    return _mm_cvtss_f32(m);
}

AVX2_INLINE float hmin(__m256 v) {
    __m128 m = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_min_ps(m, _mm_movehl_ps(m, m));
    m = _mm_min_ss(m, _mm_movehdup_ps(m));
    return _mm_cvtss_f32(m);
}

// Nearest integer with halves away from zero, exact for |v| < 2^23.
AVX2_INLINE __m256 round_away(__m256 v) {
    const __m256 signbit = _mm256_castsi256_ps(_mm256_set1_epi32(INT32_MIN));
    const __m256 t = _mm256_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256 f = _mm256_andnot_ps(signbit, _mm256_sub_ps(v, t));
    const __m256 up = _mm256_cmp_ps(f, _mm256_set1_ps(0.5f), _CMP_GE_OQ);
    const __m256 one = _mm256_or_ps(_mm256_and_ps(v, signbit), _mm256_set1_ps(1.0f));
    return _mm256_add_ps(t, _mm256_and_ps(up, one));
}

// True when lo < v < hi in every lane (false for NaN).
AVX2_INLINE bool all_inside(const __m256 v[4], float lo, float hi) {
    const __m256 vlo = _mm256_set1_ps(lo);
    const __m256 vhi = _mm256_set1_ps(hi);
    int mask = 0xFF;
    for (int k = 0; k < 4; k++) {
        mask &= _mm256_movemask_ps(_mm256_and_ps(_mm256_cmp_ps(v[k], vlo, _CMP_GT_OQ),
                                                 _mm256_cmp_ps(v[k], vhi, _CMP_LT_OQ)));
    }
    return mask == 0xFF;
}

// 32 integer codes (0..15, element order) into 16 bytes, element 2j in the
// low nibble of byte j.
AVX2_INLINE void pack_codes(const __m256i q[4], uint8_t *qs) {
    const __m256i p01 = _mm256_packs_epi32(q[0], q[1]);
    const __m256i p23 = _mm256_packs_epi32(q[2], q[3]);
    __m256i b = _mm256_packus_epi16(p01, p23);
    b = _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    const __m256i lo = _mm256_and_si256(b, _mm256_set1_epi16(0x000F));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(b, 4), _mm256_set1_epi16(0x00F0));
    const __m256i w = _mm256_or_si256(lo, hi);
    const __m128i out =
        _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
    _mm_storeu_si128((__m128i *)qs, out);
}

// One Q4_0 block; false when the block needs the plain code (a scale that is
// not finite or non-finite values, where the plain code pins the codes).
AVX2 bool quantize_block_q4_0(const float *x, float *d_out, uint8_t *qs) {
    const __m256 absmask = _mm256_castsi256_ps(_mm256_set1_epi32(INT32_MAX));
    __m256 v[4];
    __m256 amax = _mm256_setzero_ps();
    for (int k = 0; k < 4; k++) {
        v[k] = _mm256_loadu_ps(x + 8 * k);
        // a > amax ? a : amax, lane by lane, like the plain running maximum
        amax = _mm256_max_ps(_mm256_and_ps(v[k], absmask), amax);
    }
    const float d = hmax(amax) / 7.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    const __m256 vid = _mm256_set1_ps(id);
    for (int k = 0; k < 4; k++) {
        v[k] = _mm256_mul_ps(v[k], vid);
    }
    // codes 1..15 without pinning
    if (!all_inside(v, -7.5f, 7.5f)) {
        return false;
    }
    __m256i q[4];
    for (int k = 0; k < 4; k++) {
        q[k] = _mm256_cvtps_epi32(_mm256_add_ps(round_away(v[k]), _mm256_set1_ps(8.0f)));
    }
    pack_codes(q, qs);
    *d_out = d;
    return true;
}

// One Q4_1 block; false when the block needs the plain code (non-finite
// values, or a zero extreme, whose sign depends on the visiting order).
AVX2 bool quantize_block_q4_1(const float *x, float *m_out, float *d_out, uint8_t *qs) {
    __m256 v[4];
    __m256 vmax = _mm256_set1_ps(-3.40282347e+38f);
    __m256 vmin = _mm256_set1_ps(3.40282347e+38f);
    for (int k = 0; k < 4; k++) {
        v[k] = _mm256_loadu_ps(x + 8 * k);
        vmax = _mm256_max_ps(v[k], vmax); // x > max ? x : max
        vmin = _mm256_min_ps(v[k], vmin); // x < min ? x : min
    }
    const float max = hmax(vmax);
    const float min = hmin(vmin);
    if (max == 0.0f || min == 0.0f) {
        return false;
    }
    const float d = (max - min) / 15.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    const __m256 vid = _mm256_set1_ps(id);
    const __m256 vm = _mm256_set1_ps(min);
    for (int k = 0; k < 4; k++) {
        v[k] = _mm256_mul_ps(_mm256_sub_ps(v[k], vm), vid);
    }
    if (!all_inside(v, -0.5f, 15.5f)) {
        return false;
    }
    __m256i q[4];
    for (int k = 0; k < 4; k++) {
        q[k] = _mm256_cvtps_epi32(round_away(v[k]));
    }
    pack_codes(q, qs);
    *m_out = min;
    *d_out = d;
    return true;
}

} // namespace
} // namespace avx2

using namespace avx2;

AVX2 void ggml_quantize_row_q4_0_avx2(const float *x, void *y, int k) {
    ggml_quantize_row_q4_0_with(x, y, k, quantize_block_q4_0);
}

AVX2 void ggml_quantize_row_q4_1_avx2(const float *x, void *y, int k) {
    ggml_quantize_row_q4_1_with(x, y, k, quantize_block_q4_1);
}

AVX2 void ggml_dequantize_row_q4_0_avx2(const void *x, float *y, int k) {
    const int nb = k / QK;
    const uint8_t *in = (const uint8_t *)x;
    for (int i = 0; i < nb; i++) {
        const uint8_t *blk = in + i * GGML_Q4_0_BLOCK;
        __m256 e[4];
        deq_q4_0(blk + 4, load_f32(blk), e);
        for (int q = 0; q < 4; q++) {
            _mm256_storeu_ps(y + i * QK + 8 * q, e[q]);
        }
    }
}

AVX2 void ggml_dequantize_row_q4_1_avx2(const void *x, float *y, int k) {
    const int nb = k / QK;
    const uint8_t *in = (const uint8_t *)x;
    for (int i = 0; i < nb; i++) {
        __m256 e[4];
        deq_q4_1(in + 8 * nb + i * (QK / 2), load_f32(in + 4 * i), load_f32(in + 4 * nb + 4 * i),
                 e);
        for (int q = 0; q < 4; q++) {
            _mm256_storeu_ps(y + i * QK + 8 * q, e[q]);
        }
    }
}
