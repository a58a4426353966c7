// Element-wise kernels: copy with type conversion, binary arithmetic, the
// unary operators, sums and means, repetition, scaling and row gathering.
//
// Every kernel checks its preconditions first and then does its work in the
// compute phase only. The loops are plain element-by-element evaluations; any
// vectorised variant must give the same bits.
#include "ggml/ggml-impl.h"
#include "ggml/cpu_features.h"
#include "ggml/kernels/kernels.h"
#include "ggml/ops/rows.h"
#include "ggml/ops/ops.h"

#include <cmath>
#include <cstring>

// ---------------------------------------------------------------- DUP / CPY

namespace {

// Stores element src (of type stype) into dst (of type dtype), converting
// between f16 and f32 when the types differ.
inline void dup_element(const char *src, ggml_type stype, char *dst, ggml_type dtype) {
    // The caller admits only f16 and f32, so unequal types leave exactly the two conversions
    // below. Values move through local variables with memcpy because a char pointer into tensor
    // data may not be read as another type without regard to alignment and aliasing.
    if (stype == dtype) {
        std::memcpy(dst, src, GGML_TYPE_SIZE[stype]);
    } else if (stype == GGML_TYPE_F16) { // f16 -> f32
        ggml_fp16_t h;
        std::memcpy(&h, src, sizeof h);
        const float f = GGML_FP16_TO_FP32(h);
        std::memcpy(dst, &f, sizeof f);
    } else { // f32 -> f16
        float f;
        std::memcpy(&f, src, sizeof f);
        const ggml_fp16_t h = ggml_compute_fp32_to_fp16(f);
        std::memcpy(dst, &h, sizeof h);
    }
}

} // namespace

