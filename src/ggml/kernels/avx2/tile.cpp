// AVX2 products of several activation rows (prompt batches): the tile
// kernels (tile_lanes.h over eight floats per register) and row conversions
// that the shared blocking (tiles.h) runs.
//
// f32/f16: up to 12 outputs per tile, each holding one pass of its
// accumulator tree (pass p: sum[2p] in the low half, sum[2p + 1] in the high
// half). 4-bit: eight weight rows per vector.
#include "ggml/kernels/avx2/avx2.h"
#include "ggml/kernels/tiles.h"

#include <utility>

#define GGML_TILE_TARGET AVX2
#include "ggml/kernels/tile_lanes.h"

namespace avx2 {
namespace {

using ggml_tile_lanes::packed;

// ---------------------------------------------------------------- the lanes

struct lanes8 {
    using reg = __m256;
    static constexpr int L = 8;

    static AVX2_INLINE reg zero() { return _mm256_setzero_ps(); }
    static AVX2_INLINE reg load(const float *p) { return _mm256_load_ps(p); }
    static AVX2_INLINE reg loadu(const float *p) { return _mm256_loadu_ps(p); }
    static AVX2_INLINE void store(float *p, reg v) { _mm256_store_ps(p, v); }
    static AVX2_INLINE reg add(reg a, reg b) { return _mm256_add_ps(a, b); }
    static AVX2_INLINE reg mul(reg a, reg b) { return _mm256_mul_ps(a, b); }
    static AVX2_INLINE reg broadcast(const float *p) { return _mm256_broadcast_ss(p); }
    using mask = __m256i;
    static AVX2_INLINE mask first(int n) {
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    static AVX2_INLINE void store_masked(float *p, reg v, mask m) { _mm256_maskstore_ps(p, m, v); }

    // The weight lanes of chunk i: packed rows at w + 8 i; rows where they
    // are at w + 32 i (f16 ones widened).
    static AVX2_INLINE reg wload(const packed *p, size_t i) { return _mm256_loadu_ps((const float *)p + L * i); }
    static AVX2_INLINE reg wload(const float *p, size_t i) { return _mm256_loadu_ps(p + 32 * i); }
    static AVX2_INLINE reg wload(const ggml_fp16_t *p, size_t i) { return load8(p + 32 * i); }

    // Keeps a loaded value in a register: the compiler would otherwise fold
    // the load into every multiplication that uses it, loading it once per use.
    static AVX2_INLINE void keep(reg &v) { asm("" : "+x"(v)); }
    // 16 registers: the accumulators, the weight lanes and two more
    static constexpr bool keep_x(int R, int C) { return R * C + R + 2 <= 16; }

    // Passes 0 to 2 from the state, pass 3 in the registers.
    template <int R, int C> static AVX2_INLINE void finish(const ggml_dot_seg *a, const reg (&acc)[R][C]) {
        #pragma GCC unroll 8
        for (int r = 0; r < R; r++) {
            #pragma GCC unroll 8
            for (int c = 0; c < C; c++) {
                const float *s = a->st + r * a->rs + L * c;
                a->out[c * a->out_stride + r] =
                    reduce_tree(_mm256_load_ps(s - 3 * a->ps), _mm256_load_ps(s - 2 * a->ps),
                                _mm256_load_ps(s - a->ps), acc[r][c]);
            }
        }
    }
};

constexpr int L = lanes8::L;

// ---------------------------------------------------------------- f32 / f16

// A row in pass order: elements 8p .. 8p + 7 of every 32-element chunk for
// the passes p = 0 to 3, one pass after the other, then the last n mod 32
// elements.
template <typename W> AVX2 void pack_row(const void *xv, float *y, int n) {
    const W *x = (const W *)xv;
    const int np = n & ~31;
    const int q = np / 4;
    for (int i = 0; i < np; i += 32) {
        for (int p = 0; p < 4; p++) {
            _mm256_store_ps(y + p * q + i / 4, load8(x + i + 8 * p));
        }
    }
    for (int k = np; k < n; k++) {
        y[k] = scalar(x[k]);
    }
}

template <int... I> constexpr ggml_dot_tiler make_dot_tiler(std::integer_sequence<int, I...>) {
    return {L,
            6,
            // up to 12 output registers, the rows a divisor of the panel's 24
            {0, 8, 4, 3, 3, 2, 2, 1, 1},
            {&ggml_tile_lanes::dot_tile<lanes8, I / GGML_TILE_COLS + 1, I % GGML_TILE_COLS + 1, packed>...},
            {&ggml_tile_lanes::dot_tile<lanes8, I / GGML_TILE_COLS + 1, I % GGML_TILE_COLS + 1, float>...},
            {&ggml_tile_lanes::dot_tile<lanes8, I / GGML_TILE_COLS + 1, I % GGML_TILE_COLS + 1, ggml_fp16_t>...},
            pack_row<float>,
            pack_row<ggml_fp16_t>};
}

const ggml_dot_tiler dot_tiler =
    make_dot_tiler(std::make_integer_sequence<int, GGML_TILE_ROWS * GGML_TILE_COLS>{});

// ---------------------------------------------------------------- 4-bit weights

// The 8 weight rows rows[0..7] expanded into panel: element k of row l at
// panel[8 k + l]. Each block's code words are transposed across the rows
// (word w of row l into lane l of v[w]); the code of element 2j (2j + 1) is
// then the low (high) nibble of byte j.
template <bool Q1> AVX2 void expand_group8(int nb, const uint8_t *const *rows, float *panel) {
    const __m256i m4 = _mm256_set1_epi32(0x0F);
    const __m256i eight = _mm256_set1_epi32(8);
    for (int i = 0; i < nb; i++) {
        alignas(32) float d[L], m[L];
        const uint8_t *qs[L];
        for (int l = 0; l < L; l++) {
            if (Q1) {
                m[l] = load_f32(rows[l] + 4 * i);
                d[l] = load_f32(rows[l] + 4 * nb + 4 * i);
                qs[l] = rows[l] + 8 * nb + 16 * i;
            } else {
                d[l] = load_f32(rows[l] + GGML_Q4_0_BLOCK * i);
                qs[l] = rows[l] + GGML_Q4_0_BLOCK * i + 4;
            }
        }
        const __m256 vd = _mm256_load_ps(d);
        const __m256 vm = Q1 ? _mm256_load_ps(m) : _mm256_setzero_ps();
        // rows u (low half) and u + 4 (high half)
        __m256i a[4];
        for (int u = 0; u < 4; u++) {
            a[u] = _mm256_set_m128i(_mm_loadu_si128((const __m128i *)qs[u + 4]),
                                    _mm_loadu_si128((const __m128i *)qs[u]));
        }
        const __m256i t0 = _mm256_unpacklo_epi32(a[0], a[1]);
        const __m256i t1 = _mm256_unpackhi_epi32(a[0], a[1]);
        const __m256i t2 = _mm256_unpacklo_epi32(a[2], a[3]);
        const __m256i t3 = _mm256_unpackhi_epi32(a[2], a[3]);
        const __m256i v[4] = {_mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2),
                              _mm256_unpacklo_epi64(t1, t3), _mm256_unpackhi_epi64(t1, t3)};
        float *out = panel + (size_t)L * QK * i;
        for (int w = 0; w < 4; w++) {
            for (int bt = 0; bt < 4; bt++) {
                const int j = 4 * w + bt;
                __m256i lo = _mm256_and_si256(_mm256_srli_epi32(v[w], 8 * bt), m4);
                __m256i hi = _mm256_and_si256(_mm256_srli_epi32(v[w], 8 * bt + 4), m4);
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
                _mm256_store_ps(out + L * (2 * j), f0);
                _mm256_store_ps(out + L * (2 * j + 1), f1);
            }
        }
    }
}

template <int... I> constexpr ggml_q4_tiler make_q4_tiler(std::integer_sequence<int, I...>) {
    return {L,
            3, // two row groups of three columns: 6 output registers
            {&ggml_tile_lanes::q4_tile<lanes8, I / GGML_TILE_COLS + 1, I % GGML_TILE_COLS + 1>...},
            {expand_group8<false>, expand_group8<true>},
            {ggml_dequantize_row_q4_0_avx2, ggml_dequantize_row_q4_1_avx2},
            {}}; // no rows tiles: the panel serves every column count
}

const ggml_q4_tiler q4_tiler =
    make_q4_tiler(std::make_integer_sequence<int, GGML_Q4_TILE_GROUPS * GGML_TILE_COLS>{});

} // namespace
} // namespace avx2

