// The blocking of the several-column products (prompt batches) that the
// vector levels share; each level supplies its tile kernels and row
// conversions.
//
// f32 and f16 weights. Each output is the plain row dot product: 32 partial
// sums over the 32-element chunks, reduced in a fixed tree, then the double
// tail. The partial sums of one chunk position never meet before the
// reduction, so a level whose registers hold `lanes` floats runs the row as
// 32 / lanes passes, each over its own lanes of every chunk, with one
// register per output. Rows are packed in pass order (the lanes of pass 0 of
// every chunk, then those of pass 1, ...), so that every pass reads memory in
// order, and a tile of up to GGML_TILE_ROWS weight rows x GGML_TILE_COLS
// activation rows shares each weight load across its columns and each
// activation load across its rows. Long rows are cut into segments; between
// segments a tile's registers wait in memory (the state), which changes no
// operation. The last segment of the last pass reduces the tile's trees.
//
// 4-bit weights. Each output is one sequential f32 sum over the byte pairs of
// its rows, s = s + (f0 * f2 + f1 * f3), f0, f1 the two weight values and
// f2, f3 the two activation values of the pair. A group of `group` weight
// rows is expanded into one vector per element (lane l = row l, each value by
// the plain formula) and the activation rows into f32 rows once; a tile of
// row groups x activation rows then performs, per byte pair and in every
// lane, exactly the scalar steps of the lane's output, the activation values
// broadcast.
#pragma once

#include "ggml/kernels/kernels.h"

#include <cstdint>

constexpr int GGML_TILE_ROWS = 8; // weight rows of an f32/f16 tile, at most
constexpr int GGML_TILE_COLS = 8; // activation rows of a tile, at most

// ---------------------------------------------------------------- f32 / f16

// One segment of one pass of an R x C tile of packed rows.
struct ggml_dot_seg {
    int nch;               // chunks of the segment (lanes floats of each row per chunk)
    const void *const *w;  // the R weight rows at the segment: packed, or where
                           // they are for the tiles that read them so
    const float *const *x; // the C activation rows at the segment
    float *st;             // state of output (r, c) in this pass: lanes floats at
    size_t rs;             // st + r * rs + lanes * c
    size_t ps;             // floats from one pass's state to the next
    bool first;            // the state starts at zero
    bool finish;           // last segment of the last pass: the earlier passes'
                           // state is at st - ps, st - 2 ps, ...; the tree total
    float *out;            // of output (r, c) goes to out[c * out_stride + r]
    size_t out_stride;
    const char *pf;        // pf_lines lines from pf (rows needed soon) to fetch
    int pf_lines;          // into the caches on the way, pf_step per chunk
    int pf_step;
};

struct ggml_dot_tiler {
    int lanes;                               // floats per register (8 or 16)
    int max_c;                               // activation rows of a tile, at most
    int rows_for[GGML_TILE_COLS + 1];        // weight rows of a tile of c activation rows
    void (*tile[GGML_TILE_ROWS * GGML_TILE_COLS])(const ggml_dot_seg *); // [(R - 1) * COLS + C - 1]
    // tiles that read the weight rows where they are, f32 and f16 (chunk i of
    // pass p at element 32 i + lanes p), for blocks of few activation rows
    void (*tile_f32[GGML_TILE_ROWS * GGML_TILE_COLS])(const ggml_dot_seg *);
    void (*tile_f16[GGML_TILE_ROWS * GGML_TILE_COLS])(const ggml_dot_seg *);
    void (*pack_f32)(const void *x, float *y, int n); // a row in pass order
    void (*pack_f16)(const void *x, float *y, int n); // the same, widened
};

// Every output of a block of f32 (half false) or f16 (half true) weights;
// the activation rows are f32 or f16 alike.
void ggml_dot_tiles(const ggml_dot_tiler *t, const ggml_mul_mat_block *b, bool half);

// ---------------------------------------------------------------- 4-bit

constexpr int GGML_Q4_TILE_GROUPS = 2; // row groups of a 4-bit tile, at most

struct ggml_q4_tiler {
    int group; // weight rows per register (8 or 16)
    int max_c; // activation rows of a tile, at most
    // G row groups of an expanded panel (group g at w + g * gs) against C f32
    // activation rows a[c] of n elements; the results of row l of group g for
    // activation row c go to out[c][group * g + l], for l < nv[g].
    void (*tile[GGML_Q4_TILE_GROUPS * GGML_TILE_COLS])(int n, const float *w, size_t gs,
                                                      const float *const *a, float *const *out,
                                                      const int *nv); // [(G - 1) * COLS + C - 1]
    // The group's rows rows[0 .. group) of nb blocks expanded: element k of
    // row l at panel[group * k + l]; Q4_0 and Q4_1.
    void (*expand[2])(int nb, const uint8_t *const *rows, float *panel);
    // An activation row of n elements expanded to f32; Q4_0 and Q4_1.
    void (*act[2])(const void *x, float *y, int n);
    // Blocks of at most max_c activation rows, if a level has them: one row
    // group read where it is (row l at rows[l], nb blocks each), its codes
    // expanded a block at a time right before use, against C f32 activation
    // rows a[c]; the result of row l for activation row c goes to out[c][l],
    // for l < nv. Q4_0 and Q4_1, [C - 1].
    // On the way it fetches pf_lines cache lines from pf (the next group's
    // rows) into the caches and, when own is set (the first group), its own
    // rows a few blocks ahead.
    void (*rows_tile[2][GGML_TILE_COLS])(int nb, const uint8_t *const *rows, const float *const *a,
                                         float *const *out, int nv, bool own, const char *pf,
                                         size_t pf_lines);
};

// Every output of a block of Q4_0 (q1 false) or Q4_1 (q1 true) weights.
void ggml_q4_tiles(const ggml_q4_tiler *t, const ggml_mul_mat_block *b, bool q1);
