// AVX-512 4-bit weights: the one-column products.
//
// The row dot product is one sequential f32 sum per output, so the lanes hold
// independent outputs: 16 weight rows per register, and two such groups side
// by side so that the additions of one do not wait for those of the other.
// The activation row is expanded once into f2/f3 values (its dequantized
// elements, formed as the plain code forms them), each broadcast over the
// lanes. Per code byte j of a block, lane r computes exactly what the plain
// loop does for row r:
//   f0 = f32(u & 15 - 8) * da (Q4_1: f32(u & 15) * da + ma), f1 likewise
//   from u >> 4, s = s + (f0 * f2 + f1 * f3)
// where f32(q - 8) (Q4_1: f32(q)) comes from a 16-entry table by VPERMPS,
// which reads only the low four bits of each index lane.
#include "ggml/kernels/avx512/avx512.h"
#include "ggml/kernels/q4_col.h"

using namespace avx512;

namespace {

constexpr int QK = GGML_QK;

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

// Bytes 4k .. 4k + 3 of a block for G groups: lane r of w[g] holds the four
// code bytes of row 16 g + r, e the activation values f2, f3 of the eight
// elements. The nibble of element 2b (2b + 1) is w >> 8b (w >> 8b + 4): the
// shifts of w are independent of each other, and VPERMPS ignores the bits
// above the nibble.
template <int G, bool Q1>
AVX512_INLINE void q4_word(const __m512i *w, const __m512 *vd, const __m512 *vm, __m512 table,
                           const float *e, __m512 *acc) {
    for (int bt = 0; bt < 4; bt++) {
        const __m512 f2 = _mm512_set1_ps(e[2 * bt]);
        const __m512 f3 = _mm512_set1_ps(e[2 * bt + 1]);
        for (int g = 0; g < G; g++) {
            const __m512i lo = bt == 0 ? w[g] : _mm512_srli_epi32(w[g], 8 * bt);
            const __m512i hi = _mm512_srli_epi32(w[g], 8 * bt + 4);
            __m512 f0 = _mm512_mul_ps(_mm512_permutexvar_ps(lo, table), vd[g]);
            __m512 f1 = _mm512_mul_ps(_mm512_permutexvar_ps(hi, table), vd[g]);
            if (Q1) {
                f0 = _mm512_add_ps(f0, vm[g]);
                f1 = _mm512_add_ps(f1, vm[g]);
            }
            const __m512 p0 = _mm512_mul_ps(f0, f2);
            const __m512 p1 = _mm512_mul_ps(f1, f3);
            acc[g] = _mm512_add_ps(acc[g], _mm512_add_ps(p0, p1));
        }
    }
}

// Fetches pf_per_block lines per block into the caches, while lines remain.
struct q4_prefetch {
    const char *pf;
    size_t lines, per_block;

