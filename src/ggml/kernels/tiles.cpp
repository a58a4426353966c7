// The blocking of the several-column products shared by the vector levels
// (see tiles.h). The order in which tiles, panels and segments run changes
// no result: every output keeps its own sequence of operations.
#include "ggml/kernels/tiles.h"

#include "ggml/quants.h"

namespace {

// Part p of n items split into parts of at most max items, as evenly as
// possible: [begin(p), begin(p + 1)).
struct even_split {
    int n, parts;
    even_split(int n_, int max) : n(n_), parts((n_ + max - 1) / max) {}
    int begin(int p) const { return (int)((int64_t)n * p / parts); }
    int size(int p) const { return begin(p + 1) - begin(p); }
};

// Floats between rows in the scratch buffers: whole 64-byte lines, and one
// line more, so that rows of a power-of-two length do not all fall into the
// same cache sets.
size_t row_floats(int n) { return (((size_t)n + 15) & ~(size_t)15) + 16; }

// Rows that will be needed soon, fetched into the caches a few lines at a
// time while the current ones are worked on.
struct row_prefetch {
    const char *base;
    size_t stride, bytes;
    int rows;
    int r = 0;
    size_t off = 0;

    row_prefetch(const char *base_, size_t stride_, size_t bytes_, int rows_)
        : base(base_), stride(stride_), bytes(bytes_), rows(rows_) {}

    size_t lines() const { return (size_t)rows * ((bytes + 63) / 64); }

    void step(size_t n) {
        for (; n > 0 && r < rows; n--) {
            __builtin_prefetch(base + (size_t)r * stride + off, 0, 2);
            off += 64;
            if (off >= bytes) {
                off = 0;
                r++;
            }
        }
    }
};

// ---------------------------------------------------------------- f32 / f16

constexpr int PANEL_ROWS = 24; // weight rows packed at a time (a multiple of every tile's)
constexpr int PANEL_COLS = 32; // activation rows packed at a time
constexpr int SEG = 32;        // chunks per segment
constexpr int RAW_TILES = 2;   // column tiles up to which weights are not packed

} // namespace

