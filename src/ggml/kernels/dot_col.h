// The driver of the one-column f32 and f16 products of the vector levels: the
// weight rows R at a time, the rest one at a time.
#pragma once

#include "ggml/kernels/kernels.h"

// For activation row c of the block (x, f32): rows(w, x, out, pf, pf_end)
// computes the dot products of R weight rows w[0 .. R) into *out[0 .. R)
// while fetching the bytes [pf, pf_end) (the next R rows) into the caches;
// one(w, x, out) computes a single one. row_bytes: the bytes of a weight row.
template <int R, typename Rows, typename One>
inline void ggml_dot_col(const ggml_mul_mat_block *b, int c, const float *x, size_t row_bytes,
                         const Rows &rows, const One &one) {
    int r0 = 0;
    for (; r0 + R <= b->nr; r0 += R) {
        const char *w[R];
        float *out[R];
        for (int r = 0; r < R; r++) {
            w[r] = ggml_block_wrow(b, r0 + r);
            out[r] = ggml_block_result(b, r0 + r, c);
        }
        // the next R rows, or as many as the block has
        const int next = b->nr - (r0 + R) < R ? b->nr - (r0 + R) : R;
        const char *pf = next > 0 ? ggml_block_wrow(b, r0 + R) : nullptr;
        const char *pf_end = next > 0 ? ggml_block_wrow(b, r0 + R + next - 1) + row_bytes : nullptr;
        rows(w, x, out, pf, pf_end);
    }
    for (; r0 < b->nr; r0++) {
        one(ggml_block_wrow(b, r0), x, ggml_block_result(b, r0, c));
    }
}