// Writes the elements of src0 in index order, dimension 0 fastest, into a packed dst. There are
// three paths, from fastest to most general: one block copy, one row at a time, and one element at
// a time through dup_element. Whichever path is taken, the values in dst must come out the same.
void ggml_compute_forward_dup(const struct ggml_compute_params *params,
                              const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    // The work is not divided: task 0 copies the whole tensor, and the running output pointer
    // below depends on that.
    GGML_ASSERT(params->ith == 0);
    // The row and element paths only ever advance the output pointer by the size of what they
    // wrote, so dst may not have gaps.
    GGML_ASSERT(ggml_is_contiguous(dst));
    // Only the element counts have to agree, not the shapes: a 4 by 6 source may fill a dst of 24
    // elements in one row.
    GGML_ASSERT(ggml_nelements(dst) == ggml_nelements(src0));

    if (src0->type != GGML_TYPE_F16 && src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    if (dst->type != GGML_TYPE_F16 && dst->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }

    // The assertions come before this test, so they also run in the phases where no data is
    // touched.
    if (ggml_phase_skip(params)) {
        return;
    }

    const ggml_type stype = src0->type;
    const ggml_type dtype = dst->type;
    const size_t ssize = GGML_TYPE_SIZE[stype];
    const size_t dsize = GGML_TYPE_SIZE[dtype];

    // Both conditions are needed. With equal types but gaps or permuted dimensions the byte order
    // differs from the index order, and with different types the bytes themselves differ.
    if (ggml_is_contiguous(src0) && stype == dtype) {
        std::memcpy(dst->data, src0->data, (size_t)ggml_nelements(dst) * dsize);
        return;
    }

    const int ne00 = src0->ne[0];
    const int ne01 = src0->ne[1];
    const int ne02 = src0->ne[2];
    const int ne03 = src0->ne[3];
    const size_t nb00 = src0->nb[0];

    char *out = (char *)dst->data;

    // Rows may still lie apart here. With ne0 = 4 and nb1 = 32 for f32, each row supplies 16 bytes
    // and the next 16 are skipped, since the row address is computed afresh from the indices.
    if (nb00 == ssize) {
        // elements packed within rows: one row at a time, converted by the
        // half row conversions
        const ggml_type_kernels &half = ggml_kernels_active()->type[GGML_TYPE_F16];
        for (int i03 = 0; i03 < ne03; i03++) {
            for (int i02 = 0; i02 < ne02; i02++) {
                for (int i01 = 0; i01 < ne01; i01++) {
                    const char *row = ggml_row_at(src0, i01, i02, i03);
                    if (stype == dtype) {
                        // With equal types nb00 equals both element sizes, so this is also the
                        // number of bytes that out advances by.
                        std::memcpy(out, row, (size_t)ne00 * nb00);
                    } else if (stype == GGML_TYPE_F32) {
                        half.from_float((const float *)row, out, ne00);
                    } else {
                        half.to_float(row, (float *)out, ne00);
                    }
                    // The step is counted in dst's element size, not the source's: a row of 4
                    // floats stored as f16 advances out by 8 bytes.
                    out += (size_t)ne00 * dsize;
                }
            }
        }
        return;
    }

    // strided elements
    for (int i03 = 0; i03 < ne03; i03++) {
        // Dimension 0 has a stride of its own here, as in a transposed matrix. A packed f32 matrix
        // with ne = {3, 2} has nb = {4, 12}; transposed it has ne = {2, 3} and nb = {12, 4}, so
        // row 0 is read at bytes 0 and 12 and row 1 at bytes 4 and 16, while dst is filled without
        // gaps.
        for (int i02 = 0; i02 < ne02; i02++) {
            for (int i01 = 0; i01 < ne01; i01++) {
                const char *row = ggml_row_at(src0, i01, i02, i03);
                for (int i00 = 0; i00 < ne00; i00++) {
                    dup_element(row + (size_t)i00 * nb00, stype, out, dtype);
                    out += dsize;
                }
            }
        }
    }
}

// ---------------------------------------------------------------- ADD

void ggml_compute_forward_add(const struct ggml_compute_params *params,
                              const struct ggml_tensor *src0, const struct ggml_tensor *src1,
                              struct ggml_tensor *dst) {
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }

    const size_t nb0 = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    const size_t nb10 = src1->nb[0];

    // No broadcasting: the three tensors have equal shapes, which lets one flat row number r
    // address the matching row in each of them.
    GGML_ASSERT(ggml_are_same_shape(src0, src1) && ggml_are_same_shape(src0, dst));
    // dst and src0 must be packed within rows because both branches index them as plain float
    // arrays. Only src1 may have a stride between its elements.
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb00 == sizeof(float));

    if (ggml_phase_skip(params)) {
        return;
    }

    const int ith = params->ith;
    const int nth = params->nth;
    const int nr = ggml_nrows(src0);
    const int nc = src0->ne[0];

    // The row kernel takes plain float pointers, so it can be used only when src1 is packed too.
    if (nb10 == sizeof(float)) {
        const ggml_row_range rows = ggml_rows_even(nr, ith, nth);
        const ggml_kernels *k = ggml_kernels_active();
        for (int r = rows.begin; r < rows.end; r++) {
            k->vec_add_f32(nc, (float *)ggml_flat_row(dst, r), (const float *)ggml_flat_row(src0, r),
                           (const float *)ggml_flat_row(src1, r));
        }
    } else {
        // strided src1 elements: rows interleaved over the tasks
        for (int r = ith; r < nr; r += nth) {
            // Task ith takes every nth-th row: with 8 rows and 3 tasks, task 1 gets rows 1, 4 and
            // 7 and task 2 gets rows 2 and 5. No row belongs to two tasks, so the writes need no
            // locking.
            const float *x = (const float *)ggml_flat_row(src0, r);
            const char *y = ggml_flat_row(src1, r);
            float *z = (float *)ggml_flat_row(dst, r);
            for (int i = 0; i < nc; i++) {
                float yi;
                // The stride is in bytes and need not be that of a float array, hence the byte
                // address and the copy into a local.
                std::memcpy(&yi, y + (size_t)i * nb10, sizeof yi);
                z[i] = x[i] + yi;
            }
        }
    }
}

// ---------------------------------------------------------------- SUB, MUL, DIV

