// AVX-512 4-bit weights: the one-column products.
//
// The row dot product is one sequential f32 sum per output, so the lanes hold
// independent outputs: 16 weight rows per register, and two such groups side
// by side so that the additions of one do not wait for those of the other.
// The activation row is expanded once into f2/f3 values (its dequantized
// elements, formed as the plain code forms them), each broadcast over the
// lanes. Per
// code byte j of a block, lane r computes exactly what the plain loop does for
// row r:
//   f0 = f32(u & 15 - 8) * da (Q4_1: f32(u & 15) * da + ma), f1 likewise
//   from u >> 4, s = s + (f0 * f2 + f1 * f3)
// where f32(q - 8) (Q4_1: f32(q)) comes from a 16-entry table by VPERMPS,
// which reads only the low four bits of each index lane.
#include "ggml/kernels/avx512/avx512.h"
#include "ggml/kernels/q4_col.h"

using namespace avx512;

namespace {

constexpr int QK = GGML_QK;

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

// Word 3 of that transpose alone.
AVX512_INLINE __m512i transpose4_word3(const __m512i z[4]) {
    const __m512i t1 = _mm512_unpackhi_epi32(z[0], z[1]);
    const __m512i t3 = _mm512_unpackhi_epi32(z[2], z[3]);
    return _mm512_unpackhi_epi64(t1, t3);
}

// One Q4_0 block of 16 rows (p[r]: the block of row r): lane r of d holds the
// scale of row r, lane r of v[k] the code bytes 4k .. 4k + 3 of row r. The
// 20 bytes of a block are read as bytes 0-15 (the scale and code words 0-2)
// and 4-19 (code words 0-3).
AVX512_INLINE void q4_0_block16(const uint8_t *const *p, __m512 &d, __m512i v[4]) {
    __m512i za[4], zb[4], w[4];
    for (int t = 0; t < 4; t++) {
        za[t] = lanes4(p, t, 0);
        zb[t] = lanes4(p, t, 4);
    }
    transpose4(za, w);
    d = _mm512_castsi512_ps(w[0]);
    v[0] = w[1];
    v[1] = w[2];
    v[2] = w[3];
    v[3] = transpose4_word3(zb);
}

// The code bytes of one Q4_1 block of 16 rows (p[r]: its 16 code bytes in
// row r), as for Q4_0.
AVX512_INLINE void q4_1_codes16(const uint8_t *const *p, __m512i v[4]) {
    __m512i z[4];
    for (int t = 0; t < 4; t++) {
        z[t] = lanes4(p, t, 0);
    }
    transpose4(z, v);
}

// A 16 x 16 transpose of f32: lane r of out[k] = lane k of in[r].
AVX512_INLINE void transpose16(const __m512 in[16], __m512 out[16]) {
    __m512 t[16], u[16];
    for (int k = 0; k < 8; k++) {
        t[2 * k] = _mm512_unpacklo_ps(in[2 * k], in[2 * k + 1]);
        t[2 * k + 1] = _mm512_unpackhi_ps(in[2 * k], in[2 * k + 1]);
    }
    for (int k = 0; k < 4; k++) {
        for (int h = 0; h < 2; h++) {
            const __m512d a = _mm512_castps_pd(t[4 * k + h]), b = _mm512_castps_pd(t[4 * k + 2 + h]);
            u[4 * k + h] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, b));
            u[4 * k + 2 + h] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, b));
        }
    }
    // u[4k + m] holds, in 128-bit lane g, element 4g + m' of rows 4k .. 4k + 3
    // (m' = 0, 2, 1, 3 for m = 0, 1, 2, 3); the lanes are then regrouped
    for (int m = 0; m < 4; m++) {
        const __m512 a0 = _mm512_shuffle_f32x4(u[m], u[4 + m], 0x88);
        const __m512 a1 = _mm512_shuffle_f32x4(u[m], u[4 + m], 0xDD);
        const __m512 b0 = _mm512_shuffle_f32x4(u[8 + m], u[12 + m], 0x88);
        const __m512 b1 = _mm512_shuffle_f32x4(u[8 + m], u[12 + m], 0xDD);
        const int e = m == 1 ? 2 : m == 2 ? 1 : m;
        out[e] = _mm512_shuffle_f32x4(a0, b0, 0x88);
        out[e + 8] = _mm512_shuffle_f32x4(a0, b0, 0xDD);
        out[e + 4] = _mm512_shuffle_f32x4(a1, b1, 0x88);
        out[e + 12] = _mm512_shuffle_f32x4(a1, b1, 0xDD);
    }
}

