// One-column products of f32 and f16 weight rows, several rows at a time.
#pragma once

#include "ggml/kernels/avx512/avx512.h"
#include "ggml/kernels/dot_col.h"

namespace avx512 {
namespace {

// Weight rows per pass (independent streams from memory, sharing the
// activation loads).
constexpr int ROWS_F32 = 2;
constexpr int ROWS_F16 = 4;

// Dot products of R weight rows w[r] (f32 or f16) with one f32 row x, each
// with its own accumulator tree; x is loaded once for all R rows. Meanwhile
// the bytes [pf, pf_end) (the next rows) are fetched into the caches as fast
// as the rows are read.
template <int R, typename W>
AVX512_INLINE void dot_rows(int n, const W *const *w, const float *x, float *const *out,
                            const char *pf = nullptr, const char *pf_end = nullptr) {
    const int np = n & ~31;
    __m512 lo[R], hi[R];
    for (int r = 0; r < R; r++) {
        lo[r] = _mm512_setzero_ps();
        hi[r] = _mm512_setzero_ps();
    }
    for (int i = 0; i < np; i += 32) {
        const __m512 xa = _mm512_loadu_ps(x + i);
        const __m512 xb = _mm512_loadu_ps(x + i + 16);
        for (int l = 0; l < R * (int)sizeof(W) / 2 && pf < pf_end; l++, pf += 64) {
            _mm_prefetch(pf, _MM_HINT_T0);
        }
        for (int r = 0; r < R; r++) {
            lo[r] = _mm512_add_ps(lo[r], _mm512_mul_ps(load16(w[r] + i), xa));
            hi[r] = _mm512_add_ps(hi[r], _mm512_mul_ps(load16(w[r] + i + 16), xb));
        }
    }
    for (int r = 0; r < R; r++) {
        double total = reduce_tree(lo[r], hi[r]);
        for (int k = np; k < n; k++) {
            const float p = avx2::scalar(w[r][k]) * x[k];
            total += (double)p;
        }
        *out[r] = (float)total;
    }
}

// The rows and the single row of the one-column driver.
template <int R, typename W> struct dot_group {
    AVX512 void operator()(const char *const *w, const float *x, float *const *out, const char *pf,
                           const char *pf_end) const {
        dot_rows<R>(n, (const W *const *)w, x, out, pf, pf_end);
    }
    AVX512 void operator()(const char *w, const float *x, float *out) const {
        const W *w1[1] = {(const W *)w};
        float *out1[1] = {out};
        dot_rows<1>(n, w1, x, out1);
    }
    int n;
};

} // namespace
} // namespace avx512
