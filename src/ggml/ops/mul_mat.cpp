// Matrix product dst = src0 (weights: F32, F16, Q4_0 or Q4_1) times src1
// (f32 activations), one output element per weight row and activation row.
//
// Normal orientation (packed weight rows): INIT brings src1 into the weight's
// format once, into the work buffer; COMPUTE splits the weight rows over the
// tasks in ceiling chunks, so every task reads its own share of the weights
// and writes whole result columns.
//
// Transposed weights (row stride smaller than element stride, a transposed
// view): INIT zeroes the regions of the work buffer the tasks use; COMPUTE
// splits the activation columns, each task accumulating a private copy of the
// whole result in its own region of the buffer, 16 elements apart from the
// next; FINALIZE adds the copies in task order.
#include "ggml/cpu_features.h"
#include "ggml/kernels/kernels.h"
#include "ggml/ops/ops.h"

#include <cstdint>

// The assertion texts compare signed strides with sizes.
#pragma GCC diagnostic ignored "-Wsign-compare"

namespace {

// ---------------------------------------------------------------- helpers

// Rows [*r0, *r1) of a ceiling-chunk split of n items over nth tasks.
void chunk(int64_t n, int ith, int nth, int64_t *r0, int64_t *r1) {
    const int64_t dr = (n + nth - 1) / nth;
    const int64_t a = dr * ith;
    *r0 = a < n ? a : n;
    *r1 = a + dr < n ? a + dr : n;
}

// A work buffer shorter than what the kernel is about to touch is a broken
// precondition (the caller's context may have had no room for it).
void check_work(const ggml_compute_params *params, size_t need) {
    GGML_ASSERT(need <= params->wsize);
    GGML_ASSERT(need == 0 || params->wdata != NULL);
}

const char *at(const ggml_tensor *t, int64_t offs) { return (const char *)t->data + offs; }

} // namespace

void ggml_vec_dot_f32(int n, float *s, const float *x, const float *y) {
    ggml_kernels_active()->type[GGML_TYPE_F32].vec_dot(n, s, x, y);
}

void ggml_vec_dot_f16(int n, float *s, const ggml_fp16_t *x, const ggml_fp16_t *y) {
    ggml_kernels_active()->type[GGML_TYPE_F16].vec_dot(n, s, x, y);
}

size_t ggml_mul_mat_work_size(enum ggml_type type0, bool transposed, int64_t n_src1,
                              int64_t n_dst, int n_tasks) {
    if (transposed) {
        return (size_t)n_tasks * (size_t)n_dst * sizeof(float);
    }
    switch (type0) {
    case GGML_TYPE_F32:
        return 0;
    case GGML_TYPE_F16:
    case GGML_TYPE_Q4_0:
    case GGML_TYPE_Q4_1:
        return (GGML_TYPE_SIZE[type0] * (size_t)n_src1) / GGML_BLCK_SIZE[type0];
    default:
        GGML_ASSERT(false);
    }
}

