// AVX2 + F16C kernels of the matrix-product path.
//
// Every function here gives the same bits as its plain counterpart for every
// input. The rules that make that hold:
//   - f32/f16 dot products keep the plain 8 x 4-lane accumulator tree: one
//     256-bit register holds two of the 4-lane accumulators (sum[2k] in the
//     low half, sum[2k + 1] in the high half), and the reduction adds them in
//     the plain order, lane by lane, then the double tail.
//   - The 4-bit dot products are one sequential f32 sum per output, so they
//     are vectorised across independent outputs (8 weight rows for one
//     activation row, or 8 activation rows for one weight row); every lane
//     performs exactly the scalar sequence of operations.
//   - Multiplications and additions stay separate instructions: the "fma"
//     target feature is never enabled, and the build disables contraction.
//   - Half to float by VCVTPH2PS is exact (the widening table holds the same
//     values); float to half by VCVTPS2PH rounds to nearest even like the
//     plain conversion, except that it keeps NaN payloads, so NaN inputs are
//     replaced by the plain result's quiet NaN first.
//   - Anything a vector path cannot reproduce cheaply (non-finite or
//     degenerate quantization blocks) falls back to the plain code.
//
// Only functions marked AVX2 contain vector instructions, and no inline
// function or template of another header is defined here with that target.
#include "ggml/simd.h"

#include "ggml/quants.h"

#if GGML_HAVE_AVX2_KERNELS

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#define AVX2 __attribute__((target("avx2,f16c")))
#define AVX2_INLINE __attribute__((target("avx2,f16c"), always_inline)) inline

