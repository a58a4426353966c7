// The tile kernels of the several-column products (tiles.h), written once
// over a level's lanes: the f32/f16 accumulation of an R x C tile of one
// pass and the 4-bit tile of G row groups x C activation rows. A level's
// tile.cpp defines GGML_TILE_TARGET (its target attribute) and a lanes type,
// then includes this header and instantiates the kernels for its table.
//
// The lanes type V holds the register type and width and the operations the
// kernels use, each a single instruction of the level:
//   using reg; static constexpr int L (floats per register);
//   zero(), load(p) (aligned), loadu(p), store(p, v) (aligned), add(a, b),
//   mul(a, b), broadcast(p) (the float at p in every lane), the mask type
//   and first(n) (the first n lanes), store_masked(p, v, m) (the lanes of v
//   that m selects at p),
//   wload(w, i) for the weight lanes of chunk i (w a packed row, or an f32 or
//   f16 row read where it is), keep(v) (v stays in a register),
//   keep_x(R, C) (whether the activation lanes of an R x C tile fit beside
//   the accumulators), and finish<R, C>(a, acc): the trees of the tile's
//   outputs reduced into a->out.
// Every instantiation performs per output and lane exactly the operations of
// the plain entry (exactness rules: kernels.h).
#pragma once

#include "ggml/kernels/tiles.h"

#ifndef GGML_TILE_TARGET
#error "a level defines GGML_TILE_TARGET before it includes tile_lanes.h"
#endif

namespace ggml_tile_lanes {
namespace {

// The weights of a tile packed in pass order (wload's first kind of row).
struct packed {};

// acc[r][c] = acc[r][c] + w[r][L i .. L i + L - 1] * x[c][L i .. L i + L - 1],
// lane by lane, for every chunk i of the segment; the state is read before
// and written after, or at the last segment the trees are reduced.
template <class V, int R, int C, typename W> GGML_TILE_TARGET void dot_tile(const ggml_dot_seg *a) {
    using reg = typename V::reg;
    constexpr int L = V::L;
    reg acc[R][C];
    #pragma GCC unroll 8
    for (int r = 0; r < R; r++) {
        #pragma GCC unroll 8
        for (int c = 0; c < C; c++) {
            acc[r][c] = a->first ? V::zero() : V::load(a->st + r * a->rs + L * c);
        }
    }
    const W *wp[R];
    const float *xp[C];
    #pragma GCC unroll 8
    for (int r = 0; r < R; r++) {
        wp[r] = (const W *)a->w[r];
    }
    #pragma GCC unroll 8
    for (int c = 0; c < C; c++) {
        xp[c] = a->x[c];
    }
    const int nch = a->nch;
    // the call's share of the rows needed soon, asked for at once (into the
    // second-level cache, ahead of their use by the next panel)
    for (int l = 0; l < a->pf_lines; l++) {
        _mm_prefetch(a->pf + (size_t)64 * l, _MM_HINT_T1);
    }
    for (int i = 0; i < nch; i++) {
        const size_t o = (size_t)L * i;
        if (R <= C) {
            reg wv[R];
            #pragma GCC unroll 8
            for (int r = 0; r < R; r++) {
                wv[r] = V::wload(wp[r], i);
            }
            #pragma GCC unroll 8
            for (int c = 0; c < C; c++) {
                reg xv = V::loadu(xp[c] + o);
                // with no register left for it, the multiplications read it
                // from memory
                if (V::keep_x(R, C)) {
                    V::keep(xv);
                }
                #pragma GCC unroll 8
                for (int r = 0; r < R; r++) {
                    acc[r][c] = V::add(acc[r][c], V::mul(wv[r], xv));
                }
            }
        } else {
            reg xv[C];
            #pragma GCC unroll 8
            for (int c = 0; c < C; c++) {
                xv[c] = V::loadu(xp[c] + o);
            }
            #pragma GCC unroll 8
            for (int r = 0; r < R; r++) {
                reg wv = V::wload(wp[r], i);
                V::keep(wv);
                #pragma GCC unroll 8
                for (int c = 0; c < C; c++) {
                    acc[r][c] = V::add(acc[r][c], V::mul(wv, xv[c]));
                }
            }
        }
    }
    if (!a->finish) {
        #pragma GCC unroll 8
        for (int r = 0; r < R; r++) {
            #pragma GCC unroll 8
            for (int c = 0; c < C; c++) {
                V::store(a->st + r * a->rs + L * c, acc[r][c]);
            }
        }
        return;
    }
    V::template finish<R, C>(a, acc);
}

// acc = acc + (f0 * f2 + f1 * f3) per byte pair in order: f0, f1 the weight
// values of the lanes' rows, f2, f3 the activation values, broadcast.
template <class V, int G, int C>
GGML_TILE_TARGET void q4_tile(int n, const float *w, size_t gs, const float *const *a,
                              float *const *out, const int *nv) {
    using reg = typename V::reg;
    constexpr int L = V::L;
    reg acc[G][C];
    #pragma GCC unroll 8
    for (int g = 0; g < G; g++) {
        #pragma GCC unroll 8
        for (int c = 0; c < C; c++) {
            acc[g][c] = V::zero();
        }
    }
    const float *ap[C];
    #pragma GCC unroll 8
    for (int c = 0; c < C; c++) {
        ap[c] = a[c];
    }
    for (int k = 0; k < n; k += 2) {
        reg w0[G], w1[G];
        #pragma GCC unroll 8
        for (int g = 0; g < G; g++) {
            w0[g] = V::load(w + g * gs + L * k);
            w1[g] = V::load(w + g * gs + L * (k + 1));
        }
        #pragma GCC unroll 8
        for (int c = 0; c < C; c++) {
            const reg f2 = V::broadcast(ap[c] + k);
            const reg f3 = V::broadcast(ap[c] + k + 1);
            #pragma GCC unroll 8
            for (int g = 0; g < G; g++) {
                const reg p0 = V::mul(w0[g], f2);
                const reg p1 = V::mul(w1[g], f3);
                acc[g][c] = V::add(acc[g][c], V::add(p0, p1));
            }
        }
    }
    #pragma GCC unroll 8
    for (int g = 0; g < G; g++) {
        const typename V::mask keep = V::first(nv[g]);
        #pragma GCC unroll 8
        for (int c = 0; c < C; c++) {
            V::store_masked(out[c] + g * L, acc[g][c], keep);
        }
    }
}

} // namespace
} // namespace ggml_tile_lanes
