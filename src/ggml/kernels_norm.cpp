// Row kernels: layer normalisation, the table-driven GELU and SiLU
// activations, soft-max and the causal mask.
//
// Sums are the double-precision sums in ascending order (taken in parts
// where no order of the additions can change them); the transcendental
// functions are read from the half tables (round the f32 to half, look the
// entry up, widen it), so every activation result is an f16 value.
#include "ggml-impl.h"
#include "kernels_rows.h"
#include "cpu_features.h"
#include "kernels/kernels.h"

#include <algorithm>
#include <cmath>

// ---------------------------------------------------------------- NORM

namespace {

// Sums of eight independent parts, combined pairwise.
double sum_in_parts(const float *x, int n) {
    double part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int l = 0; l < 8; l++) {
            part[l] += (double)x[i + l];
        }
    }
    for (; i < n; i++) {
        part[i & 7] += (double)x[i];
    }
    return ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
}

// The sum in ascending order, one addition after the other.
double sum_in_order(const float *x, int n) {
    double sum = 0.0;
    for (int i = 0; i < n; i++) {
        sum += (double)x[i];
    }
    return sum;
}

// The double-precision sum of x[0..n) in ascending order. The additions of
// that order form a chain, each waiting for the one before; when no partial
// sum of the row can round, every order gives the same sum, and it is taken
// in eight independent parts instead. Every non-zero value is a multiple of
// 2^(E - 150) and below 2^(E - 126), E its biased exponent (1 for
// subnormals): with Emin and Emax the smallest and largest of them, every
// partial sum is a multiple of 2^(Emin - 150) below n * 2^(Emax - 126), which
// a double holds exactly when ceil(log2 n) + Emax - Emin <= 29. Infinities
// and NaNs take the chain.
double ordered_sum(const float *x, int n) {
    int emin = 255, emax = 0;
    for (int i = 0; i < n; i++) {
        const uint32_t b = ggml_fp32_bits(x[i]);
        const int e = (int)((b >> 23) & 0xFF);
        const int en = e == 0 ? 1 : e;
        const bool nonzero = (b & 0x7FFFFFFFu) != 0;
        emin = nonzero && en < emin ? en : emin;
        emax = nonzero && en > emax ? en : emax;
    }
    int log2n = 0;
    while (log2n < 31 && ((int64_t)1 << log2n) < n) {
        log2n++;
    }
    if (emax < 255 && log2n + emax - emin <= 29) {
        return sum_in_parts(x, n);
    }
    return sum_in_order(x, n);
}

} // namespace

void ggml_compute_forward_norm(const struct ggml_compute_params *params,
                               const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(src0->nb[0] == sizeof(float));

    if (ggml_phase_skip(params)) {
        return;
    }

    const int ith = params->ith;
    const int nth = params->nth;
    const int ne00 = src0->ne[0];
    const double eps = (double)1e-5f;

    for (int i03 = 0; i03 < src0->ne[3]; i03++) {
        for (int i02 = 0; i02 < src0->ne[2]; i02++) {
            for (int i01 = ith; i01 < src0->ne[1]; i01 += nth) {
                const float *x = (const float *)ggml_row_at(src0, i01, i02, i03);
                float *y = (float *)ggml_row_at(dst, i01, i02, i03);

                const double mean = ordered_sum(x, ne00) / ne00;

                double sum2 = 0.0;
                for (int i00 = 0; i00 < ne00; i00++) {
                    const double d = (double)x[i00] - mean;
                    y[i00] = (float)d;
                    sum2 += d * d;
                }

                const float scale = (float)(1.0 / sqrt(sum2 / ne00 + eps));
                for (int i00 = 0; i00 < ne00; i00++) {
                    y[i00] = y[i00] * scale;
                }
            }
        }
    }
}

// ---------------------------------------------------------------- GELU, SILU