namespace {

constexpr int QK = GGML_QK;

inline float load_f32(const uint8_t *p) {
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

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
template <int C, typename W>
AVX2_INLINE void dot_tile(int n, const W *w, const float *const *x, float *const *out) {
    const int np = n & ~31;
    __m256 acc[C][4];
    for (int c = 0; c < C; c++) {
        for (int q = 0; q < 4; q++) {
            acc[c][q] = _mm256_setzero_ps();
        }
    }
    for (int i = 0; i < np; i += 32) {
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

// ---------------------------------------------------------------- 4-bit rows across lanes

// 8 weight rows (lane r = row r) against NC dequantized activation rows,
// each element held broadcast over 8 lanes (act[c][8k .. 8k + 7] = element k):
// acc[c] = acc[c] + (f0 * a[2j] + f1 * a[2j + 1]) for every byte j in order,
// f0, f1 the weight values of the byte. Q1 selects the Q4_1 layout.
//
// The code bytes of a block are transposed as 32-bit words (word k of row r
// into lane r of V[k]); byte j = 4k + b is then a shift and a mask away.
template <int NC, bool Q1>
AVX2_INLINE void q4_rows8(int nb, const uint8_t *const rows[8], const float *const *act,
                          __m256 out[NC]) {
    const __m256i m4 = _mm256_set1_epi32(0x0F);
    const __m256i eight = _mm256_set1_epi32(8);
    __m256 acc[NC];
    for (int c = 0; c < NC; c++) {
        acc[c] = _mm256_setzero_ps();
    }
    for (int i = 0; i < nb; i++) {
        const uint8_t *p[8];
        __m256 vd, vm = _mm256_setzero_ps();
        if (Q1) {
            float m[8], d[8];
            for (int r = 0; r < 8; r++) {
                m[r] = load_f32(rows[r] + 4 * i);
                d[r] = load_f32(rows[r] + 4 * nb + 4 * i);
                p[r] = rows[r] + 8 * nb + 16 * i;
            }
            vm = _mm256_setr_ps(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7]);
            vd = _mm256_setr_ps(d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
        } else {
            float d[8];
            for (int r = 0; r < 8; r++) {
                const uint8_t *blk = rows[r] + GGML_Q4_0_BLOCK * i;
                d[r] = load_f32(blk);
                p[r] = blk + 4;
            }
            vd = _mm256_setr_ps(d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
        }
        // rows r (low half) and r + 4 (high half)
        __m256i q[4];
        for (int r = 0; r < 4; r++) {
            q[r] = _mm256_set_m128i(_mm_loadu_si128((const __m128i *)p[r + 4]),
                                    _mm_loadu_si128((const __m128i *)p[r]));
        }
        const __m256i t0 = _mm256_unpacklo_epi32(q[0], q[1]);
        const __m256i t1 = _mm256_unpackhi_epi32(q[0], q[1]);
        const __m256i t2 = _mm256_unpacklo_epi32(q[2], q[3]);
        const __m256i t3 = _mm256_unpackhi_epi32(q[2], q[3]);
        const __m256i v[4] = {_mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2),
                              _mm256_unpacklo_epi64(t1, t3), _mm256_unpackhi_epi64(t1, t3)};

        const float *e[NC];
        for (int c = 0; c < NC; c++) {
            e[c] = act[c] + (size_t)8 * QK * i;
        }
        for (int k = 0; k < 4; k++) {
            for (int bt = 0; bt < 4; bt++) {
                const int j = 4 * k + bt;
                __m256i lo = _mm256_and_si256(_mm256_srli_epi32(v[k], 8 * bt), m4);
                __m256i hi = _mm256_and_si256(_mm256_srli_epi32(v[k], 8 * bt + 4), m4);
                if (!Q1) {
                    lo = _mm256_sub_epi32(lo, eight);
                    hi = _mm256_sub_epi32(hi, eight);
                }
                __m256 f0 = _mm256_mul_ps(_mm256_cvtepi32_ps(lo), vd);
                __m256 f1 = _mm256_mul_ps(_mm256_cvtepi32_ps(hi), vd);
                if (Q1) {
                    f0 = _mm256_add_ps(f0, vm);
                    f1 = _mm256_add_ps(f1, vm);
                }
                for (int c = 0; c < NC; c++) {
                    const __m256 p0 = _mm256_mul_ps(f0, _mm256_load_ps(e[c] + 16 * j));
                    const __m256 p1 = _mm256_mul_ps(f1, _mm256_load_ps(e[c] + 16 * j + 8));
                    acc[c] = _mm256_add_ps(acc[c], _mm256_add_ps(p0, p1));
                }
            }
        }
    }
    for (int c = 0; c < NC; c++) {
        out[c] = acc[c];
    }
}

// R dequantized weight rows w[r] against T tiles of 8 activation rows each,
// transposed (t[8k + lane] = element k of activation row lane):
// acc[r][t] = acc[r][t] + (w[r][2j] * a[2j] + w[r][2j + 1] * a[2j + 1]) for
// every pair j in order. Each broadcast weight serves T tiles and each tile
// load R rows.
template <int R, int T>
AVX2_INLINE void q4_cols8(int n, const float *const *w, const float *const *t,
                          __m256 out[R][T]) {
    __m256 acc[R][T];
    for (int r = 0; r < R; r++) {
        for (int u = 0; u < T; u++) {
            acc[r][u] = _mm256_setzero_ps();
        }
    }
    for (int k = 0; k < n; k += 2) {
        __m256 a0[T], a1[T];
        for (int u = 0; u < T; u++) {
            a0[u] = _mm256_load_ps(t[u] + 8 * k);
            a1[u] = _mm256_load_ps(t[u] + 8 * k + 8);
        }
        for (int r = 0; r < R; r++) {
            const __m256 w0 = _mm256_broadcast_ss(w[r] + k);
            const __m256 w1 = _mm256_broadcast_ss(w[r] + k + 1);
            for (int u = 0; u < T; u++) {
                const __m256 p0 = _mm256_mul_ps(w0, a0[u]);
                const __m256 p1 = _mm256_mul_ps(w1, a1[u]);
                acc[r][u] = _mm256_add_ps(acc[r][u], _mm256_add_ps(p0, p1));
            }
        }
    }
    for (int r = 0; r < R; r++) {
        for (int u = 0; u < T; u++) {
            out[r][u] = acc[r][u];
        }
    }
}

inline float *result(const ggml_mul_mat_block *b, int r, int c) {
    return (float *)(b->d + (size_t)c * b->d_stride) + r;
}

inline const char *wrow(const ggml_mul_mat_block *b, int r) {
    return b->w + (size_t)r * b->w_stride;
}

inline const char *xrow(const ggml_mul_mat_block *b, int c) {
    return b->x + (size_t)c * b->x_stride;
}

// Activation counts from which one weight row is run against 8 activation
// rows at a time instead of 8 weight rows against each activation row.
constexpr int Q4_COLS_FROM = 8;

template <int NC, bool Q1>
AVX2 void q4_rows_pass(const ggml_mul_mat_block *b, int c0, const float *act) {
    const int nb = b->n / QK;
    const float *a[NC];
    for (int c = 0; c < NC; c++) {
        a[c] = act + (size_t)(c0 + c) * 8 * b->n;
    }
    for (int r0 = 0; r0 < b->nr; r0 += 8) {
        const uint8_t *rows[8];
        for (int r = 0; r < 8; r++) {
            // a short last group repeats its last row; those lanes are dropped
            rows[r] = (const uint8_t *)wrow(b, r0 + r < b->nr ? r0 + r : b->nr - 1);
        }
        __m256 out[NC];
        q4_rows8<NC, Q1>(nb, rows, a, out);
        const int nv = b->nr - r0 < 8 ? b->nr - r0 : 8;
        for (int c = 0; c < NC; c++) {
            float *d = result(b, r0, c0 + c);
            if (nv == 8) {
                _mm256_storeu_ps(d, out[c]);
            } else {
                alignas(32) float tmp[8];
                _mm256_store_ps(tmp, out[c]);
                for (int r = 0; r < nv; r++) {
                    d[r] = tmp[r];
                }
            }
        }
    }
}

template <bool Q1> AVX2 void q4_rows_block(const ggml_mul_mat_block *b) {
    // dequantized activation rows
    const int n = b->n & ~(QK - 1);
    // dequantized activation rows, each element broadcast over 8 lanes
    float *act = (float *)ggml_mul_mat_scratch(((size_t)b->nc * 8 + 1) * n * sizeof(float));
    float *row = act + (size_t)b->nc * 8 * n;
    for (int c = 0; c < b->nc; c++) {
        if (Q1) {
            ggml_dequantize_row_q4_1_avx2(xrow(b, c), row, n);
        } else {
            ggml_dequantize_row_q4_0_avx2(xrow(b, c), row, n);
        }
        float *bc = act + (size_t)c * 8 * n;
        for (int k = 0; k < n; k++) {
            _mm256_store_ps(bc + 8 * k, _mm256_set1_ps(row[k]));
        }
    }
    ggml_mul_mat_block bb = *b;
    bb.n = n;
    // two activation rows per pass: three run out of registers
    int c = 0;
    for (; c + 2 <= b->nc; c += 2) {
        q4_rows_pass<2, Q1>(&bb, c, act);
    }
    if (c < b->nc) {
        q4_rows_pass<1, Q1>(&bb, c, act);
    }
}

template <int R, int T>
AVX2 void q4_cols_pass(const ggml_mul_mat_block *b, int r0, const float *const *w,
                       const float *tiles, int t0) {
    const int n = b->n & ~(QK - 1);
    const float *t[T];
    for (int u = 0; u < T; u++) {
        t[u] = tiles + (size_t)(t0 + u) * n * 8;
    }
    __m256 out[R][T];
    q4_cols8<R, T>(n, w, t, out);
    for (int u = 0; u < T; u++) {
        const int c0 = 8 * (t0 + u);
        const int nv = b->nc - c0 < 8 ? b->nc - c0 : 8;
        for (int r = 0; r < R; r++) {
            alignas(32) float tmp[8];
            _mm256_store_ps(tmp, out[r][u]);
            for (int l = 0; l < nv; l++) {
                *result(b, r0 + r, c0 + l) = tmp[l];
            }
        }
    }
}

template <int R>
AVX2 void q4_cols_rows(const ggml_mul_mat_block *b, int r0, const float *const *w,
                       const float *tiles, int ntiles) {
    int t = 0;
    for (; t + 2 <= ntiles; t += 2) {
        q4_cols_pass<R, 2>(b, r0, w, tiles, t);
    }
    if (t < ntiles) {
        q4_cols_pass<R, 1>(b, r0, w, tiles, t);
    }
}

template <bool Q1> AVX2 void q4_cols_block(const ggml_mul_mat_block *b) {
    constexpr int R = 2; // weight rows per pass
    const int n = b->n & ~(QK - 1);
    const int ntiles = (b->nc + 7) / 8;
    const size_t tile_floats = (size_t)n * 8;
    // transposed activation tiles, then one dequantized row, then R weight rows
    float *tiles = (float *)ggml_mul_mat_scratch(
        (tile_floats * ntiles + (size_t)n * (1 + R)) * sizeof(float));
    float *row = tiles + tile_floats * ntiles;
    float *wr = row + n;
    for (int t = 0; t < ntiles; t++) {
        float *tile = tiles + tile_floats * t;
        for (int l = 0; l < 8; l++) {
            const int c = 8 * t + l;
            if (c < b->nc) {
                if (Q1) {
                    ggml_dequantize_row_q4_1_avx2(xrow(b, c), row, n);
                } else {
                    ggml_dequantize_row_q4_0_avx2(xrow(b, c), row, n);
                }
                for (int k = 0; k < n; k++) {
                    tile[8 * k + l] = row[k];
                }
            } else {
                for (int k = 0; k < n; k++) {
                    tile[8 * k + l] = 0.0f;
                }
            }
        }
    }

    const float *w[R];
    for (int r = 0; r < R; r++) {
        w[r] = wr + (size_t)r * n;
    }
    int r0 = 0;
    for (; r0 + R <= b->nr; r0 += R) {
        for (int r = 0; r < R; r++) {
            if (Q1) {
                ggml_dequantize_row_q4_1_avx2(wrow(b, r0 + r), wr + (size_t)r * n, n);
            } else {
                ggml_dequantize_row_q4_0_avx2(wrow(b, r0 + r), wr + (size_t)r * n, n);
            }
        }
        q4_cols_rows<R>(b, r0, w, tiles, ntiles);
    }
    for (; r0 < b->nr; r0++) {
        if (Q1) {
            ggml_dequantize_row_q4_1_avx2(wrow(b, r0), wr, n);
        } else {
            ggml_dequantize_row_q4_0_avx2(wrow(b, r0), wr, n);
        }
        q4_cols_rows<1>(b, r0, w, tiles, ntiles);
    }
}

// ---------------------------------------------------------------- f32 / f16 blocks

// Every weight row against f32 activation rows at act + c * stride (bytes),
// three activation rows at a time.
template <typename W>
AVX2 void dot_rows(const ggml_mul_mat_block *b, const char *act, size_t stride) {
    auto x = [&](int c) { return (const float *)(act + (size_t)c * stride); };
    for (int r = 0; r < b->nr; r++) {
        const W *w = (const W *)wrow(b, r);
        int c = 0;
        for (; c + 3 <= b->nc; c += 3) {
            const float *xs[3] = {x(c), x(c + 1), x(c + 2)};
            float *o[3] = {result(b, r, c), result(b, r, c + 1), result(b, r, c + 2)};
            dot_tile<3>(b->n, w, xs, o);
        }
        if (b->nc - c == 2) {
            const float *xs[2] = {x(c), x(c + 1)};
            float *o[2] = {result(b, r, c), result(b, r, c + 1)};
            dot_tile<2>(b->n, w, xs, o);
        } else if (b->nc - c == 1) {
            const float *xs[1] = {x(c)};
            float *o[1] = {result(b, r, c)};
            dot_tile<1>(b->n, w, xs, o);
        }
    }
}

// ---------------------------------------------------------------- table

void from_float_f16_avx2(const float *x, void *y, int k) {
    ggml_fp32_to_fp16_row_avx2(x, (ggml_fp16_t *)y, k);
}

void vec_dot_f32_avx2(int n, float *s, const void *x, const void *y) {
    ggml_vec_dot_f32_avx2(n, s, (const float *)x, (const float *)y);
}

void vec_dot_f16_avx2(int n, float *s, const void *x, const void *y) {
    ggml_vec_dot_f16_avx2(n, s, (const ggml_fp16_t *)x, (const ggml_fp16_t *)y);
}

const ggml_mul_mat_kernels avx2_table[GGML_TYPE_COUNT] = {
    /* Q4_0 */ {ggml_quantize_row_q4_0_avx2, ggml_vec_dot_q4_0, ggml_vec_mad_q4_0_avx2,
                ggml_mul_block_q4_0_avx2},
    /* Q4_1 */ {ggml_quantize_row_q4_1_avx2, ggml_vec_dot_q4_1, ggml_vec_mad_q4_1_avx2,
                ggml_mul_block_q4_1_avx2},
    /* I8   */ {nullptr, nullptr, nullptr, nullptr},
    /* I16  */ {nullptr, nullptr, nullptr, nullptr},
    /* I32  */ {nullptr, nullptr, nullptr, nullptr},
    /* F16  */ {from_float_f16_avx2, vec_dot_f16_avx2, ggml_vec_mad_f16_avx2,
                ggml_mul_block_f16_avx2},
    /* F32  */ {nullptr, vec_dot_f32_avx2, ggml_vec_mad_f32_avx2, ggml_mul_block_f32_avx2},
};

} // namespace

// ---------------------------------------------------------------- public entry points

AVX2 void ggml_vec_dot_f32_avx2(int n, float *s, const float *x, const float *y) {
    const float *xs[1] = {y};
    float *o[1] = {s};
    dot_tile<1>(n, x, xs, o);
}

AVX2 void ggml_vec_dot_f16_avx2(int n, float *s, const ggml_fp16_t *x, const ggml_fp16_t *y) {
    const int np = n & ~31;
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                     _mm256_setzero_ps()};
    for (int i = 0; i < np; i += 32) {
        for (int q = 0; q < 4; q++) {
            acc[q] = _mm256_add_ps(acc[q], _mm256_mul_ps(load8(x + i + 8 * q), load8(y + i + 8 * q)));
        }
    }
    double total = reduce_tree(acc[0], acc[1], acc[2], acc[3]);
    for (int k = np; k < n; k++) {
        const float p = GGML_FP16_TO_FP32(x[k]) * GGML_FP16_TO_FP32(y[k]);
        total += (double)p;
    }
    *s = (float)total;
}

AVX2 void ggml_fp16_to_fp32_row_avx2(const ggml_fp16_t *x, float *y, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, load8(x + i));
    }
    for (; i < n; i++) {
        y[i] = GGML_FP16_TO_FP32(x[i]);
    }
}

