// AVX-512 products of several activation rows (prompt batches): the tile
// kernels (tile_lanes.h over 16 floats per register, and the 4-bit rows tiles
// of this level alone) and row conversions that the shared blocking
// (tiles.h) runs.
//
// f32/f16: rows of up to about 1,200 elements run whole, one call per tile of
// up to 12 outputs holding both halves of their accumulator trees; longer
// rows go through the shared blocking, up to 24 outputs per tile, each
// holding one pass of its tree (sum[0..3] in pass 0, sum[4..7] in pass 1).
// The trees of four outputs are reduced together. 4-bit: sixteen weight rows per vector;
// VPERMPS turns a code straight into its f32 value q - 8 (or q), into a panel
// for many activation rows, in registers right before use for up to eight.
#include "ggml/kernels/avx512/avx512.h"
#include "ggml/kernels/tiles.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#define GGML_TILE_TARGET AVX512
#include "ggml/kernels/tile_lanes.h"

namespace avx512 {
namespace {

using ggml_tile_lanes::packed;

constexpr int QK = GGML_QK;

// ---------------------------------------------------------------- f32 / f16

// Sums of neighbouring 128-bit lanes of two registers: [a0 + a1 | a2 + a3 |
// b0 + b1 | b2 + b3].
AVX512_INLINE __m512 pairs(__m512 a, __m512 b) {
    return _mm512_add_ps(_mm512_shuffle_f32x4(a, b, 0x88), _mm512_shuffle_f32x4(a, b, 0xDD));
}

// The plain tree of four outputs at once. lo[k] holds sum[0..3] of output k
// and hi[k] its sum[4..7], one accumulator per 128-bit lane:
// ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)) lane by lane, then the
// four lanes as (l0 + l1) + (l2 + l3). Element k is output k's total.
AVX512_INLINE __m128 reduce4(const __m512 lo[4], const __m512 hi[4]) {
    // [k: s0 + s1 | k: s2 + s3 | k + 1: s0 + s1 | k + 1: s2 + s3]
    const __m512 l01 = pairs(lo[0], lo[1]), l23 = pairs(lo[2], lo[3]);
    const __m512 h01 = pairs(hi[0], hi[1]), h23 = pairs(hi[2], hi[3]);
    // (s0 + s1) + (s2 + s3) and (s4 + s5) + (s6 + s7): output k in lane k
    const __m512 l = _mm512_add_ps(pairs(l01, l23), pairs(h01, h23));
    // (l0 + l1) + (l2 + l3) in element 0 of every lane
    const __m512 t = _mm512_add_ps(l, _mm512_movehdup_ps(l));
    const __m512 u = _mm512_add_ps(t, _mm512_permute_ps(t, 0x02));
    return _mm512_castps512_ps128(
        _mm512_permutexvar_ps(_mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), u));
}

// ---------------------------------------------------------------- the lanes

struct lanes16 {
    using reg = __m512;
    static constexpr int L = 16;

    static AVX512_INLINE reg zero() { return _mm512_setzero_ps(); }
    static AVX512_INLINE reg load(const float *p) { return _mm512_load_ps(p); }
    static AVX512_INLINE reg loadu(const float *p) { return _mm512_loadu_ps(p); }
    static AVX512_INLINE void store(float *p, reg v) { _mm512_store_ps(p, v); }
    static AVX512_INLINE reg add(reg a, reg b) { return _mm512_add_ps(a, b); }
    static AVX512_INLINE reg mul(reg a, reg b) { return _mm512_mul_ps(a, b); }
    static AVX512_INLINE reg broadcast(const float *p) { return _mm512_set1_ps(*p); }
    using mask = __mmask16;
    static AVX512_INLINE mask first(int n) { return (__mmask16)((1u << n) - 1); }
    static AVX512_INLINE void store_masked(float *p, reg v, mask m) { _mm512_mask_storeu_ps(p, m, v); }

    // The weight lanes of chunk i: packed rows at w + 16 i; rows where they
    // are at w + 32 i (f16 ones widened).
    static AVX512_INLINE reg wload(const packed *p, size_t i) { return _mm512_loadu_ps((const float *)p + L * i); }
    static AVX512_INLINE reg wload(const float *p, size_t i) { return _mm512_loadu_ps(p + 32 * i); }
    static AVX512_INLINE reg wload(const ggml_fp16_t *p, size_t i) { return load16(p + 32 * i); }

