// AVX2 4-bit weights: the scaled accumulations and the one-column products.
// The row dot product itself stays the plain one (a single sequential sum);
// the products of a block run eight weight rows in the lanes.
#include "ggml/kernels/avx2/avx2.h"

using namespace avx2;

AVX2 void ggml_vec_mad_q4_0_avx2(int n, void *y, const void *x, float v) {
    const int nb = n / QK;
    const uint8_t *in = (const uint8_t *)x;
    float *py = (float *)y;
    const __m256 vv = _mm256_set1_ps(v);
    for (int i = 0; i < nb; i++) {
        const uint8_t *blk = in + i * GGML_Q4_0_BLOCK;
        __m256 e[4];
        deq_q4_0(blk + 4, load_f32(blk), e);
        for (int q = 0; q < 4; q++) {
            float *p = py + i * QK + 8 * q;
            _mm256_storeu_ps(p, _mm256_add_ps(_mm256_loadu_ps(p), _mm256_mul_ps(e[q], vv)));
        }
    }
}

AVX2 void ggml_vec_mad_q4_1_avx2(int n, void *y, const void *x, float v) {
    const int nb = n / QK;
    const uint8_t *in = (const uint8_t *)x;
    float *py = (float *)y;
    const __m256 vv = _mm256_set1_ps(v);
    for (int i = 0; i < nb; i++) {
        __m256 e[4];
        deq_q4_1(in + 8 * nb + i * (QK / 2), load_f32(in + 4 * i), load_f32(in + 4 * nb + 4 * i),
                 e);
        for (int q = 0; q < 4; q++) {
            float *p = py + i * QK + 8 * q;
            _mm256_storeu_ps(p, _mm256_add_ps(_mm256_loadu_ps(p), _mm256_mul_ps(e[q], vv)));
        }
    }
}

AVX2 void ggml_mul_col_q4_0_avx2(const ggml_mul_mat_block *b) { q4_rows_block<false>(b); }

AVX2 void ggml_mul_col_q4_1_avx2(const ggml_mul_mat_block *b) { q4_rows_block<true>(b); }