AVX2 void ggml_fp32_to_fp16_row_avx2(const float *x, ggml_fp16_t *y, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm_storeu_si128((__m128i *)(y + i), to_half8(_mm256_loadu_ps(x + i)));
    }
    for (; i < n; i++) {
        y[i] = GGML_FP32_TO_FP16(x[i]);
    }
}

AVX2 void ggml_quantize_row_q4_0_avx2(const float *x, void *y, int k) {
    const int nb = k / QK;
    uint8_t *out = (uint8_t *)y;
    for (int i = 0; i < nb; i++) {
        uint8_t *blk = out + i * GGML_Q4_0_BLOCK;
        float d;
        if (!quantize_block_q4_0(x + i * QK, &d, blk + 4)) {
            ggml_quantize_block_q4_0(x + i * QK, &d, blk + 4);
        }
        std::memcpy(blk, &d, sizeof d);
    }
}

AVX2 void ggml_quantize_row_q4_1_avx2(const float *x, void *y, int k) {
    const int nb = k / QK;
    uint8_t *out = (uint8_t *)y;
    for (int i = 0; i < nb; i++) {
        float m, d;
        uint8_t *qs = out + 8 * nb + i * (QK / 2);
        if (!quantize_block_q4_1(x + i * QK, &m, &d, qs)) {
            ggml_quantize_block_q4_1(x + i * QK, &m, &d, qs);
        }
        std::memcpy(out + 4 * i, &m, sizeof m);
        std::memcpy(out + 4 * nb + 4 * i, &d, sizeof d);
    }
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

AVX2 void ggml_vec_mad_f32_avx2(int n, void *y, const void *x, float v) {
    float *py = (float *)y;
    const float *px = (const float *)x;
    const __m256 vv = _mm256_set1_ps(v);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 p = _mm256_mul_ps(_mm256_loadu_ps(px + i), vv);
        _mm256_storeu_ps(py + i, _mm256_add_ps(_mm256_loadu_ps(py + i), p));
    }
    for (; i < n; i++) {
        const float p = px[i] * v;
        py[i] = py[i] + p;
    }
}

