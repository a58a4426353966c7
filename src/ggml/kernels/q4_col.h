// The driver of the one-column 4-bit products of the vector levels: the
// activation row expanded once, then the weight rows L at a time.
#pragma once

#include "ggml/kernels/kernels.h"
#include "ggml/quants.h"

// For every activation row c of the block: expand(row, act, n) writes its
// values (the f2, f3 of every code byte, in element order) to act; then
// group(rows, nb, act, pf, pf_lines, out, valid) computes the dot products of
// the L weight rows rows[0 .. L) into out[0 .. L) (at least the first valid
// of them) while fetching pf_lines cache lines from pf on (the next group's
// rows). A short last group repeats the block's last row; those results are
// dropped.
template <int L, typename Group>
inline void ggml_q4_col(const ggml_mul_mat_block *b, size_t block_bytes,
                        void (*expand)(const void *, float *, int), const Group &group) {
    const int n = b->n & ~(GGML_QK - 1);
    const int nb = n / GGML_QK;
    const size_t row_bytes = (size_t)nb * block_bytes;
    float *act = (float *)ggml_kernel_scratch((size_t)(n > 0 ? n : 1) * sizeof(float));
    for (int c = 0; c < b->nc; c++) {
        expand(ggml_block_xrow(b, c), act, n);
        for (int r0 = 0; r0 < b->nr; r0 += L) {
            const uint8_t *rows[L];
            for (int r = 0; r < L; r++) {
                rows[r] = (const uint8_t *)ggml_block_wrow(b, r0 + r < b->nr ? r0 + r : b->nr - 1);
            }
            const int next = r0 + L;
            const int next_rows = b->nr - next < L ? b->nr - next : L;
            const char *pf = next_rows > 0 ? ggml_block_wrow(b, next) : nullptr;
            const size_t pf_lines =
                next_rows > 0 ? ((size_t)(next_rows - 1) * b->w_stride + row_bytes + 63) / 64 : 0;
            alignas(64) float out[L];
            const int valid = b->nr - r0 < L ? b->nr - r0 : L;
            group(rows, nb, act, pf, pf_lines, out, valid);
            float *d = ggml_block_result(b, r0, c);
            for (int r = 0; r < valid; r++) {
                d[r] = out[r];
            }
        }
    }
}
