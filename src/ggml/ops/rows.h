// Row splits shared by the multi-task kernels and small row addressing helpers.
#pragma once

#include "ggml/ggml-impl.h"

// A half-open range of rows [begin, end).
struct ggml_row_range {
    int begin;
    int end;
};

// Even chunks: nr / nth rows per task, the last task also takes the remainder.
static inline ggml_row_range ggml_rows_even(int nr, int ith, int nth) {
    const int dr = nr / nth;
    const int begin = ith * dr;
    const int end = ith == nth - 1 ? nr : begin + dr;
    return {begin, end};
}

// Ceiling chunks: ceil(nr / nth) rows per task; late tasks may get none.
static inline ggml_row_range ggml_rows_ceil(int nr, int ith, int nth) {
    const int64_t dr = ((int64_t)nr + nth - 1) / nth;
    const int64_t begin = (int64_t)ith * dr;
    int64_t end = begin + dr;
    if (end > nr) {
        end = nr;
    }
    if (begin >= end) {
        return {0, 0};
    }
    return {(int)begin, (int)end};
}

// Calls row(i1, i2, i3) for each row of a tensor of shape ne that task ith of
// nth takes: ceiling chunks of the rows counted in (i3, i2, i1) order.
template <typename Row>
inline void ggml_rows_walk(const int ne[4], int ith, int nth, Row row) {
    const int n1 = ne[1];
    const int n12 = ne[1] * ne[2];
    if (n12 <= 0 || ne[3] <= 0) {
        return;
    }
    const ggml_row_range rows = ggml_rows_ceil(n12 * ne[3], ith, nth);
    for (int r = rows.begin; r < rows.end; r++) {
        const int i3 = r / n12;
        const int i2 = (r - i3 * n12) / n1;
        row(r - i3 * n12 - i2 * n1, i2, i3);
    }
}

// Address of row r of a tensor addressed as flat rows (dimensions 1 to 3
// folded into one with stride nb[1]).
static inline char *ggml_flat_row(const struct ggml_tensor *t, int r) {
    return (char *)t->data + (size_t)r * t->nb[1];
}

// Address of row (i1, i2, i3) of a tensor at its own strides.
static inline char *ggml_row_at(const struct ggml_tensor *t, int i1, int i2, int i3) {
    return (char *)t->data + (size_t)i1 * t->nb[1] + (size_t)i2 * t->nb[2] + (size_t)i3 * t->nb[3];
}

// Reads an f32 through one of the half tables: round to half, look up, widen.
static inline float ggml_table_f32(const ggml_fp16_t *table, float x) {
    return GGML_FP16_TO_FP32(table[ggml_compute_fp32_to_fp16(x)]);
}

// True in the phases in which the kernels of this library have nothing to do.
static inline bool ggml_phase_skip(const struct ggml_compute_params *params) {
    return params->type == GGML_TASK_INIT || params->type == GGML_TASK_FINALIZE;
}
