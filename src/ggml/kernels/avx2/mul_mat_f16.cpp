// AVX2 f16 weights: the dot product, the transposed accumulation and the
// one-column products.
#include "ggml/kernels/avx2/avx2.h"
#include "ggml/kernels/dot_col.h"

using namespace avx2;

// Computes with half-precision weights by widening them to f32 eight at a time. The dot product
// keeps four running sums over chunks of 32 elements, folds them with reduce_tree and adds the
// leftovers in double. The accumulation updates y in place and rounds each sum back to half. The
// column product widens each activation row into scratch before ggml_dot_col reads it against the
// f16 weights.
AVX2 void ggml_vec_dot_f16_avx2(int n, float *s, const void *xv, const void *yv) {
    const ggml_fp16_t *x = (const ggml_fp16_t *)xv, *y = (const ggml_fp16_t *)yv;
    const int np = n & ~31;
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                     _mm256_setzero_ps()};
    for (int i = 0; i < np; i += 32) {
        for (int q = 0; q < 4; q++) {
            acc[q] = _mm256_add_ps(acc[q], _mm256_mul_ps(load8(x + i + 8 * q), load8(y + i + 8 * q)));
        }
    }
    double total = reduce_tree(acc[0], acc[1], acc[2], acc[3]);
    // For n = 70, np is 64, so elements 64 to 69 are added here one by one.
    for (int k = np; k < n; k++) {
        const float p = GGML_FP16_TO_FP32(x[k]) * GGML_FP16_TO_FP32(y[k]);
        total += (double)p;
    }
    *s = (float)total;
}

AVX2 void ggml_vec_mad_f16_avx2(int n, void *y, const void *x, float v) {
    ggml_fp16_t *py = (ggml_fp16_t *)y;
    const ggml_fp16_t *px = (const ggml_fp16_t *)x;
    const __m256 vv = _mm256_set1_ps(v);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 p = _mm256_mul_ps(load8(px + i), vv);
        _mm_storeu_si128((__m128i *)(py + i), to_half8(_mm256_add_ps(p, load8(py + i))));
    }
    for (; i < n; i++) {
        const float p = GGML_FP16_TO_FP32(px[i]) * v;
        py[i] = GGML_FP32_TO_FP16(p + GGML_FP16_TO_FP32(py[i]));
    }
}

void ggml_mul_col_f16_avx2(const ggml_mul_mat_block *b) {
    // the activation row widened once (exactly) to f32
    float *act = (float *)ggml_kernel_scratch((size_t)b->n * sizeof(float));
    const dot_group<2, ggml_fp16_t> g{b->n};
    for (int c = 0; c < b->nc; c++) {
        // act holds a single row and is overwritten for each column.
        ggml_fp16_to_fp32_row_avx2(ggml_block_xrow(b, c), act, b->n);
        ggml_dot_col<2>(b, c, act, b->n * sizeof(ggml_fp16_t), g, g);
    }
}