namespace {

// Each task its chunk of the flat rows of src0; src1 rows are packed floats.
// row(n, z, x, y) computes one row.
template <typename Row>
void binary_f32(const struct ggml_compute_params *params, const struct ggml_tensor *src0,
                const struct ggml_tensor *src1, struct ggml_tensor *dst, Row row) {
    // Only the type of src0 is tested. The caller must supply src1 and dst as f32 tensors with
    // packed rows and at least the row count and row length of src0, since those alone bound the
    // loops.
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    if (ggml_phase_skip(params)) {
        return;
    }
    const ggml_row_range rows = ggml_rows_ceil(ggml_nrows(src0), params->ith, params->nth);
    const int nc = src0->ne[0];
    for (int r = rows.begin; r < rows.end; r++) {
        row(nc, (float *)ggml_flat_row(dst, r), (const float *)ggml_flat_row(src0, r),
            (const float *)ggml_flat_row(src1, r));
    }
}

// The row of an element-wise operator op.
template <typename Op> auto row_of(Op op) {
    // The operator is captured by value, so the returned row function stays valid after row_of has
    // returned.
    return [op](int n, float *z, const float *x, const float *y) {
        for (int i = 0; i < n; i++) {
            z[i] = op(x[i], y[i]);
        }
    };
}

} // namespace

void ggml_compute_forward_sub(const struct ggml_compute_params *params,
                              const struct ggml_tensor *src0, const struct ggml_tensor *src1,
                              struct ggml_tensor *dst) {
    binary_f32(params, src0, src1, dst, row_of([](float a, float b) { return a - b; }));
}

void ggml_compute_forward_mul(const struct ggml_compute_params *params,
                              const struct ggml_tensor *src0, const struct ggml_tensor *src1,
                              struct ggml_tensor *dst) {
    // The kernel table entry takes the same arguments (n, z, x, y) as a function from row_of, so
    // it is passed as the row function directly.
    binary_f32(params, src0, src1, dst, ggml_kernels_active()->vec_mul_f32);
}

void ggml_compute_forward_div(const struct ggml_compute_params *params,
                              const struct ggml_tensor *src0, const struct ggml_tensor *src1,
                              struct ggml_tensor *dst) {
    // Zero divisors are not tested and follow IEEE arithmetic: 1 / 0 gives infinity and 0 / 0
    // gives NaN.
    binary_f32(params, src0, src1, dst, row_of([](float a, float b) { return a / b; }));
}

// ---------------------------------------------------------------- unary operators

namespace {

// Each task its chunk of the flat rows, y = op(x) element by element.
template <typename Op>
void unary_f32(const struct ggml_compute_params *params, const struct ggml_tensor *src0,
               struct ggml_tensor *dst, Op op) {
    // As in binary_f32, only src0 is tested: dst must hold packed f32 rows of the same shape.
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    if (ggml_phase_skip(params)) {
        return;
    }
    const ggml_row_range rows = ggml_rows_ceil(ggml_nrows(src0), params->ith, params->nth);
    const int nc = src0->ne[0];
    for (int r = rows.begin; r < rows.end; r++) {
        const float *x = (const float *)ggml_flat_row(src0, r);
        float *y = (float *)ggml_flat_row(dst, r);
        for (int i = 0; i < nc; i++) {
            y[i] = op(x[i]);
        }
    }
}

// Edits the bit pattern of x: bits in clear are zeroed first, then bits in flip are inverted, so a
// bit named in both ends up set. Working on bits touches nothing but the named bits, which also
// holds for zeros and NaNs.
inline float with_bits(float x, uint32_t clear, uint32_t flip) {
    return ggml_bits_fp32((ggml_fp32_bits(x) & ~clear) ^ flip);
}

} // namespace

void ggml_compute_forward_sqr(const struct ggml_compute_params *params,
                              const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    unary_f32(params, src0, dst, [](float x) { return x * x; });
}

void ggml_compute_forward_sqrt(const struct ggml_compute_params *params,
                               const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    // The root is taken in double and rounded to float at the end. A negative input gives NaN.
    unary_f32(params, src0, dst, [](float x) { return (float)sqrt((double)x); });
}

void ggml_compute_forward_abs(const struct ggml_compute_params *params,
                              const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    // Clears the sign bit: -2.0 is 0xC0000000 and becomes 0x40000000, which is 2.0. Negative zero
    // becomes positive zero.
    unary_f32(params, src0, dst, [](float x) { return with_bits(x, 0x80000000u, 0); });
}

