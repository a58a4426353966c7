// AVX2 products of several activation rows (prompt batches): the weight
// rows are run against tiles of activation rows, each output keeping the
// sequence of operations of its own row dot product.
#include "ggml/kernels/avx2/avx2.h"

namespace avx2 {
namespace {

// ---------------------------------------------------------------- 4-bit rows across lanes

// The rows of the next group, which the kernel fetches into the caches
// while it works on the current one (row by row, a few lines per block, so
// that the whole group has been asked for by the last block).
struct q4_prefetch {
    const uint8_t *rows[8]; // nullptr past the last row
    size_t row_bytes;
    int row = 0;
    size_t offset = 0;

    AVX2_INLINE void step() {
        for (int t = 0; t < 3 && row < 8; t++) {
            if (rows[row] == nullptr) {
                row = 8;
                break;
            }
            _mm_prefetch((const char *)rows[row] + offset, _MM_HINT_T0);
            offset += 64;
            if (offset >= row_bytes) {
                offset = 0;
                row++;
            }
        }
    }
};

// 8 weight rows (lane r = row r) against NC dequantized activation rows,
// each element held broadcast over 8 lanes (act[c][8k .. 8k + 7] = element k):
// acc[c] = acc[c] + (f0 * a[2j] + f1 * a[2j + 1]) for every byte j in order,
// f0, f1 the weight values of the byte. Q1 selects the Q4_1 layout.
//
// The code bytes of a block are transposed as 32-bit words (word k of row r
// into lane r of V[k]); byte j = 4k + b is then a shift and a mask away.
template <int NC, bool Q1>
AVX2_INLINE void q4_rows8(int nb, const uint8_t *const rows[8], const float *const *act,
                          __m256 out[NC], q4_prefetch &pf) {
    const __m256i m4 = _mm256_set1_epi32(0x0F);
    const __m256i eight = _mm256_set1_epi32(8);
    __m256 acc[NC];
    for (int c = 0; c < NC; c++) {
        acc[c] = _mm256_setzero_ps();
    }
    for (int i = 0; i < nb; i++) {
        pf.step();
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

// Weight rows 8 at a time (lanes) against activation rows 1 or 2 at a time,
// every activation element broadcast over the lanes.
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
            rows[r] = (const uint8_t *)ggml_block_wrow(b, r0 + r < b->nr ? r0 + r : b->nr - 1);
        }
        q4_prefetch pf;
        pf.row_bytes = (size_t)nb * (Q1 ? 24 : GGML_Q4_0_BLOCK);
        for (int r = 0; r < 8; r++) {
            pf.rows[r] = r0 + 8 + r < b->nr ? (const uint8_t *)ggml_block_wrow(b, r0 + 8 + r) : nullptr;
        }
        __m256 out[NC];
        q4_rows8<NC, Q1>(nb, rows, a, out, pf);
        const int nv = b->nr - r0 < 8 ? b->nr - r0 : 8;
        for (int c = 0; c < NC; c++) {
            float *d = ggml_block_result(b, r0, c0 + c);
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
    float *act = (float *)ggml_kernel_scratch(((size_t)b->nc * 8 + 1) * n * sizeof(float));
    float *row = act + (size_t)b->nc * 8 * n;
    for (int c = 0; c < b->nc; c++) {
        if (Q1) {
            ggml_dequantize_row_q4_1_avx2(ggml_block_xrow(b, c), row, n);
        } else {
            ggml_dequantize_row_q4_0_avx2(ggml_block_xrow(b, c), row, n);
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



// dot_tile in pieces: chunks [i0, i1) (multiples of 32) added to the C
// accumulator trees kept in st (4 registers each), which start at zero when
// first is set; dot_tile_end then reduces them and adds the tail, exactly as
// dot_tile does at the end of one uninterrupted pass.
template <int C, typename W>
AVX2_INLINE void dot_tile_part(int i0, int i1, const W *w, const float *const *x, __m256 *st,
                               bool first) {
    __m256 acc[C][4];
    for (int c = 0; c < C; c++) {
        for (int q = 0; q < 4; q++) {
            acc[c][q] = first ? _mm256_setzero_ps() : st[4 * c + q];
        }
    }
    for (int i = i0; i < i1; i += 32) {
        for (int q = 0; q < 4; q++) {
            const __m256 wv = load8(w + i + 8 * q);
            for (int c = 0; c < C; c++) {
                acc[c][q] = _mm256_add_ps(acc[c][q], _mm256_mul_ps(wv, load8(x[c] + i + 8 * q)));
            }
        }
    }
    for (int c = 0; c < C; c++) {
        for (int q = 0; q < 4; q++) {
            st[4 * c + q] = acc[c][q];
        }
    }
}

template <int C, typename W>
AVX2_INLINE void dot_tile_end(int n, const W *w, const float *const *x, const __m256 *st,
                              float *const *out) {
    const int np = n & ~31;
    for (int c = 0; c < C; c++) {
        double total = reduce_tree(st[4 * c], st[4 * c + 1], st[4 * c + 2], st[4 * c + 3]);
        for (int k = np; k < n; k++) {
            const float p = scalar(w[k]) * x[c][k];
            total += (double)p;
        }
        *out[c] = (float)total;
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

// Activation counts from which one weight row is run against 8 activation
// rows at a time instead of 8 weight rows against each activation row.
constexpr int Q4_COLS_FROM = 8;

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
                *ggml_block_result(b, r0 + r, c0 + l) = tmp[l];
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
    float *tiles = (float *)ggml_kernel_scratch(
        (tile_floats * ntiles + (size_t)n * (1 + R)) * sizeof(float));
    float *row = tiles + tile_floats * ntiles;
    float *wr = row + n;
    for (int t = 0; t < ntiles; t++) {
        float *tile = tiles + tile_floats * t;
        for (int l = 0; l < 8; l++) {
            const int c = 8 * t + l;
            if (c < b->nc) {
                if (Q1) {
                    ggml_dequantize_row_q4_1_avx2(ggml_block_xrow(b, c), row, n);
                } else {
                    ggml_dequantize_row_q4_0_avx2(ggml_block_xrow(b, c), row, n);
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
                ggml_dequantize_row_q4_1_avx2(ggml_block_wrow(b, r0 + r), wr + (size_t)r * n, n);
            } else {
                ggml_dequantize_row_q4_0_avx2(ggml_block_wrow(b, r0 + r), wr + (size_t)r * n, n);
            }
        }
        q4_cols_rows<R>(b, r0, w, tiles, ntiles);
    }
    for (; r0 < b->nr; r0++) {
        if (Q1) {
            ggml_dequantize_row_q4_1_avx2(ggml_block_wrow(b, r0), wr, n);
        } else {
            ggml_dequantize_row_q4_0_avx2(ggml_block_wrow(b, r0), wr, n);
        }
        q4_cols_rows<1>(b, r0, w, tiles, ntiles);
    }
}

// ---------------------------------------------------------------- f32 / f16 blocks

// Weight bytes of one pass over activation rows: a block of weight rows this
// large stays in the level-2 cache while every group of activation rows runs
// over it, and the group's rows stay in the level-1 cache meanwhile.
constexpr size_t DOT_ROWS_BLOCK = 96 * 1024;

// How far ahead single-column products fetch weight rows.
constexpr int PREFETCH_ROWS = 2;

// Long rows: three activation rows of DOT_SLICE elements stay in the level-1
// cache; the passes over a block of weight rows go slice by slice, keeping
// each output's accumulator tree in memory between slices (same operations
// in the same order as one pass).
constexpr int DOT_SLICE = 1024;
constexpr int DOT_SLICE_FROM = 2048;

template <typename W>
AVX2 void dot_rows_sliced(const ggml_mul_mat_block *b, const char *act, size_t stride) {
    constexpr int RB = (int)(DOT_ROWS_BLOCK / (DOT_SLICE * sizeof(W)));
    alignas(32) __m256 state[RB * 12];
    auto x = [&](int c) { return (const float *)(act + (size_t)c * stride); };
    const int np = b->n & ~31;
    for (int r0 = 0; r0 < b->nr; r0 += RB) {
        const int r1 = b->nr - r0 < RB ? b->nr : r0 + RB;
        int c = 0;
        for (; c + 3 <= b->nc; c += 3) {
            const float *xs[3] = {x(c), x(c + 1), x(c + 2)};
            for (int s0 = 0; s0 < np; s0 += DOT_SLICE) {
                const int s1 = np - s0 < DOT_SLICE ? np : s0 + DOT_SLICE;
                for (int r = r0; r < r1; r++) {
                    dot_tile_part<3>(s0, s1, (const W *)ggml_block_wrow(b, r), xs, state + 12 * (r - r0),
                                     s0 == 0);
                }
            }
            for (int r = r0; r < r1; r++) {
                float *o[3] = {ggml_block_result(b, r, c), ggml_block_result(b, r, c + 1), ggml_block_result(b, r, c + 2)};
                dot_tile_end<3>(b->n, (const W *)ggml_block_wrow(b, r), xs, state + 12 * (r - r0), o);
            }
        }
        for (; c < b->nc; c++) {
            const float *xs[1] = {x(c)};
            for (int r = r0; r < r1; r++) {
                float *o[1] = {ggml_block_result(b, r, c)};
                dot_tile<1>(b->n, (const W *)ggml_block_wrow(b, r), xs, o);
            }
        }
    }
}

// Every weight row against f32 activation rows at act + c * stride (bytes),
// three activation rows at a time. The order of the tiles does not change any
// result: each output is one dot product with its own accumulator tree.
template <typename W>
AVX2 void dot_rows(const ggml_mul_mat_block *b, const char *act, size_t stride) {
    if (b->nc >= 3 && b->n > DOT_SLICE_FROM) {
        dot_rows_sliced<W>(b, act, stride);
        return;
    }
    auto x = [&](int c) { return (const float *)(act + (size_t)c * stride); };
    const size_t row_bytes = (size_t)b->n * sizeof(W);
    const int rb = b->nc <= 3 || row_bytes >= DOT_ROWS_BLOCK ? b->nr
                                                             : (int)(DOT_ROWS_BLOCK / row_bytes);
    for (int r0 = 0; r0 < b->nr; r0 += rb) {
        const int r1 = b->nr - r0 < rb ? b->nr : r0 + rb;
        int c = 0;
        for (; c + 3 <= b->nc; c += 3) {
            const float *xs[3] = {x(c), x(c + 1), x(c + 2)};
            for (int r = r0; r < r1; r++) {
                float *o[3] = {ggml_block_result(b, r, c), ggml_block_result(b, r, c + 1), ggml_block_result(b, r, c + 2)};
                // the first pass over a block also brings in the next block
                const W *pf = c == 0 && r + rb < b->nr ? (const W *)ggml_block_wrow(b, r + rb) : nullptr;
                dot_tile<3>(b->n, (const W *)ggml_block_wrow(b, r), xs, o, pf);
            }
        }
        if (b->nc - c == 2) {
            const float *xs[2] = {x(c), x(c + 1)};
            for (int r = r0; r < r1; r++) {
                float *o[2] = {ggml_block_result(b, r, c), ggml_block_result(b, r, c + 1)};
                dot_tile<2>(b->n, (const W *)ggml_block_wrow(b, r), xs, o);
            }
        } else if (b->nc - c == 1) {
            const float *xs[1] = {x(c)};
            for (int r = r0; r < r1; r++) {
                float *o[1] = {ggml_block_result(b, r, c)};
                // one pass per half-precision row: ask for a row a little
                // ahead (f32 rows stream well enough without)
                const W *pf = sizeof(W) == 2 && r + PREFETCH_ROWS < b->nr
                                  ? (const W *)ggml_block_wrow(b, r + PREFETCH_ROWS)
                                  : nullptr;
                dot_tile<1>(b->n, (const W *)ggml_block_wrow(b, r), xs, o, pf);
            }
        }
    }
}

} // namespace
} // namespace avx2

using namespace avx2;

AVX2 void ggml_mul_tile_f32_avx2(const ggml_mul_mat_block *b) {
    dot_rows<float>(b, b->x, b->x_stride);
}

AVX2 void ggml_mul_tile_f16_avx2(const ggml_mul_mat_block *b) {
    // the activations widened once (exactly) to f32
    float *act = (float *)ggml_kernel_scratch((size_t)b->nc * b->n * sizeof(float));
    for (int c = 0; c < b->nc; c++) {
        ggml_fp16_to_fp32_row_avx2(ggml_block_xrow(b, c), act + (size_t)c * b->n, b->n);
    }
    dot_rows<ggml_fp16_t>(b, (const char *)act, (size_t)b->n * sizeof(float));
}

AVX2 void ggml_mul_tile_q4_0_avx2(const ggml_mul_mat_block *b) {
    if (b->nc >= Q4_COLS_FROM) {
        q4_cols_block<false>(b);
    } else {
        q4_rows_block<false>(b);
    }
}

AVX2 void ggml_mul_tile_q4_1_avx2(const ggml_mul_mat_block *b) {
    if (b->nc >= Q4_COLS_FROM) {
        q4_cols_block<true>(b);
    } else {
        q4_rows_block<true>(b);
    }
}