AVX2 void ggml_vec_mad_f16_avx2(int n, void *y, const void *x, float v) {
    ggml_fp16_t *py = (ggml_fp16_t *)y;
    const ggml_fp16_t *px = (const ggml_fp16_t *)x;
    const __m256 vv = _mm256_set1_ps(v);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 p = _mm256_mul_ps(load8(px + i), vv);
        _mm_storeu_si128((__m128i *)(py + i), to_half8(_mm256_add_ps(p, load8(py + i))));
    }
    for (; i < n; i++) {
        const float p = GGML_FP16_TO_FP32(px[i]) * v;
        py[i] = GGML_FP32_TO_FP16(p + GGML_FP16_TO_FP32(py[i]));
    }
}

AVX2 void ggml_vec_mad_q4_0_avx2(int n, void *y, const void *x, float v) {
    const int nb = n / QK;
    const uint8_t *in = (const uint8_t *)x;
    float *py = (float *)y;
    const __m256 vv = _mm256_set1_ps(v);
    for (int i = 0; i < nb; i++) {
        const uint8_t *blk = in + i * GGML_Q4_0_BLOCK;
        __m256 e[4];
        deq_q4_0(blk + 4, load_f32(blk), e);
        for (int q = 0; q < 4; q++) {
            float *p = py + i * QK + 8 * q;
            _mm256_storeu_ps(p, _mm256_add_ps(_mm256_loadu_ps(p), _mm256_mul_ps(e[q], vv)));
        }
    }
}