void ggml_compute_forward_sgn(const struct ggml_compute_params *params,
                              const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    // Both comparisons are false for NaN and for either zero, so all of these give 0.
    unary_f32(params, src0, dst, [](float x) { return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f); });
}

void ggml_compute_forward_neg(const struct ggml_compute_params *params,
                              const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    // Inverts the sign bit: 1.0 is 0x3F800000 and becomes 0xBF800000, which is -1.0. Zero changes
    // sign as well, which 0 - x would not do for positive zero.
    unary_f32(params, src0, dst, [](float x) { return with_bits(x, 0, 0x80000000u); });
}

void ggml_compute_forward_step(const struct ggml_compute_params *params,
                               const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    // The comparison is strict, so an input of exactly 0 gives 0, as does NaN.
    unary_f32(params, src0, dst, [](float x) { return x > 0.0f ? 1.0f : 0.0f; });
}

void ggml_compute_forward_relu(const struct ggml_compute_params *params,
                               const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    // NaN fails the comparison and gives 0, and negative zero comes out as positive zero.
    unary_f32(params, src0, dst, [](float x) { return x > 0.0f ? x : 0.0f; });
}

// ---------------------------------------------------------------- SUM, MEAN

void ggml_compute_forward_sum(const struct ggml_compute_params *params,
                              const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    // The rows are not divided by ith and nth: one call walks the whole tensor and stores a single
    // float at the start of dst.
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    if (ggml_phase_skip(params)) {
        return;
    }
    double sum = 0.0;
    for (int i03 = 0; i03 < src0->ne[3]; i03++) {
        for (int i02 = 0; i02 < src0->ne[2]; i02++) {
            for (int i01 = 0; i01 < src0->ne[1]; i01++) {
                const float *x = (const float *)ggml_row_at(src0, i01, i02, i03);
                for (int i00 = 0; i00 < src0->ne[0]; i00++) {
                    // Accumulating in double keeps small terms that float would lose: 1e8 + 1 -
                    // 1e8 gives 1 here, but 0 if each partial sum were rounded to float. The order
                    // of the additions is part of the result's exact bits.
                    sum += (double)x[i00];
                }
            }
        }
    }
    *(float *)dst->data = (float)sum;
}

// Averages along dimension 0 only, giving one value per row of src0. Like the sum, it handles all
// rows in one call.
void ggml_compute_forward_mean(const struct ggml_compute_params *params,
                               const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    if (ggml_phase_skip(params)) {
        return;
    }
    const int ne00 = src0->ne[0];
    for (int i03 = 0; i03 < src0->ne[3]; i03++) {
        for (int i02 = 0; i02 < src0->ne[2]; i02++) {
            for (int i01 = 0; i01 < src0->ne[1]; i01++) {
                const float *x = (const float *)ggml_row_at(src0, i01, i02, i03);
                double sum = 0.0;
                for (int i00 = 0; i00 < ne00; i00++) {
                    sum += (double)x[i00];
                }
                // The result goes to the first element of the dst row with the same three indices,
                // so dst needs the same outer dimensions as src0. The sum is rounded to float
                // before the division, and dividing in double instead could change the last bit.
                float *y = (float *)ggml_row_at(dst, i01, i02, i03);
                *y = (float)sum / (float)ne00;
            }
        }
    }
}

// ---------------------------------------------------------------- REPEAT