void ggml_dot_tiles(const ggml_dot_tiler *t, const ggml_mul_mat_block *b, bool half) {
    const int L = t->lanes;
    const int passes = 32 / L;
    const int n = b->n;
    const int np = n & ~31;
    const int nch = np / 32;
    const int nseg = (nch + SEG - 1) / SEG;
    const size_t row = row_floats(n);
    void (*pack)(const void *, float *, int) = half ? t->pack_f16 : t->pack_f32;

    const size_t wbytes = (size_t)n * (half ? sizeof(ggml_fp16_t) : sizeof(float));

    // packed activation and weight rows, then the state: one register per
    // output and pass
    const size_t srow = (size_t)L * PANEL_COLS;
    const size_t spass = srow * PANEL_ROWS;
    float *xbuf = (float *)ggml_kernel_scratch(
        (row * (PANEL_COLS + PANEL_ROWS) + passes * spass) * sizeof(float));
    float *wbuf = xbuf + row * PANEL_COLS, *state = wbuf + row * PANEL_ROWS;

    const size_t out_stride = b->d_stride / sizeof(float);
    const even_split panels(b->nc, PANEL_COLS);
    for (int p = 0; p < panels.parts; p++) {
        const int c0 = panels.begin(p), nc = panels.size(p);
        for (int c = 0; c < nc; c++) {
            pack(ggml_block_xrow(b, c0 + c), xbuf + row * c, n);
        }
        const even_split tiles(nc, t->max_c);
        float *out = ggml_block_result(b, 0, c0);
        // weight rows against one or two column tiles are read where they
        // are (f16 ones widened by the tiles); against more, packing them
        // once costs less
        const bool raw = tiles.parts <= RAW_TILES;
        void (*const *tile)(const ggml_dot_seg *) =
            !raw ? t->tile : half ? t->tile_f16 : t->tile_f32;
        const size_t esize = half ? sizeof(ggml_fp16_t) : sizeof(float);

        for (int r0 = 0; r0 < b->nr; r0 += PANEL_ROWS) {
            const int nr = b->nr - r0 < PANEL_ROWS ? b->nr - r0 : PANEL_ROWS;
            for (int r = 0; r < nr && !raw; r++) {
                pack(ggml_block_wrow(b, r0 + r), wbuf + row * r, n);
            }
            // the next panel's weight rows, fetched by the tiles on the way,
            // spread evenly over this panel's chunks
            const int nnext = b->nr - r0 - nr < PANEL_ROWS ? b->nr - r0 - nr : PANEL_ROWS;
            const char *pf = nnext > 0 ? ggml_block_wrow(b, r0 + nr) : nullptr;
            const size_t lines = nnext > 0 ? ((size_t)(nnext - 1) * b->w_stride + wbytes + 63) / 64 : 0;
            size_t done = 0; // lines handed out
            size_t chunks = 0; // of all the panel's tile calls
            for (int k = 0; k < tiles.parts; k++) {
                const int R = t->rows_for[tiles.size(k)];
                chunks += (size_t)passes * nch * ((nr + R - 1) / R);
            }
            const int pf_step = chunks > 0 ? (int)((lines + chunks - 1) / chunks) : 0;

            ggml_dot_seg a;
            a.rs = srow;
            a.ps = spass;
            a.out_stride = out_stride;
            for (int h = 0; h < passes; h++) {
                for (int s = 0; s < nseg; s++) {
                    const int s0 = s * SEG;
                    a.nch = nch - s0 < SEG ? nch - s0 : SEG;
                    a.first = s == 0;
                    a.finish = h == passes - 1 && s == nseg - 1;
                    const size_t off = (size_t)h * (np / passes) + (size_t)L * s0;
                    const size_t raw_off = (size_t)32 * s0 + (size_t)L * h;
                    for (int k = 0; k < tiles.parts; k++) {
                        const int t0 = tiles.begin(k), tc = tiles.size(k);
                        const int R = t->rows_for[tc];
                        const float *xp[GGML_TILE_COLS];
                        for (int c = 0; c < tc; c++) {
                            xp[c] = xbuf + row * (t0 + c) + off;
                        }
                        a.x = xp;
                        for (int rr = 0; rr < nr; rr += R) {
                            const int tr = nr - rr < R ? nr - rr : R;
                            const void *wp[GGML_TILE_ROWS];
                            for (int r = 0; r < tr; r++) {
                                wp[r] = raw ? (const void *)(ggml_block_wrow(b, r0 + rr + r) +
                                                             esize * raw_off)
                                            : wbuf + row * (rr + r) + off;
                            }
                            a.w = wp;
                            a.st = state + h * spass + rr * srow + (size_t)L * t0;
                            a.out = out + t0 * out_stride + r0 + rr;
                            const size_t take = (size_t)pf_step * a.nch < lines - done
                                                    ? (size_t)pf_step * a.nch
                                                    : lines - done;
                            a.pf = take > 0 ? pf + 64 * done : pf;
                            a.pf_lines = (int)take;
                            a.pf_step = pf_step;
                            done += take;
                            tile[(tr - 1) * GGML_TILE_COLS + tc - 1](&a);
                        }
                    }
                }
            }

            // the last n mod 32 products, in double on top of the tree
            if (np < n) {
                for (int r = 0; r < nr; r++) {
                    const float *w = wbuf + row * r;
                    const char *wr = ggml_block_wrow(b, r0 + r);
                    for (int c = 0; c < nc; c++) {
                        const float *x = xbuf + row * c;
                        float *d = out + c * out_stride + r0 + r;
                        double total = nch > 0 ? (double)*d : 0.0;
                        for (int k = np; k < n; k++) {
                            const float wk = !raw ? w[k]
                                             : half ? GGML_FP16_TO_FP32(((const ggml_fp16_t *)wr)[k])
                                                    : ((const float *)wr)[k];
                            const float prod = wk * x[k];
                            total += (double)prod;
                        }
                        *d = (float)total;
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------- 4-bit

namespace {

constexpr int Q4_PANEL_COLS = 32; // activation rows expanded at a time

} // namespace

void ggml_q4_tiles(const ggml_q4_tiler *t, const ggml_mul_mat_block *b, bool q1) {
    const int G = t->group;
    const int n = b->n & ~(GGML_QK - 1);
    const int nb = n / GGML_QK;
    const size_t row = row_floats(n);
    const size_t gs = (size_t)G * n; // floats of one expanded row group
    float *act = (float *)ggml_kernel_scratch(
        (row * Q4_PANEL_COLS + gs * GGML_Q4_TILE_GROUPS) * sizeof(float));
    float *panel = act + row * Q4_PANEL_COLS;
    const int rows_per_panel = G * GGML_Q4_TILE_GROUPS;
    const size_t row_bytes = (size_t)nb * (q1 ? GGML_Q4_1_BLOCK : GGML_Q4_0_BLOCK);

    // (the group's rows; lanes past the last row repeat it, they are never stored)
    auto group_rows = [&](int rg, const uint8_t **rows) {
        const int v = b->nr - rg < G ? b->nr - rg : G;
        for (int l = 0; l < G; l++) {
            rows[l] = (const uint8_t *)ggml_block_wrow(b, rg + (l < v ? l : v - 1));
        }
        return v;
    };

    if (t->rows_tile[q1][0] != nullptr && b->nc <= t->max_c) {
        // few activation rows: one tile, whose weight values are made in
        // registers, block by block, instead of in a panel in memory
        const float *ar[GGML_TILE_COLS];
        float *out[GGML_TILE_COLS];
        for (int c = 0; c < b->nc; c++) {
            t->act[q1](ggml_block_xrow(b, c), act + row * c, n);
            ar[c] = act + row * c;
        }
        for (int r0 = 0; r0 < b->nr; r0 += G) {
            const uint8_t *rows[16];
            const int nv = group_rows(r0, rows);
            for (int c = 0; c < b->nc; c++) {
                out[c] = ggml_block_result(b, r0, c);
            }
            // the first group fetches its own rows ahead; each one the next group's
            const int next = r0 + G < b->nr ? (b->nr - r0 - G < G ? b->nr - r0 - G : G) : 0;
            const char *pf = next > 0 ? ggml_block_wrow(b, r0 + G) : nullptr;
            const size_t lines = next > 0 ? ((size_t)(next - 1) * b->w_stride + row_bytes + 63) / 64 : 0;
            t->rows_tile[q1][b->nc - 1](nb, rows, ar, out, nv, r0 == 0, pf, lines);
        }
        return;
    }

    const even_split panels(b->nc, Q4_PANEL_COLS);
    for (int p = 0; p < panels.parts; p++) {
        const int c0 = panels.begin(p), nc = panels.size(p);
        const float *ar[Q4_PANEL_COLS];
        for (int c = 0; c < nc; c++) {
            t->act[q1](ggml_block_xrow(b, c0 + c), act + row * c, n);
            ar[c] = act + row * c;
        }
        const even_split tiles(nc, t->max_c);

        for (int r0 = 0; r0 < b->nr; r0 += rows_per_panel) {
            const int left = b->nr - r0;
            const int ng = left >= rows_per_panel ? GGML_Q4_TILE_GROUPS : (left + G - 1) / G;
            int nv[GGML_Q4_TILE_GROUPS];
            for (int g = 0; g < ng; g++) {
                const uint8_t *rows[16];
                nv[g] = group_rows(r0 + g * G, rows);
                t->expand[q1](nb, rows, panel + gs * g);
            }
            // the next panel's weight rows, spread over this panel's tiles
            const int next = r0 + rows_per_panel;
            row_prefetch pf(ggml_block_wrow(b, next), b->w_stride, row_bytes,
                            b->nr - next < 0 ? 0 : b->nr - next < rows_per_panel ? b->nr - next : rows_per_panel);
            const size_t per_call = (pf.lines() + tiles.parts - 1) / tiles.parts;
            for (int k = 0; k < tiles.parts; k++) {
                const int t0 = tiles.begin(k), tc = tiles.size(k);
                float *out[GGML_TILE_COLS];
                for (int c = 0; c < tc; c++) {
                    out[c] = ggml_block_result(b, r0, c0 + t0 + c);
                }
                pf.step(per_call);
                t->tile[(ng - 1) * GGML_TILE_COLS + tc - 1](n, panel, gs, ar + t0, out, nv);
            }
        }
    }
}