AVX2 void ggml_vec_mad_q4_1_avx2(int n, void *y, const void *x, float v) {
    const int nb = n / QK;
    const uint8_t *in = (const uint8_t *)x;
    float *py = (float *)y;
    const __m256 vv = _mm256_set1_ps(v);
    for (int i = 0; i < nb; i++) {
        __m256 e[4];
        deq_q4_1(in + 8 * nb + i * (QK / 2), load_f32(in + 4 * i), load_f32(in + 4 * nb + 4 * i),
                 e);
        for (int q = 0; q < 4; q++) {
            float *p = py + i * QK + 8 * q;
            _mm256_storeu_ps(p, _mm256_add_ps(_mm256_loadu_ps(p), _mm256_mul_ps(e[q], vv)));
        }
    }
}

AVX2 void ggml_mul_block_f32_avx2(const ggml_mul_mat_block *b) {
    dot_rows<float>(b, b->x, b->x_stride);
}

AVX2 void ggml_mul_block_f16_avx2(const ggml_mul_mat_block *b) {
    // the activations widened once (exactly) to f32
    float *act = (float *)ggml_mul_mat_scratch((size_t)b->nc * b->n * sizeof(float));
    for (int c = 0; c < b->nc; c++) {
        ggml_fp16_to_fp32_row_avx2((const ggml_fp16_t *)xrow(b, c), act + (size_t)c * b->n, b->n);
    }
    dot_rows<ggml_fp16_t>(b, (const char *)act, (size_t)b->n * sizeof(float));
}

AVX2 void ggml_mul_block_q4_0_avx2(const ggml_mul_mat_block *b) {
    if (b->nc >= Q4_COLS_FROM) {
        q4_cols_block<false>(b);
    } else {
        q4_rows_block<false>(b);
    }
}

AVX2 void ggml_mul_block_q4_1_avx2(const ggml_mul_mat_block *b) {
    if (b->nc >= Q4_COLS_FROM) {
        q4_cols_block<true>(b);
    } else {
        q4_rows_block<true>(b);
    }
}

const ggml_mul_mat_kernels *ggml_mul_mat_avx2_kernels(enum ggml_type type) {
    if ((int)type < 0 || type >= GGML_TYPE_COUNT || avx2_table[type].vec_dot == nullptr) {
        return nullptr;
    }
    return &avx2_table[type];
}

#else // not x86-64: the plain kernels only

const ggml_mul_mat_kernels *ggml_mul_mat_avx2_kernels(enum ggml_type) { return nullptr; }

#endif
