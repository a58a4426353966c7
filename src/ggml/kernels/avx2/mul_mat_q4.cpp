// AVX2 4-bit weights: the scaled accumulations and the one-column products.
// The row dot product itself stays the plain one (a single sequential sum);
// the one-column products run eight weight rows in the lanes, two such groups
// side by side.
#include "ggml/kernels/avx2/avx2.h"
#include "ggml/kernels/q4_col.h"

using namespace avx2;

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

namespace {

// Four rows r, r + 4 of 16 bytes each (at p[row] + o), one per 128-bit lane,
// for r = 0 .. 3, transposed as 32-bit words: lane r of w[k] holds word k of
// row r.
AVX2_INLINE void transpose_rows8(const uint8_t *const *p, int o, __m256i w[4]) {
    __m256i z[4];
    for (int r = 0; r < 4; r++) {
        z[r] = _mm256_set_m128i(_mm_loadu_si128((const __m128i *)(p[r + 4] + o)),
                                _mm_loadu_si128((const __m128i *)(p[r] + o)));
    }
    const __m256i t0 = _mm256_unpacklo_epi32(z[0], z[1]);
    const __m256i t1 = _mm256_unpackhi_epi32(z[0], z[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(z[2], z[3]);
    const __m256i t3 = _mm256_unpackhi_epi32(z[2], z[3]);
    w[0] = _mm256_unpacklo_epi64(t0, t2);
    w[1] = _mm256_unpackhi_epi64(t0, t2);
    w[2] = _mm256_unpacklo_epi64(t1, t3);
    w[3] = _mm256_unpackhi_epi64(t1, t3);
}

// An 8 x 8 transpose of f32: lane r of out[k] = lane k of in[r].
AVX2_INLINE void transpose8(const __m256 in[8], __m256 out[8]) {
    __m256 t[8], u[8];
    for (int k = 0; k < 4; k++) {
        t[2 * k] = _mm256_unpacklo_ps(in[2 * k], in[2 * k + 1]);
        t[2 * k + 1] = _mm256_unpackhi_ps(in[2 * k], in[2 * k + 1]);
    }
    // u[4k + m] holds elements m' and m' + 4 of rows 4k .. 4k + 3 in its two
    // halves (m' = 0, 2, 1, 3 for m = 0, 1, 2, 3)
    for (int k = 0; k < 2; k++) {
        for (int h = 0; h < 2; h++) {
            const __m256d a = _mm256_castps_pd(t[4 * k + h]), b = _mm256_castps_pd(t[4 * k + 2 + h]);
            u[4 * k + h] = _mm256_castpd_ps(_mm256_unpacklo_pd(a, b));
            u[4 * k + 2 + h] = _mm256_castpd_ps(_mm256_unpackhi_pd(a, b));
        }
    }
    for (int m = 0; m < 4; m++) {
        const int e = m == 1 ? 2 : m == 2 ? 1 : m;
        out[e] = _mm256_permute2f128_ps(u[m], u[4 + m], 0x20);
        out[e + 4] = _mm256_permute2f128_ps(u[m], u[4 + m], 0x31);
    }
}

// G groups of 8 weight rows (rows[8 g + r]) against the expanded activation
// row act: out[8 g + r] is the dot product of row 8 g + r, each lane doing the
// plain sequence
//   f0 = f32(u & 15 - 8) * da (Q4_1: f32(u & 15) * da + ma), f1 likewise from
//   u >> 4, s = s + (f0 * f2 + f1 * f3)
// with f2, f3 broadcast from act. The groups' sums run side by side, so that
// their additions overlap. A code nibble becomes an integer by one shift and
// a mask (Q4_0: then minus 8), then VCVTDQ2PS; a mask is cheaper than a
// second shift where fewer ports shift than do logic.
template <int G, bool Q1>
AVX2_INLINE void q4_rows(int nb, const uint8_t *const *rows, const float *act, const char *pf,
                         size_t pf_lines, float *out) {
    const size_t pf_per_block = nb > 0 ? (pf_lines + nb - 1) / nb : 0;
    const __m256i m4 = _mm256_set1_epi32(0x0F);
    const __m256i eight = _mm256_set1_epi32(8);
    __m256 acc[G];
    for (int g = 0; g < G; g++) {
        acc[g] = _mm256_setzero_ps();
    }
    // Q4_1: the minimums and scales of 8 blocks, transposed (lane r = row r)
    alignas(32) float sm[G][8][8], sd[G][8][8];
    for (int i0 = 0; i0 < nb; i0 += 8) {
        const int nbi = nb - i0 < 8 ? nb - i0 : 8;
        if (Q1) {
            const __m256i valid = _mm256_cmpgt_epi32(_mm256_set1_epi32(nbi),
                                                     _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
            for (int g = 0; g < G; g++) {
                __m256 in[8], t[8];
                for (int r = 0; r < 8; r++) {
                    in[r] = _mm256_maskload_ps((const float *)(rows[8 * g + r] + 4 * i0), valid);
                }
                transpose8(in, t);
                for (int k = 0; k < 8; k++) {
                    _mm256_store_ps(sm[g][k], t[k]);
                }
                for (int r = 0; r < 8; r++) {
                    in[r] = _mm256_maskload_ps((const float *)(rows[8 * g + r] + 4 * nb + 4 * i0),
                                               valid);
                }
                transpose8(in, t);
                for (int k = 0; k < 8; k++) {
                    _mm256_store_ps(sd[g][k], t[k]);
                }
            }
        }
        for (int i = i0; i < i0 + nbi; i++) {
            for (size_t l = 0; l < pf_per_block && pf_lines > 0; l++, pf_lines--) {
                _mm_prefetch(pf, _MM_HINT_T0);
                pf += 64;
            }
            __m256 vd[G], vm[G];
            __m256i v[G][4];
            for (int g = 0; g < G; g++) {
                const uint8_t *p[8];
                if (Q1) {
                    vm[g] = _mm256_load_ps(sm[g][i - i0]);
                    vd[g] = _mm256_load_ps(sd[g][i - i0]);
                    for (int r = 0; r < 8; r++) {
                        p[r] = rows[8 * g + r] + 8 * nb + 16 * i;
                    }
                    transpose_rows8(p, 0, v[g]);
                } else {
                    // bytes 0-15 of the block (scale, code words 0-2) and 4-19
                    // (code words 0-3)
                    for (int r = 0; r < 8; r++) {
                        p[r] = rows[8 * g + r] + GGML_Q4_0_BLOCK * i;
                    }
                    __m256i a[4];
                    transpose_rows8(p, 0, a);
                    transpose_rows8(p, 4, v[g]);
                    vd[g] = _mm256_castsi256_ps(a[0]);
                }
            }
            const float *e = act + QK * i;
#pragma GCC unroll 1
            for (int k = 0; k < 4; k++) {
#pragma GCC unroll 4
                for (int bt = 0; bt < 4; bt++) {
                    const int j = 4 * k + bt;
                    const __m256 f2 = _mm256_broadcast_ss(e + 2 * j);
                    const __m256 f3 = _mm256_broadcast_ss(e + 2 * j + 1);
                    for (int g = 0; g < G; g++) {
                        // the nibbles at bits 8 bt and 8 bt + 4
                        __m256i lo = _mm256_and_si256(
                            bt == 0 ? v[g][k] : _mm256_srli_epi32(v[g][k], 8 * bt), m4);
                        __m256i hi = bt == 3 ? _mm256_srli_epi32(v[g][k], 28)
                                             : _mm256_and_si256(_mm256_srli_epi32(v[g][k], 8 * bt + 4), m4);
                        if (!Q1) {
                            lo = _mm256_sub_epi32(lo, eight);
                            hi = _mm256_sub_epi32(hi, eight);
                        }
                        __m256 f0 = _mm256_mul_ps(_mm256_cvtepi32_ps(lo), vd[g]);
                        __m256 f1 = _mm256_mul_ps(_mm256_cvtepi32_ps(hi), vd[g]);
                        if (Q1) {
                            f0 = _mm256_add_ps(f0, vm[g]);
                            f1 = _mm256_add_ps(f1, vm[g]);
                        }
                        const __m256 p0 = _mm256_mul_ps(f0, f2);
                        const __m256 p1 = _mm256_mul_ps(f1, f3);
                        acc[g] = _mm256_add_ps(acc[g], _mm256_add_ps(p0, p1));
                    }
                }
            }
        }
    }
    for (int g = 0; g < G; g++) {
        _mm256_store_ps(out + 8 * g, acc[g]);
    }
}

// Groups of 8 rows that run side by side.
constexpr int GROUPS = 2;

// One pass of 8 * GROUPS rows, for the driver; one group when no more than
// 8 of them are valid (a task's short last pass).
template <bool Q1> struct q4_group {
    AVX2 void operator()(const uint8_t *const *rows, int nb, const float *act, const char *pf,
                         size_t pf_lines, float *out, int valid) const {
        if (valid <= 8) {
            q4_rows<1, Q1>(nb, rows, act, pf, pf_lines, out);
        } else {
            q4_rows<GROUPS, Q1>(nb, rows, act, pf, pf_lines, out);
        }
    }
};

} // namespace

void ggml_mul_col_q4_0_avx2(const ggml_mul_mat_block *b) {
    ggml_q4_col<8 * GROUPS>(b, GGML_Q4_0_BLOCK, ggml_dequantize_row_q4_0_avx2, q4_group<false>());
}

void ggml_mul_col_q4_1_avx2(const ggml_mul_mat_block *b) {
    ggml_q4_col<8 * GROUPS>(b, GGML_Q4_1_BLOCK, ggml_dequantize_row_q4_1_avx2, q4_group<true>());
}