    AVX512_INLINE void blocks(int count) {
        for (size_t l = 0; l < per_block * count && lines > 0; l++, lines--) {
            _mm_prefetch(pf, _MM_HINT_T0);
            pf += 64;
        }
    }
};

// G groups of 16 Q4_0 weight rows (rows[16 g + r]) against the expanded
// activation row act, into acc[g] (lane r: the sum of row 16 g + r).
//
// Four blocks (80 bytes) of a row are five 16-byte chunks of 32-bit words:
// the scale and the four code words of each block in turn. Each chunk of 16
// rows is transposed as words (four registers, word q of the chunk of row r
// in lane r), and every word is used as it comes: a scale replaces vd, code
// words are summed with it. A last one to three blocks are read block by
// block (bytes 0-15 and 4-19).
template <int G>
AVX512_INLINE void q4_0_rows(int nb, const uint8_t *const *rows, const float *act,
                             q4_prefetch &pf, __m512 *acc) {
    const __m512 table = q4_table(false);
    __m512 vd[G];
    int i = 0;
    for (; i + 4 <= nb; i += 4) {
        pf.blocks(4);
#pragma GCC unroll 1
        for (int c = 0; c < 5; c++) {
            __m512i w[G][4];
            for (int g = 0; g < G; g++) {
                __m512i z[4];
                for (int t = 0; t < 4; t++) {
                    z[t] = lanes4(rows + 16 * g, t, GGML_Q4_0_BLOCK * i + 16 * c);
                }
                transpose4(z, w[g]);
            }
#pragma GCC unroll 4
            for (int q = 0; q < 4; q++) {
                // word 4c + q of the four blocks: block (4c + q) / 5, the
                // scale if (4c + q) % 5 is 0, else code word (4c + q) % 5 - 1
                const int word = 4 * c + q, blk = word / 5, kind = word % 5;
                __m512i wq[G];
                for (int g = 0; g < G; g++) {
                    wq[g] = w[g][q];
                }
                if (kind == 0) {
                    for (int g = 0; g < G; g++) {
                        vd[g] = _mm512_castsi512_ps(wq[g]);
                    }
                } else {
                    q4_word<G, false>(wq, vd, nullptr, table, act + QK * (i + blk) + 8 * (kind - 1),
                                      acc);
                }
            }
        }
    }
    for (; i < nb; i++) {
        pf.blocks(1);
        __m512i v[G][4];
        for (int g = 0; g < G; g++) {
            const uint8_t *p[16];
            for (int r = 0; r < 16; r++) {
                p[r] = rows[16 * g + r] + GGML_Q4_0_BLOCK * i;
            }
            q4_0_block16(p, vd[g], v[g]);
        }
        for (int k = 0; k < 4; k++) {
            __m512i wk[G];
            for (int g = 0; g < G; g++) {
                wk[g] = v[g][k];
            }
            q4_word<G, false>(wk, vd, nullptr, table, act + QK * i + 8 * k, acc);
        }
    }
}

// The same for Q4_1 rows: the 16 code bytes of a block are one chunk; the
// minimums and scales of 16 blocks are transposed at a time.
template <int G>
AVX512_INLINE void q4_1_rows(int nb, const uint8_t *const *rows, const float *act,
                             q4_prefetch &pf, __m512 *acc) {
    const __m512 table = q4_table(true);
    // the minimums and scales of 16 blocks, transposed (lane r = row r)
    alignas(64) float sm[G][16][16], sd[G][16][16];
    for (int i0 = 0; i0 < nb; i0 += 16) {
        const int nbi = nb - i0 < 16 ? nb - i0 : 16;
        const __mmask16 valid = first_lanes(nbi);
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
        for (int i = i0; i < i0 + nbi; i++) {
            pf.blocks(1);
            __m512 vd[G], vm[G];
            __m512i v[G][4];
            for (int g = 0; g < G; g++) {
                vm[g] = _mm512_load_ps(sm[g][i - i0]);
                vd[g] = _mm512_load_ps(sd[g][i - i0]);
                __m512i z[4];
                for (int t = 0; t < 4; t++) {
                    z[t] = lanes4(rows + 16 * g, t, 8 * nb + 16 * i);
                }
                transpose4(z, v[g]);
            }
            for (int k = 0; k < 4; k++) {
                __m512i wk[G];
                for (int g = 0; g < G; g++) {
                    wk[g] = v[g][k];
                }
                q4_word<G, true>(wk, vd, vm, table, act + QK * i + 8 * k, acc);
            }
        }
    }
}

// Groups of 16 rows that run side by side.
constexpr int GROUPS = 2;

// G groups of 16 rows into out.
template <int G, bool Q1>
AVX512_INLINE void q4_pass(const uint8_t *const *rows, int nb, const float *act, const char *pf,
                           size_t pf_lines, float *out) {
    q4_prefetch fetch = {pf, pf_lines, nb > 0 ? (pf_lines + nb - 1) / nb : 0};
    __m512 acc[G];
    for (int g = 0; g < G; g++) {
        acc[g] = _mm512_setzero_ps();
    }
    if (Q1) {
        q4_1_rows<G>(nb, rows, act, fetch, acc);
    } else {
        q4_0_rows<G>(nb, rows, act, fetch, acc);
    }
    for (int g = 0; g < G; g++) {
        _mm512_store_ps(out + 16 * g, acc[g]);
    }
}

// One pass of 16 * GROUPS rows, for the driver; one group when no more than
// 16 of them are valid (a task's short last pass).
template <bool Q1> struct q4_group {
    AVX512 void operator()(const uint8_t *const *rows, int nb, const float *act, const char *pf,
                           size_t pf_lines, float *out, int valid) const {
        if (valid <= 16) {
            q4_pass<1, Q1>(rows, nb, act, pf, pf_lines, out);
        } else {
            q4_pass<GROUPS, Q1>(rows, nb, act, pf, pf_lines, out);
        }
    }
};

} // namespace

void ggml_mul_col_q4_0_avx512(const ggml_mul_mat_block *b) {
    ggml_q4_col<16 * GROUPS>(b, GGML_Q4_0_BLOCK, ggml_dequantize_row_q4_0_avx512, q4_group<false>());
}

void ggml_mul_col_q4_1_avx512(const ggml_mul_mat_block *b) {
    ggml_q4_col<16 * GROUPS>(b, GGML_Q4_1_BLOCK, ggml_dequantize_row_q4_1_avx512, q4_group<true>());
}
