// Row kernels: layer and RMS normalisation, the table-driven GELU and SiLU
// activations, soft-max and the causal mask.
//
// Sums are the double-precision sums in ascending order (taken in parts
// where no order of the additions can change them); the transcendental
// functions are read from the half tables (round the f32 to half, look the
// entry up, widen it), so every activation result is an f16 value.
#include "ggml/ggml-impl.h"
#include "ggml/ops/rows.h"
#include "ggml/cpu_features.h"
#include "ggml/kernels/kernels.h"
#include "ggml/ops/ops.h"

#include <algorithm>
#include <cmath>

// ---------------------------------------------------------------- NORM, RMS_NORM

namespace {

// The shared checks and row walk of the two normalisations: norm(n, y, x)
// normalises one row of n packed f32 values, each task its chunk of rows.
template <typename Norm>
void norm_rows(const struct ggml_compute_params *params, const struct ggml_tensor *src0,
               struct ggml_tensor *dst, Norm norm) {
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(src0->nb[0] == sizeof(float));

    if (ggml_phase_skip(params)) {
        return;
    }

    const int ne00 = src0->ne[0];
    ggml_rows_walk(src0->ne, params->ith, params->nth, [&](int i1, int i2, int i3) {
        norm(ne00, (float *)ggml_row_at(dst, i1, i2, i3),
             (const float *)ggml_row_at(src0, i1, i2, i3));
    });
}

} // namespace

void ggml_compute_forward_norm(const struct ggml_compute_params *params,
                               const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    const ggml_kernels *k = ggml_kernels_active();
    norm_rows(params, src0, dst, [k](int n, float *y, const float *x) { k->vec_norm_f32(n, y, x); });
}

// src1: one f32, the epsilon.
void ggml_compute_forward_rms_norm(const struct ggml_compute_params *params,
                                   const struct ggml_tensor *src0, const struct ggml_tensor *src1,
                                   struct ggml_tensor *dst) {
    GGML_ASSERT(src1->type == GGML_TYPE_F32 && ggml_nelements(src1) == 1);
    const float eps = *(const float *)src1->data;
    const ggml_kernels *k = ggml_kernels_active();
    norm_rows(params, src0, dst,
              [k, eps](int n, float *y, const float *x) { k->vec_rms_norm_f32(n, y, x, eps); });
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
        const double sum = ggml_soft_max_sum(k, p, nc);

        const float t = (float)(1.0 / sum);
        k->vec_scale_f32(nc, p, p, t);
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