namespace {

void table_activation(const struct ggml_compute_params *params, const struct ggml_tensor *src0,
                      struct ggml_tensor *dst, const ggml_fp16_t *table) {
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, dst));

    if (ggml_phase_skip(params)) {
        return;
    }

    const int nc = src0->ne[0];
    const ggml_row_range rows = ggml_rows_ceil(ggml_nrows(src0), params->ith, params->nth);
    const ggml_kernels *k = ggml_kernels_active();
    for (int r = rows.begin; r < rows.end; r++) {
        k->vec_table_f32(nc, (float *)ggml_flat_row(dst, r), (const float *)ggml_flat_row(src0, r),
                         table);
    }
}

} // namespace

void ggml_compute_forward_gelu(const struct ggml_compute_params *params,
                               const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    table_activation(params, src0, dst, table_gelu_f16);
}

void ggml_compute_forward_silu(const struct ggml_compute_params *params,
                               const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    table_activation(params, src0, dst, table_silu_f16);
}

// ---------------------------------------------------------------- SOFT_MAX

namespace {

// The double-precision sum of a row's numerators, in ascending order. Each
// numerator is +0 (a masked entry) or a half value widened, at most 1 (the
// table's exp(0); no input exceeds the row's maximum): a multiple of 2^-24.
// Every partial sum of fewer than 2^29 of them is a multiple of 2^-24 below
// 2^29, exact in double, so any order of the additions gives the same sum,
// and it is taken in eight parts. Only NaN numerators (NaN inputs) could make
// the order matter (which NaN the sum carries): then the sum is taken in order.
double numerator_sum(const float *p, int n) {
    if (n < (1 << 28)) {
        const double sum = sum_in_parts(p, n);
        if (sum == sum) {
            return sum;
        }
    }
    return sum_in_order(p, n);
}

} // namespace

void ggml_compute_forward_soft_max(const struct ggml_compute_params *params,
                                   const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, dst));

    if (ggml_phase_skip(params)) {
        return;
    }

    const int nc = src0->ne[0];
    const ggml_row_range rows = ggml_rows_ceil(ggml_nrows(src0), params->ith, params->nth);

    // dst normally shares src0's storage and the row is transformed in place;
    // each element is read before it is written, so a separate dst works too.
    const ggml_kernels *k = ggml_kernels_active();
    for (int r = rows.begin; r < rows.end; r++) {
        const float *x = (const float *)ggml_flat_row(src0, r);
        float *p = (float *)ggml_flat_row(dst, r);

        // the maximum of the elements widened to double and rounded back is
        // their f32 maximum; it only enters as x - m, so the sign of a zero
        // maximum does not matter: exp(+0) = exp(-0)
        const float m = k->vec_max_f32(nc, x);
        k->vec_soft_max_exp(nc, p, x, m);
        const double sum = numerator_sum(p, nc);

        const float t = (float)(1.0 / sum);
        for (int i = 0; i < nc; i++) {
            p[i] = p[i] * t;
        }
    }
}

// ---------------------------------------------------------------- DIAG_MASK_INF

void ggml_compute_forward_diag_mask_inf(const struct ggml_compute_params *params,
                                        const struct ggml_tensor *src0,
                                        const struct ggml_tensor *src1, struct ggml_tensor *dst) {
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    if (ggml_phase_skip(params)) {
        return;
    }

    const int64_t n_past = *(const int32_t *)src1->data;
    const int ne00 = src0->ne[0];
    const int ne01 = src0->ne[1];
    const int nk = src0->ne[2] * src0->ne[3];

    // dst is a view of src0: only the masked entries are written, columns
    // n_past + j + 1 and up of row j
    const size_t nb0 = dst->nb[0];
    for (int k = 0; k < nk; k++) {
        for (int j = 0; j < ne01; j++) {
            const int64_t first = n_past + j + 1;
            if (first >= ne00) {
                continue;
            }
            char *row = (char *)dst->data + (size_t)j * dst->nb[1] + (size_t)k * dst->nb[2];
            const int begin = first > 0 ? (int)first : 0;
            if (nb0 == sizeof(float)) {
                std::fill((float *)row + begin, (float *)row + ne00, -INFINITY);
            } else {
                for (int i = begin; i < ne00; i++) {
                    *(float *)(row + (size_t)i * nb0) = -INFINITY;
                }
            }
        }
    }
}