// G groups of 16 weight rows (rows[16 g + r]) against the expanded
// activation row act: out[16 g + r] is the dot product of row 16 g + r. The
// groups' sums run side by side, so that their additions overlap. pf,
// pf_lines: a range of lines to fetch into the caches meanwhile, spread over
// the blocks.
template <int G, bool Q1>
AVX512_INLINE void q4_rows(int nb, const uint8_t *const *rows, const float *act, const char *pf,
                           size_t pf_lines, float *out) {
    const __m512 table = q4_table(Q1);
    const size_t pf_per_block = nb > 0 ? (pf_lines + nb - 1) / nb : 0;
    __m512 acc[G];
    for (int g = 0; g < G; g++) {
        acc[g] = _mm512_setzero_ps();
    }
    // Q4_1: the minimums and scales of 16 blocks, transposed (lane r = row r)
    alignas(64) float sm[G][16][16], sd[G][16][16];
    for (int i0 = 0; i0 < nb; i0 += 16) {
        const int nbi = nb - i0 < 16 ? nb - i0 : 16;
        if (Q1) {
            const __mmask16 valid = (__mmask16)((1u << nbi) - 1);
            for (int g = 0; g < G; g++) {
                __m512 in[16], t[16];
                for (int r = 0; r < 16; r++) {
                    in[r] = _mm512_maskz_loadu_ps(valid, rows[16 * g + r] + 4 * i0);
                }
                transpose16(in, t);
                for (int k = 0; k < 16; k++) {
                    _mm512_store_ps(sm[g][k], t[k]);
                }
                for (int r = 0; r < 16; r++) {
                    in[r] = _mm512_maskz_loadu_ps(valid, rows[16 * g + r] + 4 * nb + 4 * i0);
                }
                transpose16(in, t);
                for (int k = 0; k < 16; k++) {
                    _mm512_store_ps(sd[g][k], t[k]);
                }
            }
        }
        for (int i = i0; i < i0 + nbi; i++) {
            for (size_t l = 0; l < pf_per_block && pf_lines > 0; l++, pf_lines--) {
                _mm_prefetch(pf, _MM_HINT_T0);
                pf += 64;
            }
            __m512 vd[G], vm[G];
            __m512i v[G][4];
            for (int g = 0; g < G; g++) {
                const uint8_t *p[16];
                if (Q1) {
                    vm[g] = _mm512_load_ps(sm[g][i - i0]);
                    vd[g] = _mm512_load_ps(sd[g][i - i0]);
                    for (int r = 0; r < 16; r++) {
                        p[r] = rows[16 * g + r] + 8 * nb + 16 * i;
                    }
                    q4_1_codes16(p, v[g]);
                } else {
                    for (int r = 0; r < 16; r++) {
                        p[r] = rows[16 * g + r] + GGML_Q4_0_BLOCK * i;
                    }
                    q4_0_block16(p, vd[g], v[g]);
                }
            }
            const float *e = act + QK * i;
            for (int k = 0; k < 4; k++) {
                // bytes 4k .. 4k + 3: the low nibble of the next byte is always
                // in the lowest four bits of w
                __m512i w[G];
                for (int g = 0; g < G; g++) {
                    w[g] = v[g][k];
                }
                for (int bt = 0; bt < 4; bt++) {
                    const int j = 4 * k + bt;
                    const __m512 f2 = _mm512_set1_ps(e[2 * j]);
                    const __m512 f3 = _mm512_set1_ps(e[2 * j + 1]);
                    for (int g = 0; g < G; g++) {
                        const __m512i hi = _mm512_srli_epi32(w[g], 4);
                        __m512 f0 = _mm512_mul_ps(_mm512_permutexvar_ps(w[g], table), vd[g]);
                        __m512 f1 = _mm512_mul_ps(_mm512_permutexvar_ps(hi, table), vd[g]);
                        if (Q1) {
                            f0 = _mm512_add_ps(f0, vm[g]);
                            f1 = _mm512_add_ps(f1, vm[g]);
                        }
                        const __m512 p0 = _mm512_mul_ps(f0, f2);
                        const __m512 p1 = _mm512_mul_ps(f1, f3);
                        acc[g] = _mm512_add_ps(acc[g], _mm512_add_ps(p0, p1));
                        w[g] = _mm512_srli_epi32(w[g], 8);
                    }
                }
            }
        }
    }
    for (int g = 0; g < G; g++) {
        _mm512_store_ps(out + 16 * g, acc[g]);
    }
}

// Groups of 16 rows that run side by side.
constexpr int GROUPS = 2;

// One pass of 16 * GROUPS rows, for the driver.
template <bool Q1> struct q4_group {
    AVX512 void operator()(const uint8_t *const *rows, int nb, const float *act, const char *pf,
                           size_t pf_lines, float *out) const {
        q4_rows<GROUPS, Q1>(nb, rows, act, pf, pf_lines, out);
    }
};

} // namespace

void ggml_mul_col_q4_0_avx512(const ggml_mul_mat_block *b) {
    ggml_q4_col<16 * GROUPS>(b, GGML_Q4_0_BLOCK, ggml_dequantize_row_q4_0_avx512, q4_group<false>());
}

void ggml_mul_col_q4_1_avx512(const ggml_mul_mat_block *b) {
    ggml_q4_col<16 * GROUPS>(b, GGML_Q4_1_BLOCK, ggml_dequantize_row_q4_1_avx512, q4_group<true>());
}
