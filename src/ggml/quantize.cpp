// Whole-matrix 4-bit quantizers: n / k rows of k floats into Q4_0 or Q4_1
// rows written back to back, with a histogram of the 16 codes.
//
// Only 32-element blocks exist in the formats every reader of this system
// understands, so any other block size is refused, as are row lengths that
// would drop trailing elements.
#include "ggml/quants.h"

#include <cstring>

namespace {

void check_shape(int n, int k, int qk) {
    GGML_ASSERT(qk == 32);
    GGML_ASSERT(k > 0 && k % qk == 0);
    GGML_ASSERT(n >= 0 && n % k == 0);
}

void count_codes(const uint8_t *qs, int64_t *hist) {
    if (hist == nullptr) {
        return;
    }
    for (int j = 0; j < GGML_QK / 2; j++) {
        hist[qs[j] & 15]++;
        hist[qs[j] >> 4]++;
    }
}

} // namespace

size_t ggml_quantize_q4_0(const float *src, void *dst, int n, int k, int qk, int64_t *hist) {
    check_shape(n, k, qk);
    const int nrows = n / k;
    const int nb = k / qk;
    const size_t row_size = (size_t)nb * (qk / 2 + 4);

    for (int r = 0; r < nrows; r++) {
        uint8_t *row = (uint8_t *)dst + (size_t)r * row_size;
        const float *x = src + (size_t)r * k;
        for (int i = 0; i < nb; i++) {
            uint8_t *blk = row + (size_t)i * GGML_Q4_0_BLOCK;
            float d;
            ggml_quantize_block_q4_0(x + (size_t)i * GGML_QK, &d, blk + 4);
            std::memcpy(blk, &d, sizeof d);
            count_codes(blk + 4, hist);
        }
    }
    return (size_t)nrows * row_size;
}

size_t ggml_quantize_q4_1(const float *src, void *dst, int n, int k, int qk, int64_t *hist) {
    check_shape(n, k, qk);
    const int nrows = n / k;
    const int nb = k / qk;
    const size_t row_size = (size_t)nb * (qk / 2 + 8);

    for (int r = 0; r < nrows; r++) {
        uint8_t *row = (uint8_t *)dst + (size_t)r * row_size;
        uint8_t *pm = row;
        uint8_t *pd = row + 4 * (size_t)nb;
        uint8_t *pq = row + 8 * (size_t)nb;
        const float *x = src + (size_t)r * k;
        for (int i = 0; i < nb; i++) {
            uint8_t *qs = pq + (size_t)i * (GGML_QK / 2);
            float m, d;
            ggml_quantize_block_q4_1(x + (size_t)i * GGML_QK, &m, &d, qs);
            std::memcpy(pm + 4 * (size_t)i, &m, sizeof m);
            std::memcpy(pd + 4 * (size_t)i, &d, sizeof d);
            count_codes(qs, hist);
        }
    }
    return (size_t)nrows * row_size;
}