void ggml_compute_forward_mul_mat(const struct ggml_compute_params *params,
                                  const struct ggml_tensor *src0, const struct ggml_tensor *src1,
                                  struct ggml_tensor *dst) {
    const int ne00 = src0->ne[0];
    const int ne01 = src0->ne[1];
    const int ne02 = src0->ne[2];
    const int ne03 = src0->ne[3];

    const int ne10 = src1->ne[0];
    const int ne11 = src1->ne[1];
    const int ne12 = src1->ne[2];
    const int ne13 = src1->ne[3];

    const int ne0 = dst->ne[0];
    const int ne1 = dst->ne[1];
    const int ne2 = dst->ne[2];
    const int ne3 = dst->ne[3];

    const int nb00 = (int)src0->nb[0];
    const int nb01 = (int)src0->nb[1];
    const int nb02 = (int)src0->nb[2];
    const int nb03 = (int)src0->nb[3];

    const int nb10 = (int)src1->nb[0];
    const int nb11 = (int)src1->nb[1];
    const int nb12 = (int)src1->nb[2];
    const int nb13 = (int)src1->nb[3];

    const int nb0 = (int)dst->nb[0];
    const int nb1 = (int)dst->nb[1];
    const int nb2 = (int)dst->nb[2];
    const int nb3 = (int)dst->nb[3];

    const enum ggml_type type = src0->type;

    // Shape and layout checks, in every phase. F32 weights are checked the
    // same way: a hand-built node must not make the kernel read or write
    // outside its operands.
    GGML_ASSERT(ne02 == ne12);
    GGML_ASSERT(ne03 == ne13);
    GGML_ASSERT(ne2 == ne12);
    GGML_ASSERT(ne3 == ne13);
    switch (type) {
    case GGML_TYPE_F32:
        GGML_ASSERT(nb00 == sizeof(float) || nb01 == sizeof(float));
        break;
    case GGML_TYPE_F16:
        GGML_ASSERT(nb00 == sizeof(ggml_fp16_t) || nb01 == sizeof(ggml_fp16_t));
        break;
    case GGML_TYPE_Q4_0:
        GGML_ASSERT(nb00 == (int) GGML_TYPE_SIZE[GGML_TYPE_Q4_0] || nb01 == (int) GGML_TYPE_SIZE[GGML_TYPE_Q4_0]);
        break;
    case GGML_TYPE_Q4_1:
        GGML_ASSERT(nb00 == (int) GGML_TYPE_SIZE[GGML_TYPE_Q4_1] || nb01 == (int) GGML_TYPE_SIZE[GGML_TYPE_Q4_1]);
        break;
    default:
        GGML_ASSERT(false);
    }
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb0 <= nb1);
    GGML_ASSERT(nb1 <= nb2);
    GGML_ASSERT(nb2 <= nb3);
    GGML_ASSERT(ne0 == ne01);
    GGML_ASSERT(ne1 == ne11);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);

    const ggml_type_kernels *k = &ggml_kernels_active()->type[type];

    const int ith = params->ith;
    const int nth = params->nth;

    if (nb01 < nb00) {
        // ------------------------------------------------ transposed weights
        const int64_t ne = (int64_t)ne0 * ne1 * ne2 * ne3;
        const size_t esize = type == GGML_TYPE_F16 ? sizeof(ggml_fp16_t) : sizeof(float);
        // all nth regions, the last without its gap
        const size_t need = ((size_t)(nth - 1) * (size_t)(ne + 16) + (size_t)ne) * esize;
        check_work(params, need);

        if (params->type == GGML_TASK_INIT) {
            // the regions the tasks accumulate into (the rest of a shared
            // buffer, sized for the widest node of a pass, is not read here)
            if (need > 0) {
                memset(params->wdata, 0, need);
            }
            return;
        }

        if (params->type == GGML_TASK_COMPUTE) {
            int64_t ic0, ic1;
            chunk(ne10, ith, nth, &ic0, &ic1);
            if (ic0 >= ic1) {
                return;
            }
            // f16 partial results are updated in groups of 32 elements
            if (type == GGML_TYPE_F16 && ne01 % 32 != 0) {
                GGML_ASSERT(false);
            }
            char *region = (char *)params->wdata + (size_t)ith * (size_t)(ne + 16) * esize;
            // every result row takes its columns in order; the columns run
            // outermost so that the weights are read in memory order (a
            // column of every matrix, then the next)
            for (int i13 = 0; i13 < ne13; i13++) {
                for (int64_t ic = ic0; ic < ic1; ic++) {
                    for (int i12 = 0; i12 < ne12; i12++) {
                        const char *x =
                            at(src0, ic * nb00 + (int64_t)i12 * nb02 + (int64_t)i13 * nb03);
                        for (int i11 = 0; i11 < ne11; i11++) {
                            const int64_t row =
                                (((int64_t)i13 * ne2 + i12) * ne1 + i11) * (int64_t)ne0;
                            const float v = *(const float *)at(
                                src1, ic * nb10 + (int64_t)i11 * nb11 + (int64_t)i12 * nb12 +
                                          (int64_t)i13 * nb13);
                            k->vec_mad(ne01, region + row * (int64_t)esize, x, v);
                        }
                    }
                }
            }
            return;
        }

        // FINALIZE: sum the regions in task order
        int64_t i0, i1;
        chunk(ne, ith, nth, &i0, &i1);
        float *out = (float *)dst->data;
        const size_t stride = (size_t)(ne + 16);
        if (type == GGML_TYPE_F16) {
            const ggml_fp16_t *w = (const ggml_fp16_t *)params->wdata;
            for (int64_t i = i0; i < i1; i++) {
                float s = GGML_FP16_TO_FP32(w[i]);
                for (int t = 1; t < nth; t++) {
                    s = s + GGML_FP16_TO_FP32(w[t * stride + i]);
                }
                out[i] = s;
            }
        } else {
            const float *w = (const float *)params->wdata;
            for (int64_t i = i0; i < i1; i++) {
                float s = w[i];
                for (int t = 1; t < nth; t++) {
                    s = s + w[t * stride + i];
                }
                out[i] = s;
            }
        }
        return;
    }

    // ---------------------------------------------------- normal orientation
    if (params->type == GGML_TASK_FINALIZE) {
        return;
    }

    const int64_t nrows1 = (int64_t)ne11 * ne12 * ne13;
    // bytes of one converted activation row
    const size_t row_size = (size_t)ne10 * GGML_TYPE_SIZE[type] / GGML_BLCK_SIZE[type];

    if (type == GGML_TYPE_F32 || type == GGML_TYPE_Q4_0 || type == GGML_TYPE_Q4_1) {
        GGML_ASSERT(nb10 == sizeof(float));
    }

    if (type != GGML_TYPE_F32) {
        if (type == GGML_TYPE_F16) {
            // halves of the converted src1
            const size_t id = (size_t)ne10 * (size_t)nrows1;
            GGML_ASSERT(id*sizeof(ggml_fp16_t) <= params->wsize);
        }
        check_work(params, ggml_mul_mat_work_size(type, false, nrows1 * ne10, 0, nth));
    }

    if (params->type == GGML_TASK_INIT) {
        if (type == GGML_TYPE_F32) {
            return;
        }
        char *w = (char *)params->wdata;
        for (int i13 = 0; i13 < ne13; i13++) {
            for (int i12 = 0; i12 < ne12; i12++) {
                for (int i11 = 0; i11 < ne11; i11++) {
                    const int64_t offs =
                        (int64_t)i11 * nb11 + (int64_t)i12 * nb12 + (int64_t)i13 * nb13;
                    if (nb10 == sizeof(float)) {
                        k->from_float((const float *)at(src1, offs), w, ne10);
                    } else {
                        // strided f16 source rows: element by element, the same rounding
                        ggml_fp16_t *h = (ggml_fp16_t *)w;
                        for (int i10 = 0; i10 < ne10; i10++) {
                            h[i10] = GGML_FP32_TO_FP16(
                                *(const float *)at(src1, offs + (int64_t)i10 * nb10));
                        }
                    }
                    w += row_size;
                }
            }
        }
        return;
    }

    // COMPUTE: ceiling chunks of weight rows, handed to the kernel as one block
    // per matrix (i02, i03) they touch
    const int64_t nr = (int64_t)ne01 * ne02 * ne03;
    int64_t ir0, ir1;
    chunk(nr, ith, nth, &ir0, &ir1);

    const size_t w_row_bytes = (size_t)ne00 * GGML_TYPE_SIZE[type] / GGML_BLCK_SIZE[type];
    for (int64_t ir = ir0; ir < ir1;) {
        const int64_t i03 = ir / ((int64_t)ne02 * ne01);
        const int64_t i02 = (ir - i03 * ne02 * ne01) / ne01;
        const int64_t i01 = ir - i03 * ne02 * ne01 - i02 * ne01;
        // rows of this matrix in the task's range
        const int64_t rows = ne01 - i01 < ir1 - ir ? ne01 - i01 : ir1 - ir;

        ggml_mul_mat_block b;
        b.n = ne00;
        b.nr = (int)rows;
        b.nc = ne11;
        b.w = at(src0, i01 * nb01 + i02 * nb02 + i03 * nb03);
        b.w_stride = (size_t)nb01;
        if (type == GGML_TYPE_F32) {
            b.x = at(src1, i02 * nb12 + i03 * nb13);
            b.x_stride = (size_t)nb11;
            b.d = (char *)dst->data + i01 * nb0 + i02 * nb2 + i03 * nb3;
            b.d_stride = (size_t)nb1;
        } else {
            const int64_t r = (i03 * ne12 + i02) * ne11;
            b.x = (const char *)params->wdata + r * (int64_t)row_size;
            b.x_stride = row_size;
            b.d = (char *)dst->data + i01 * 4 + i02 * nb2 + i03 * nb3;
            b.d_stride = (size_t)ne0 * 4;
        }
        // rows far apart (one matrix of a head-interleaved view) are not
        // fetched ahead by the kernels: the rows of this task's next matrix
        // are asked for now, while this one is worked on
        if (b.w_stride > 2 * w_row_bytes && ir + rows < ir1) {
            // this block ended its matrix: the next one starts at its row 0
            const bool same_i03 = i02 + 1 < ne02;
            const char *next = at(src0, (same_i03 ? i02 + 1 : 0) * nb02 + (same_i03 ? i03 : i03 + 1) * nb03);
            const int64_t n = ne01 < ir1 - ir - rows ? ne01 : ir1 - ir - rows;
            for (int64_t r = 0; r < n; r++) {
                for (size_t l = 0; l < w_row_bytes; l += 64) {
                    __builtin_prefetch(next + r * nb01 + l, 0, 3);
                }
            }
        }
        if (b.nc == 1) {
            k->mul_col(&b);
        } else if (b.nc > 1) {
            k->mul_tile(&b);
        }
        ir += rows;
    }
}