    // Keeps a loaded value in a register: the compiler would otherwise fold
    // the load into every multiplication that uses it, loading it once per use.
    static AVX512_INLINE void keep(reg &v) { asm("" : "+v"(v)); }
    // 32 registers: room for the activation lanes in every tile
    static constexpr bool keep_x(int, int) { return true; }

    // The trees of four consecutive rows at a time, with pass 0 from the state.
    template <int R, int C> static AVX512_INLINE void finish(const ggml_dot_seg *a, const reg (&acc)[R][C]) {
        const float *st0 = a->st - a->ps;
        #pragma GCC unroll 8
        for (int c = 0; c < C; c++) {
            #pragma GCC unroll 8
            for (int r0 = 0; r0 < R; r0 += 4) {
                __m512 lo[4], hi[4];
                #pragma GCC unroll 8
                for (int k = 0; k < 4; k++) {
                    const int r = r0 + k < R ? r0 + k : R - 1;
                    lo[k] = _mm512_load_ps(st0 + r * a->rs + L * c);
                    hi[k] = acc[r][c];
                }
                const int nv = R - r0 < 4 ? R - r0 : 4;
                _mm_mask_storeu_ps(a->out + c * a->out_stride + r0, (__mmask8)((1u << nv) - 1),
                                   reduce4(lo, hi));
            }
        }
    }
};

constexpr int L = lanes16::L;

// A row in pass order: the first 16 elements of every 32-element chunk one
// after the other, then the second 16, then the last n mod 32 elements.

template <typename W> AVX512 void pack_row(const void *xv, float *y, int n) {
    const W *x = (const W *)xv;
    const int np = n & ~31;
    float *y1 = y + np / 2;
    for (int i = 0; i < np; i += 32) {
        _mm512_store_ps(y + i / 2, load16(x + i));
        _mm512_store_ps(y1 + i / 2, load16(x + i + 16));
    }
    for (int k = np; k < n; k++) {
        y[k] = avx2::scalar(x[k]);
    }
}

template <int... I>
constexpr ggml_dot_tiler make_dot_tiler(std::integer_sequence<int, I...>) {
    return {L,
            GGML_TILE_COLS,
            // up to 24 output registers, the rows a divisor of the panel's 24
            {0, 8, 8, 8, 6, 4, 4, 3, 3},
            {&ggml_tile_lanes::dot_tile<lanes16, I / GGML_TILE_COLS + 1, I % GGML_TILE_COLS + 1, packed>...},
            {&ggml_tile_lanes::dot_tile<lanes16, I / GGML_TILE_COLS + 1, I % GGML_TILE_COLS + 1, float>...},
            {&ggml_tile_lanes::dot_tile<lanes16, I / GGML_TILE_COLS + 1, I % GGML_TILE_COLS + 1, ggml_fp16_t>...},
            pack_row<float>,
            pack_row<ggml_fp16_t>};
}

const ggml_dot_tiler dot_tiler =
    make_dot_tiler(std::make_integer_sequence<int, GGML_TILE_ROWS * GGML_TILE_COLS>{});

// ---------------------------------------------------------------- f32 / f16, whole rows

// Rows short enough that a tile's activation rows stay in the first-level
// cache are run whole by one call: both halves of every output's tree (lo =
// sum[0..3], the first 16 elements of each chunk; hi = sum[4..7], the last
// 16) in registers, two per output, at most 12 outputs. No state goes
// through memory (whole_tiles below says which rows are copied first).

constexpr int WHOLE_ROWS = 6;  // weight rows of a tile, at most
constexpr int WHOLE_COLS = 6;  // activation rows of a tile, at most
constexpr int WHOLE_PANEL = 48; // weight rows run against every column tile in turn
constexpr int WHOLE_COL_PANEL = 36; // activation rows at a time (a multiple of WHOLE_COLS)
constexpr int WHOLE_RAW_TILES = 2;  // column tiles up to which weight rows are read where they are

// acc(lo, hi) of R weight rows w[r] against C f32 rows x[c] over nch chunks,
// then the tree totals of output (r, c) to out[c * os + r]. With more rows
// than columns the activation values are loaded once per chunk and the
// weights row by row; otherwise the other way round (either way 31
// registers at most).
template <int R, int C, typename W>
AVX512 void whole_tile(int nch, const W *const *w, const float *const *x, float *out, size_t os) {
    __m512 lo[R][C], hi[R][C];
    #pragma GCC unroll 8
    for (int r = 0; r < R; r++) {
        #pragma GCC unroll 8
        for (int c = 0; c < C; c++) {
            lo[r][c] = _mm512_setzero_ps();
            hi[r][c] = _mm512_setzero_ps();
        }
    }
    const W *wp[R];
    const float *xp[C];
    #pragma GCC unroll 8
    for (int r = 0; r < R; r++) {
        wp[r] = w[r];
    }
    #pragma GCC unroll 8
    for (int c = 0; c < C; c++) {
        xp[c] = x[c];
    }
    for (int i = 0; i < nch; i++) {
        const size_t o = (size_t)32 * i;
        if (R <= C) {
            __m512 w0[R], w1[R];
            #pragma GCC unroll 8
            for (int r = 0; r < R; r++) {
                w0[r] = load16(wp[r] + o);
                w1[r] = load16(wp[r] + o + 16);
            }
            #pragma GCC unroll 8
            for (int c = 0; c < C; c++) {
                __m512 x0 = _mm512_loadu_ps(xp[c] + o), x1 = _mm512_loadu_ps(xp[c] + o + 16);
                lanes16::keep(x0);
                lanes16::keep(x1);
                #pragma GCC unroll 8
                for (int r = 0; r < R; r++) {
                    lo[r][c] = _mm512_add_ps(lo[r][c], _mm512_mul_ps(w0[r], x0));
                    hi[r][c] = _mm512_add_ps(hi[r][c], _mm512_mul_ps(w1[r], x1));
                }
            }
        } else {
            __m512 x0[C], x1[C];
            #pragma GCC unroll 8
            for (int c = 0; c < C; c++) {
                x0[c] = _mm512_loadu_ps(xp[c] + o);
                x1[c] = _mm512_loadu_ps(xp[c] + o + 16);
            }
            #pragma GCC unroll 8
            for (int r = 0; r < R; r++) {
                __m512 w0 = load16(wp[r] + o), w1 = load16(wp[r] + o + 16);
                lanes16::keep(w0);
                lanes16::keep(w1);
                #pragma GCC unroll 8
                for (int c = 0; c < C; c++) {
                    lo[r][c] = _mm512_add_ps(lo[r][c], _mm512_mul_ps(w0, x0[c]));
                    hi[r][c] = _mm512_add_ps(hi[r][c], _mm512_mul_ps(w1, x1[c]));
                }
            }
        }
    }
    // the trees four outputs at a time, in (c, r) order
    constexpr int N = R * C;
    #pragma GCC unroll 8
    for (int k0 = 0; k0 < N; k0 += 4) {
        __m512 l4[4], h4[4];
        #pragma GCC unroll 4
        for (int k = 0; k < 4; k++) {
            const int q = k0 + k < N ? k0 + k : N - 1;
            l4[k] = lo[q % R][q / R];
            h4[k] = hi[q % R][q / R];
        }
        alignas(16) float t[4];
        _mm_store_ps(t, reduce4(l4, h4));
        #pragma GCC unroll 4
        for (int k = 0; k < 4; k++) {
            const int q = k0 + k;
            if (q < N) {
                out[(size_t)(q / R) * os + q % R] = t[k];
            }
        }
    }
}

template <typename W, int... I>
constexpr auto make_whole(std::integer_sequence<int, I...>) {
    using fn = void (*)(int, const W *const *, const float *const *, float *, size_t);
    return std::array<fn, sizeof...(I)>{&whole_tile<I / WHOLE_COLS + 1, I % WHOLE_COLS + 1, W>...};
}

// The tiles of R weight rows x C activation rows, [(R - 1) * WHOLE_COLS + C - 1].
template <typename W> const auto &whole_kernels() {
    static constexpr auto fns =
        make_whole<W>(std::make_integer_sequence<int, WHOLE_ROWS * WHOLE_COLS>{});
    return fns;
}

// Weight rows of a tile of c activation rows: at most 12 outputs, within
// the 31 registers (see whole_tile).
constexpr int whole_rows_for[WHOLE_COLS + 1] = {0, 6, 6, 3, 2, 2, 2};

// Whether rows of n elements are short enough for the whole-row tiles: a
// tile's activation rows, f32, within the first-level cache beside its
// weight rows. (Longer rows run in segments, ggml_dot_tiles.)
bool whole_fits(int n) { return (size_t)n * sizeof(float) * WHOLE_COLS <= 28 * 1024; }

// Every output of a block of f32 or f16 (W) weights by whole-row tiles: per
// panel of activation rows, per panel of weight rows, every column tile
// against every row tile of the panel. The activation rows are copied (f16
// ones widened) into aligned rows once per panel unless they are aligned f32
// rows already; the weight rows likewise once per panel when more than
// WHOLE_RAW_TILES column tiles meet them, else the tiles read them where they
// are (f16 ones widened as they are loaded).
template <typename W> void whole_tiles(const ggml_mul_mat_block *b) {
    const bool half = std::is_same<W, ggml_fp16_t>::value;
    const int n = b->n, np = n & ~31, nch = np / 32;
    const size_t row = ((size_t)n + 15) / 16 * 16 + 16; // floats: whole lines, and one more
    float *xbuf = (float *)ggml_kernel_scratch((WHOLE_COL_PANEL + WHOLE_PANEL) * row * sizeof(float));
    float *wbuf = xbuf + WHOLE_COL_PANEL * row;
    auto aligned = [](const char *p, size_t stride) { return ((uintptr_t)p | stride) % 64 == 0; };
    const bool copy_x = half || !aligned(b->x, b->x_stride);
    const bool copy_w_rows = half || !aligned(b->w, b->w_stride);
    auto copy = [&](const char *src, float *dst) {
        if (half) {
            ggml_fp16_to_fp32_row_avx512(src, dst, n);
        } else {
            memcpy(dst, src, (size_t)n * sizeof(float));
        }
    };
    const size_t os = b->d_stride / sizeof(float);
    for (int p0 = 0; p0 < b->nc; p0 += WHOLE_COL_PANEL) {
        const int pc = b->nc - p0 < WHOLE_COL_PANEL ? b->nc - p0 : WHOLE_COL_PANEL;
        const float *xr[WHOLE_COL_PANEL];
        for (int c = 0; c < pc; c++) {
            if (copy_x) {
                copy(ggml_block_xrow(b, p0 + c), xbuf + row * c);
                xr[c] = xbuf + row * c;
            } else {
                xr[c] = (const float *)ggml_block_xrow(b, p0 + c);
            }
        }
        const bool widen = copy_w_rows && (pc + WHOLE_COLS - 1) / WHOLE_COLS > WHOLE_RAW_TILES;
        for (int r0 = 0; r0 < b->nr; r0 += WHOLE_PANEL) {
            const int pr = b->nr - r0 < WHOLE_PANEL ? b->nr - r0 : WHOLE_PANEL;
            for (int r = 0; r < pr && widen; r++) {
                copy(ggml_block_wrow(b, r0 + r), wbuf + row * r);
            }
            for (int c0 = 0; c0 < pc; c0 += WHOLE_COLS) {
                const int tc = pc - c0 < WHOLE_COLS ? pc - c0 : WHOLE_COLS;
                const int R = whole_rows_for[tc];
                const float *const *xp = xr + c0;
                for (int rr = 0; rr < pr; rr += R) {
                    const int tr = pr - rr < R ? pr - rr : R;
                    const void *wp[WHOLE_ROWS];
                    for (int r = 0; r < tr; r++) {
                        wp[r] = widen ? (const void *)(wbuf + row * (rr + r))
                                      : (const void *)ggml_block_wrow(b, r0 + rr + r);
                    }
                    float *out = ggml_block_result(b, r0 + rr, p0 + c0);
                    const int k = (tr - 1) * WHOLE_COLS + tc - 1;
                    if (half && !widen) {
                        whole_kernels<ggml_fp16_t>()[k](nch, (const ggml_fp16_t *const *)wp, xp, out, os);
                    } else {
                        whole_kernels<float>()[k](nch, (const float *const *)wp, xp, out, os);
                    }
                    // the last n mod 32 products, in double on top of the tree
                    for (int r = 0; r < tr && np < n; r++) {
                        for (int c = 0; c < tc; c++) {
                            float *d = out + (size_t)c * os + r;
                            double total = (double)*d;
                            for (int e = np; e < n; e++) {
                                const float wk = widen ? ((const float *)wp[r])[e]
                                                       : avx2::scalar(((const W *)wp[r])[e]);
                                const float prod = wk * xp[c][e];
                                total += (double)prod;
                            }
                            *d = (float)total;
                        }
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------- 4-bit weights

// Block i of the 16 weight rows rows[0..15] (nb blocks each): the scales of
// the lanes' rows in vd (Q4_1: the minima in vm), and the block's code words
// transposed across the rows (word w of row l in lane l of v[w]).
template <bool Q1>
AVX512_INLINE void load_block(int nb, const uint8_t *const *rows, int i, __m512 &vd, __m512 &vm,
                              __m512i v[4]) {
    alignas(64) float d[L], m[L];
    // the block's codes lie at the same offset in every row
    const int o = Q1 ? 8 * nb + 16 * i : GGML_Q4_0_BLOCK * i + 4;
    for (int l = 0; l < L; l++) {
        if (Q1) {
            m[l] = ggml_load_f32(rows[l] + 4 * i);
            d[l] = ggml_load_f32(rows[l] + 4 * nb + 4 * i);
        } else {
            d[l] = ggml_load_f32(rows[l] + GGML_Q4_0_BLOCK * i);
        }
    }
    vd = _mm512_load_ps(d);
    vm = Q1 ? _mm512_load_ps(m) : _mm512_setzero_ps();
    // a[u]: the codes of rows u, 4 + u, 8 + u, 12 + u in its 128-bit lanes,
    // transposed within the lanes: element 4q + u of v[w] is word w of row
    // 4q + u
    __m512i a[4];
    for (int u = 0; u < 4; u++) {
        a[u] = lanes4(rows, u, o);
    }
    transpose4(a, v);
}

// Block i of the 16 weight rows rows[0..15] fetched into the caches: its
// codes, and (Q4_1, every fourth block) the line of its scales and minima.
template <bool Q1> AVX512_INLINE void prefetch_block(int nb, const uint8_t *const *rows, int i) {
    for (int l = 0; l < L; l++) {
        if (Q1) {
            _mm_prefetch((const char *)rows[l] + 8 * nb + 16 * i, _MM_HINT_T0);
            if (i % 4 == 0) {
                _mm_prefetch((const char *)rows[l] + 4 * i, _MM_HINT_T0);
                _mm_prefetch((const char *)rows[l] + 4 * nb + 4 * i, _MM_HINT_T0);
            }
        } else {
            _mm_prefetch((const char *)rows[l] + GGML_Q4_0_BLOCK * i, _MM_HINT_T0);
        }
    }
}

// The values of the two codes of byte bt of the words v in every lane: the
// low nibble (the earlier element) into f0, the high one into f1. VPERMPS
// reads a nibble as its index into the table of the 16 code values.
template <bool Q1>
AVX512_INLINE void code_values(__m512i v, int bt, __m512 codes, __m512 vd, __m512 vm, __m512 &f0,
                               __m512 &f1) {
    f0 = _mm512_mul_ps(_mm512_permutexvar_ps(_mm512_srli_epi32(v, 8 * bt), codes), vd);
    f1 = _mm512_mul_ps(_mm512_permutexvar_ps(_mm512_srli_epi32(v, 8 * bt + 4), codes), vd);
    if (Q1) {
        f0 = _mm512_add_ps(f0, vm);
        f1 = _mm512_add_ps(f1, vm);
    }
}

// The 16 weight rows rows[0..15] expanded into panel: element k of row l at
// panel[16 k + l].
template <bool Q1> AVX512 void expand_group(int nb, const uint8_t *const *rows, float *panel) {
    const __m512 codes = q4_table(Q1);
    for (int i = 0; i < nb; i++) {
        __m512 vd, vm;
        __m512i v[4];
        load_block<Q1>(nb, rows, i, vd, vm, v);
        float *out = panel + (size_t)L * QK * i;
        for (int j = 0; j < QK / 2; j++) {
            __m512 f0, f1;
            code_values<Q1>(v[j / 4], j % 4, codes, vd, vm, f0, f1);
            _mm512_store_ps(out + L * (2 * j), f0);
            _mm512_store_ps(out + L * (2 * j + 1), f1);
        }
    }
}

constexpr int Q4_AHEAD = 8; // blocks between a row's fetch and its use

// One group of 16 weight rows rows[0..15] read where they are against C
// activation rows: every block's codes expanded in registers right where
// they are used, then per byte pair in order acc = acc + (f0 * f2 + f1 * f3),
// f0, f1 the weight values of the lanes' rows and f2, f3 the activation
// values, broadcast. The result of row l for activation row c goes to
// out[c][l], for l < nv. (One group per call: two would not fit the
// registers.)
template <int C, bool Q1>
AVX512 void q4_rows_tile(int nb, const uint8_t *const *rows, const float *const *a,
                         float *const *out, int nv, bool own, const char *pf,
                         size_t pf_lines) {
    const __m512 codes = q4_table(Q1);
    __m512 acc[C];
    #pragma GCC unroll 8
    for (int c = 0; c < C; c++) {
        acc[c] = _mm512_setzero_ps();
    }
    // the codes and scales of the next block are gathered while the current
    // one is worked on (the last block gathers itself again)
    __m512 nd = _mm512_setzero_ps(), nm = nd;
    __m512i nw[4] = {};
    if (nb > 0) {
        load_block<Q1>(nb, rows, 0, nd, nm, nw);
    }
    for (int i = 0; i < nb; i++) {
        const float *ap[C];
        #pragma GCC unroll 8
        for (int c = 0; c < C; c++) {
            ap[c] = a[c] + QK * i;
        }
        const __m512 vd = nd, vm = nm;
        const __m512i v[4] = {nw[0], nw[1], nw[2], nw[3]};
        load_block<Q1>(nb, rows, i + 1 < nb ? i + 1 : i, nd, nm, nw);
        if (own) {
            // the rows' bytes a few blocks ahead, from memory on the way
            prefetch_block<Q1>(nb, rows, i + Q4_AHEAD < nb ? i + Q4_AHEAD : nb - 1);
        }
        // the next group's rows, spread evenly over this group's blocks
        const size_t l0 = pf_lines * i / nb, l1 = pf_lines * (i + 1) / nb;
        for (size_t l = l0; l < l1; l++) {
            _mm_prefetch(pf + 64 * l, _MM_HINT_T0);
        }
        // a word at a time, so that the values of only a few bytes are live
        // at once
        #pragma GCC unroll 1
        for (int w = 0; w < 4; w++) {
            #pragma GCC unroll 4
            for (int bt = 0; bt < 4; bt++) {
                const int j = 4 * w + bt;
                __m512 f0, f1;
                code_values<Q1>(v[w], bt, codes, vd, vm, f0, f1);
                #pragma GCC unroll 8
                for (int c = 0; c < C; c++) {
                    const __m512 p0 = _mm512_mul_ps(f0, _mm512_set1_ps(ap[c][2 * j]));
                    const __m512 p1 = _mm512_mul_ps(f1, _mm512_set1_ps(ap[c][2 * j + 1]));
                    acc[c] = _mm512_add_ps(acc[c], _mm512_add_ps(p0, p1));
                }
            }
        }
    }
    const __mmask16 keep = (__mmask16)((1u << nv) - 1);
    #pragma GCC unroll 8
    for (int c = 0; c < C; c++) {
        _mm512_mask_storeu_ps(out[c], keep, acc[c]);
    }
}

template <int... I, int... C>
constexpr ggml_q4_tiler make_q4_tiler(std::integer_sequence<int, I...>, std::integer_sequence<int, C...>) {
    return {L,
            GGML_TILE_COLS,
            {&ggml_tile_lanes::q4_tile<lanes16, I / GGML_TILE_COLS + 1, I % GGML_TILE_COLS + 1>...},
            {expand_group<false>, expand_group<true>},
            {ggml_dequantize_row_q4_0_avx2, ggml_dequantize_row_q4_1_avx2},
            {{&q4_rows_tile<C + 1, false>...}, {&q4_rows_tile<C + 1, true>...}}};
}

const ggml_q4_tiler q4_tiler =
    make_q4_tiler(std::make_integer_sequence<int, GGML_Q4_TILE_GROUPS * GGML_TILE_COLS>{},
                  std::make_integer_sequence<int, GGML_TILE_COLS>{});

} // namespace
} // namespace avx512

void ggml_mul_tile_f32_avx512(const ggml_mul_mat_block *b) {
    if (avx512::whole_fits(b->n)) {
        avx512::whole_tiles<float>(b);
    } else {
        ggml_dot_tiles(&avx512::dot_tiler, b, false);
    }
}

void ggml_mul_tile_f16_avx512(const ggml_mul_mat_block *b) {
    if (avx512::whole_fits(b->n)) {
        avx512::whole_tiles<ggml_fp16_t>(b);
    } else {
        ggml_dot_tiles(&avx512::dot_tiler, b, true);
    }
}

void ggml_mul_tile_q4_0_avx512(const ggml_mul_mat_block *b) { ggml_q4_tiles(&avx512::q4_tiler, b, false); }

void ggml_mul_tile_q4_1_avx512(const ggml_mul_mat_block *b) { ggml_q4_tiles(&avx512::q4_tiler, b, true); }