// Tiles src0 over dst in all four dimensions: dst row (i1, i2, i3) is made of
// dst.ne0 / ne00 copies of src0 row (i1 % ne01, i2 % ne02, i3 % ne03). For the
// usual two-dimensional case this is the plain row-by-row tiling. Each task
// fills its chunk of the rows of dst.
void ggml_compute_forward_repeat(const struct ggml_compute_params *params,
                                 const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    if (ggml_phase_skip(params)) {
        return;
    }
    const int ne00 = src0->ne[0];
    const int ne01 = src0->ne[1];
    const int ne02 = src0->ne[2];
    const int ne03 = src0->ne[3];
    // Has to come before the division and the remainders below, which would otherwise divide by
    // zero.
    if (ne00 <= 0 || ne01 <= 0 || ne02 <= 0 || ne03 <= 0) {
        return; // nothing to tile with
    }
    // Counts whole copies only: a dst row of 6 over a source row of 3 takes 2 copies. The dst row
    // length should therefore be a multiple of ne00.
    const int nr0 = dst->ne[0] / ne00;
    const size_t row_bytes = (size_t)ne00 * sizeof(float);

    ggml_rows_walk(dst->ne, params->ith, params->nth, [&](int i1, int i2, int i3) {
        // The remainder wraps each index back into the source: with ne01 = 2, dst rows 0 to 4 read
        // source rows 0, 1, 0, 1, 0.
        const char *src = ggml_row_at(src0, i1 % ne01, i2 % ne02, i3 % ne03);
        char *out = ggml_row_at(dst, i1, i2, i3);
        for (int i0 = 0; i0 < nr0; i0++) {
            // Copy i0 starts i0 * ne00 elements into the row: with ne00 = 3 and 4-byte elements,
            // copy 1 starts at byte 12. The source row is copied as one block, so its floats must
            // be packed.
            std::memcpy(out + (size_t)i0 * ne00 * dst->nb[0], src, row_bytes);
        }
    });
}

// ---------------------------------------------------------------- SCALE

void ggml_compute_forward_scale(const struct ggml_compute_params *params,
                                const struct ggml_tensor *src0, const struct ggml_tensor *src1,
                                struct ggml_tensor *dst) {
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    // The factor is a one-element tensor, read below as a float, so src1 must hold f32.
    GGML_ASSERT(ggml_is_scalar(src1));

    if (ggml_phase_skip(params)) {
        return;
    }

    // Read only once the compute phase is reached, so the factor may still be produced by an
    // earlier operation.
    const float v = *(const float *)src1->data;
    const int nc = src0->ne[0];
    const ggml_row_range rows = ggml_rows_ceil(ggml_nrows(src0), params->ith, params->nth);

    // dst shares src0's storage, so this scales the values where they lie; a
    // separate dst receives the scaled source.
    const ggml_kernels *k = ggml_kernels_active();
    for (int r = rows.begin; r < rows.end; r++) {
        k->vec_scale_f32(nc, (float *)ggml_flat_row(dst, r), (const float *)ggml_flat_row(src0, r), v);
    }
}

// ---------------------------------------------------------------- GET_ROWS

void ggml_compute_forward_get_rows(const struct ggml_compute_params *params,
                                   const struct ggml_tensor *src0, const struct ggml_tensor *src1,
                                   struct ggml_tensor *dst) {
    const ggml_type type = src0->type;
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16 && type != GGML_TYPE_Q4_0 &&
        type != GGML_TYPE_Q4_1) {
        GGML_ASSERT(false);
    }

    // All elements of src1 count as indices, whatever its shape. They are read as one packed int32
    // array.
    const int nr = ggml_nelements(src1);
    const int nc = src0->ne[0];
    const int ne01 = src0->ne[1];
    const int32_t *ids = (const int32_t *)src1->data;

    // an index outside the table would read beyond it: refuse before writing
    for (int i = 0; i < nr; i++) {
        const int r = ids[i];
        // The loop covers the whole list and runs in every phase, so one bad index stops the call
        // before any row of dst is written.
        GGML_ASSERT(r >= 0 && r < ne01);
    }

    if (ggml_phase_skip(params)) {
        return;
    }

    // f16 and 4-bit rows are widened by the type's row expander
    void (*to_float)(const void *, float *, int) = ggml_kernels_active()->type[type].to_float;
    for (int i = 0; i < nr; i++) {
        // The row stride nb[1] is in bytes, which also suits the 4-bit types, whose elements have
        // no byte address of their own. Widening the index to size_t first keeps the product from
        // overflowing an int in a large table.
        const char *row = (const char *)src0->data + (size_t)ids[i] * src0->nb[1];
        // Output rows follow the order of the list, and an index may repeat: ids 2, 0, 2 give
        // source rows 2, 0 and 2 again. The output is f32 for every source type.
        float *out = (float *)ggml_flat_row(dst, i);
        if (type == GGML_TYPE_F32) {
            std::memcpy(out, row, (size_t)nc * sizeof(float));
        } else {
            to_float(row, out, nc);
        }
    }
}