namespace avx2 {
namespace {

// Blocks of up to FEW activation rows: each weight row against all of them
// at once, every output's four pass registers held together (a tile of one
// weight row, 16 registers at most), the rows read where they are.
constexpr int FEW = 4;

template <typename W> AVX2 void dot_few(const ggml_mul_mat_block *b, const float *const *x) {
    for (int r = 0; r < b->nr; r++) {
        const W *w = (const W *)ggml_block_wrow(b, r);
        // f16: the row after next, fetched on the way (f32 rows stream well
        // enough without)
        const W *pf = sizeof(W) == 2 && r + 2 < b->nr ? (const W *)ggml_block_wrow(b, r + 2) : nullptr;
        float *out[FEW];
        for (int c = 0; c < b->nc; c++) {
            out[c] = ggml_block_result(b, r, c);
        }
        if (b->nc == 4) {
            dot_tile<3>(b->n, w, x, out, pf);
            dot_tile<1>(b->n, w, x + 3, out + 3);
        } else if (b->nc == 3) {
            dot_tile<3>(b->n, w, x, out, pf);
        } else if (b->nc == 2) {
            dot_tile<2>(b->n, w, x, out, pf);
        } else {
            dot_tile<1>(b->n, w, x, out, pf);
        }
    }
}

} // namespace
} // namespace avx2

void ggml_mul_tile_f32_avx2(const ggml_mul_mat_block *b) {
    if (b->nc > avx2::FEW) {
        ggml_dot_tiles(&avx2::dot_tiler, b, false);
        return;
    }
    const float *x[avx2::FEW];
    for (int c = 0; c < b->nc; c++) {
        x[c] = (const float *)ggml_block_xrow(b, c);
    }
    avx2::dot_few<float>(b, x);
}

void ggml_mul_tile_f16_avx2(const ggml_mul_mat_block *b) {
    if (b->nc > avx2::FEW) {
        ggml_dot_tiles(&avx2::dot_tiler, b, true);
        return;
    }
    // the activations widened once (exactly)
    float *act = (float *)ggml_kernel_scratch((size_t)avx2::FEW * b->n * sizeof(float));
    const float *x[avx2::FEW];
    for (int c = 0; c < b->nc; c++) {
        ggml_fp16_to_fp32_row_avx2(ggml_block_xrow(b, c), act + (size_t)c * b->n, b->n);
        x[c] = act + (size_t)c * b->n;
    }
    avx2::dot_few<ggml_fp16_t>(b, x);
}

void ggml_mul_tile_q4_0_avx2(const ggml_mul_mat_block *b) { ggml_q4_tiles(&avx2::q4_tiler, b, false); }

void ggml_mul_tile_q4_1_avx2(const ggml_mul_mat_block *b) { ggml_q4_tiles(&avx2::q4_tiler, b, true); }
