// Operator constructors and views. Each constructor checks its operands,
// creates the result (fresh storage, a view, or the operand itself), wires the
// operands and integer parameters into it and, for differentiable operators,
// gives it a gradient tensor. Nothing is computed here.
//
// Creation order matters for arena accounting: the result first, then its
// gradient, then any parameter tensor.
#include "ggml-impl.h"
#include "ops/ops.h"

#include <cstring>
#include <initializer_list>

namespace {

// The creation primitive reports a full arena on standard output and yields
// no tensor; a constructor cannot continue without its result, so it stops.
struct ggml_tensor *require(struct ggml_tensor *tensor) {
    GGML_ASSERT(tensor != NULL);
    return tensor;
}

// Only the first n_dims entries of ne are read, so callers may pass a shorter array: ggml_sum
// passes the address of a single int with n_dims 1.
struct ggml_tensor *new_fresh(struct ggml_context *ctx, enum ggml_type type, int n_dims,
                              const int *ne) {
    return require(ggml_new_tensor_impl(ctx, type, n_dims, ne, nullptr));
}

// A view on a's storage from byte offset on.
struct ggml_tensor *new_on(struct ggml_context *ctx, enum ggml_type type, int n_dims,
                           const int *ne, const struct ggml_tensor *a, size_t offset = 0) {
    // Callers that need other strides than the ones the view is created with, such as strided_view
    // and ggml_view_2d, overwrite nb afterwards.
    return require(ggml_new_view_impl(ctx, type, n_dims, ne, a, offset));
}

struct ggml_tensor *dup_of(struct ggml_context *ctx, const struct ggml_tensor *a) {
    return require(ggml_dup_tensor(ctx, a));
}

// The view shares a's storage, so a kernel that writes its result through it overwrites a's
// values.
struct ggml_tensor *view_of(struct ggml_context *ctx, const struct ggml_tensor *a) {
    return require(ggml_view_tensor(ctx, a));
}

// A gradient of the result's own type and extents, created right after it.
struct ggml_tensor *grad_for(struct ggml_context *ctx, bool is_node,
                             const struct ggml_tensor *result) {
    // The constructors decide is_node from their operands' grad pointers, so a gradient given to a
    // parameter spreads from result to result. A null grad here ends that chain for everything
    // built on this result.
    return is_node ? dup_of(ctx, result) : nullptr;
}

// Integer-parameter tensor of 3 I32 elements; like any tensor it follows the
// scratch buffer when one is installed.
struct ggml_tensor *new_params3(struct ggml_context *ctx) {
    return require(ggml_new_params_impl(ctx, GGML_TYPE_I32, 3));
}

// ------------------------------------------------------------ element-wise

struct ggml_tensor *unary_impl(struct ggml_context *ctx, struct ggml_tensor *a, bool inplace,
                               enum ggml_op op) {
    // An in-place result gets no gradient even when a has one, so the gradient chain ends at it
    // without a stop.
    const bool is_node = !inplace && a->grad != nullptr;

    struct ggml_tensor *result = inplace ? view_of(ctx, a) : dup_of(ctx, a);

    result->op = op;
    result->grad = grad_for(ctx, is_node, result);
    result->src0 = a;
    result->src1 = nullptr;

    return result;
}

struct ggml_tensor *binary_impl(struct ggml_context *ctx, struct ggml_tensor *a,
                                struct ggml_tensor *b, bool inplace, enum ggml_op op) {
    // There is no broadcasting: an operand of smaller extents has to go through ggml_repeat first.
    GGML_ASSERT(ggml_are_same_shape(a, b));

    const bool is_node = !inplace && (a->grad != nullptr || b->grad != nullptr);

    // In place, the result takes over a's storage and not b's, so the order of the operands
    // matters even for a commutative operator.
    struct ggml_tensor *result = inplace ? view_of(ctx, a) : dup_of(ctx, a);

    result->op = op;
    result->grad = grad_for(ctx, is_node, result);
    result->src0 = a;
    result->src1 = b;

    return result;
}

// Position operators: a view of a with a 3-element I32 parameter tensor, or
// 4 elements when a rotary base is given (its f32 bits in the fourth).
struct ggml_tensor *rope_impl(struct ggml_context *ctx, struct ggml_tensor *a, int n_past,
                              int n_rot, int mode, const float *base, enum ggml_op op) {
    GGML_ASSERT(n_past >= 0);
    // The operator has no gradient. An operand that carries one stops the process here, instead of
    // yielding a result that silently drops out of the gradient chain.
    if (a->grad != nullptr) {
        GGML_ASSERT(false);
    }

    struct ggml_tensor *result = view_of(ctx, a);

    // The parameters are written while the graph is being built, so their storage has to exist
    // now. The operator code is the same with and without a base, so the element count, 4 or 3, is
    // what tells the two forms apart in the node.
    struct ggml_tensor *b =
        base != nullptr ? require(ggml_new_params_impl(ctx, GGML_TYPE_I32, 4)) : new_params3(ctx);
    ((int32_t *)b->data)[0] = n_past;
    ((int32_t *)b->data)[1] = n_rot;
    ((int32_t *)b->data)[2] = mode;
    // The bits are stored, not the converted number, so no fraction is lost: a base of 10000.0f
    // becomes the integer 1176256512 (0x461C4000), and the reader must turn the bits back into a
    // float.
    if (base != nullptr) {
        ((int32_t *)b->data)[3] = (int32_t)ggml_fp32_bits(*base);
    }

    result->op = op;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = b;

    return result;
}

struct ggml_tensor *conv_1d_impl(struct ggml_context *ctx, struct ggml_tensor *a,
                                 struct ggml_tensor *b, int ne0, enum ggml_op op) {
    if (a->grad != nullptr || b->grad != nullptr) {
        GGML_ASSERT(false);
    }

    // The third extent of a is the number of output channels. With a of [3, 80, 512] and ne0 of
    // 1500 the result is [1500, 512].
    const int ne[2] = {ne0, a->ne[2]};
    struct ggml_tensor *result = new_fresh(ctx, GGML_TYPE_F32, 2, ne);

    result->op = op;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = b;

    return result;
}

} // namespace

// Defines three functions per operator: the _impl form with the inplace flag and two wrappers that
// fix the flag. They have external linkage, and the macro ends without needing a semicolon at its
// uses.
#define GGML_UNARY_OP(name, OP)                                                                    \
    struct ggml_tensor *ggml_##name##_impl(struct ggml_context *ctx, struct ggml_tensor *a,        \
                                           bool inplace) {                                         \
        return unary_impl(ctx, a, inplace, OP);                                                    \
    }                                                                                              \
    struct ggml_tensor *ggml_##name(struct ggml_context *ctx, struct ggml_tensor *a) {             \
        return ggml_##name##_impl(ctx, a, false);                                                  \
    }                                                                                              \
    struct ggml_tensor *ggml_##name##_inplace(struct ggml_context *ctx, struct ggml_tensor *a) {   \
        return ggml_##name##_impl(ctx, a, true);                                                   \
    }

// The same three functions for two operands. The _inplace form puts its result into the storage of
// a; b is only recorded as an operand.
#define GGML_BINARY_OP(name, OP)                                                                   \
    struct ggml_tensor *ggml_##name##_impl(struct ggml_context *ctx, struct ggml_tensor *a,        \
                                           struct ggml_tensor *b, bool inplace) {                  \
        return binary_impl(ctx, a, b, inplace, OP);                                                \
    }                                                                                              \
    struct ggml_tensor *ggml_##name(struct ggml_context *ctx, struct ggml_tensor *a,               \
                                    struct ggml_tensor *b) {                                       \
        return ggml_##name##_impl(ctx, a, b, false);                                               \
    }                                                                                              \
    struct ggml_tensor *ggml_##name##_inplace(struct ggml_context *ctx, struct ggml_tensor *a,     \
                                              struct ggml_tensor *b) {                             \
        return ggml_##name##_impl(ctx, a, b, true);                                                \
    }

// The operator code is all that distinguishes these constructors; the computation hangs on that
// code's row in the operator table. A new operator therefore needs both a line here and a row in
// the table, at the place its code has in the enum.
GGML_UNARY_OP(dup, GGML_OP_DUP)
GGML_UNARY_OP(sqr, GGML_OP_SQR)
GGML_UNARY_OP(sqrt, GGML_OP_SQRT)
GGML_UNARY_OP(abs, GGML_OP_ABS)
GGML_UNARY_OP(sgn, GGML_OP_SGN)
GGML_UNARY_OP(neg, GGML_OP_NEG)
GGML_UNARY_OP(step, GGML_OP_STEP)
GGML_UNARY_OP(relu, GGML_OP_RELU)
GGML_UNARY_OP(gelu, GGML_OP_GELU)
GGML_UNARY_OP(silu, GGML_OP_SILU)

GGML_BINARY_OP(add, GGML_OP_ADD)
GGML_BINARY_OP(sub, GGML_OP_SUB)
GGML_BINARY_OP(mul, GGML_OP_MUL)
GGML_BINARY_OP(div, GGML_OP_DIV)

// ------------------------------------------------------------ reductions and repeat

struct ggml_tensor *ggml_sum(struct ggml_context *ctx, struct ggml_tensor *a) {
    const bool is_node = a->grad != nullptr;

    const int ne = 1;
    // The sum keeps the type of a, unlike ggml_mean, whose result is F32 for any input type.
    struct ggml_tensor *result = new_fresh(ctx, a->type, 1, &ne);

    result->op = GGML_OP_SUM;
    result->grad = grad_for(ctx, is_node, result);
    result->src0 = a;
    result->src1 = nullptr;

    return result;
}

struct ggml_tensor *ggml_mean(struct ggml_context *ctx, struct ggml_tensor *a) {
    if (a->grad != nullptr) {
        GGML_ASSERT(false);
    }

    // Dimension 0 collapses to one element and the others stay, which gives one mean per row: [5,
    // 3] becomes [1, 3]. The rank of a is kept, so entries past a's n_dims play no part.
    const int ne[GGML_MAX_DIMS] = {1, a->ne[1], a->ne[2], a->ne[3]};
    struct ggml_tensor *result = new_fresh(ctx, GGML_TYPE_F32, a->n_dims, ne);

    result->op = GGML_OP_MEAN;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = nullptr;

    return result;
}

struct ggml_tensor *ggml_repeat(struct ggml_context *ctx, struct ggml_tensor *a,
                                struct ggml_tensor *b) {
    // a holds the data and b gives the shape to fill. Each extent of b has to be a multiple of
    // a's, so [2, 1] can fill [6, 4] but not [5, 4].
    GGML_ASSERT(ggml_can_repeat(a, b));

    // Only a's gradient counts, because b contributes its shape and no values.
    const bool is_node = a->grad != nullptr;

    // Nothing to repeat, so no node is made and the caller gets a itself: an in-place operator
    // applied to the returned tensor then overwrites a. When a has a gradient the node is created
    // even for equal shapes.
    if (ggml_are_same_shape(a, b) && !is_node) {
        return a;
    }

    struct ggml_tensor *result = new_fresh(ctx, a->type, b->n_dims, b->ne);

    result->op = GGML_OP_REPEAT;
    result->grad = grad_for(ctx, is_node, result);
    result->src0 = a;
    result->src1 = b;

    return result;
}

// ------------------------------------------------------------ normalisation, products

struct ggml_tensor *ggml_norm_impl(struct ggml_context *ctx, struct ggml_tensor *a, bool inplace) {
    // Only the out-of-place form refuses a gradient. The in-place form accepts such an operand and
    // returns a result with no gradient.
    if (!inplace && a->grad != nullptr) {
        GGML_ASSERT(false);
    }

    struct ggml_tensor *result = inplace ? view_of(ctx, a) : dup_of(ctx, a);

    result->op = GGML_OP_NORM;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = nullptr;

    return result;
}

struct ggml_tensor *ggml_norm(struct ggml_context *ctx, struct ggml_tensor *a) {
    return ggml_norm_impl(ctx, a, false);
}

struct ggml_tensor *ggml_norm_inplace(struct ggml_context *ctx, struct ggml_tensor *a) {
    return ggml_norm_impl(ctx, a, true);
}

// The epsilon travels in a one-element f32 tensor.
struct ggml_tensor *ggml_rms_norm_impl(struct ggml_context *ctx, struct ggml_tensor *a, float eps,
                                       bool inplace) {
    if (!inplace && a->grad != nullptr) {
        GGML_ASSERT(false);
    }

    struct ggml_tensor *result = inplace ? view_of(ctx, a) : dup_of(ctx, a);

    // Created after the result, to keep the creation order the arena accounting relies on. The
    // value is fixed here, so a graph that is computed again uses the same epsilon.
    struct ggml_tensor *b = require(ggml_new_params_impl(ctx, GGML_TYPE_F32, 1));
    *(float *)b->data = eps;

    result->op = GGML_OP_RMS_NORM;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = b;

    return result;
}

struct ggml_tensor *ggml_rms_norm(struct ggml_context *ctx, struct ggml_tensor *a, float eps) {
    return ggml_rms_norm_impl(ctx, a, eps, false);
}

struct ggml_tensor *ggml_rms_norm_inplace(struct ggml_context *ctx, struct ggml_tensor *a,
                                          float eps) {
    return ggml_rms_norm_impl(ctx, a, eps, true);
}

struct ggml_tensor *ggml_mul_mat(struct ggml_context *ctx, struct ggml_tensor *a,
                                 struct ggml_tensor *b) {
    GGML_ASSERT(ggml_can_mul_mat(a, b));

    const bool is_node = a->grad != nullptr || b->grad != nullptr;

    // The shared row length, extent 0, drops out: a of [64, 10] times b of [64, 7] gives [10, 7],
    // one dot product for each pair of a row of a and a row of b.
    const int ne[GGML_MAX_DIMS] = {a->ne[1], b->ne[1], a->ne[2], b->ne[3]};
    // The result takes the smaller rank of the two operands and is F32 whatever their types are.
    const int n_dims = a->n_dims < b->n_dims ? a->n_dims : b->n_dims;
    struct ggml_tensor *result = new_fresh(ctx, GGML_TYPE_F32, n_dims, ne);

    result->op = GGML_OP_MUL_MAT;
    result->grad = grad_for(ctx, is_node, result);
    result->src0 = a;
    result->src1 = b;

    return result;
}

namespace {

// A four-dimensional view of a at a's data with the given extents and strides.
struct ggml_tensor *strided_view(struct ggml_context *ctx, struct ggml_tensor *a, const int *ne,
                                 const size_t *nb) {
    // This makes ggml_mul_mat_grouped refuse gradients whenever it needs views. Its R == 1 path
    // skips them and keeps the gradient support of ggml_mul_mat.
    if (a->grad != nullptr) {
        GGML_ASSERT(false);
    }

    struct ggml_tensor *result = new_on(ctx, a->type, 4, ne, a);
    // The strides are replaced after creation. They may be zero, which makes all indices of that
    // dimension land on the same bytes, so such a view is only fit for reading.
    for (int i = 0; i < GGML_MAX_DIMS; i++) {
        result->nb[i] = nb[i];
    }

    result->op = GGML_OP_VIEW;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = nullptr;

    return result;
}

} // namespace

// a seen as [K, M, R, G] with no stride over R, b as [K, N, R, G]; the
// product [M, N, R, G] is contiguous and read as [M, N, G R].
struct ggml_tensor *ggml_mul_mat_grouped(struct ggml_context *ctx, struct ggml_tensor *a,
                                         struct ggml_tensor *b) {
    GGML_ASSERT(a->ne[3] == 1 && b->ne[3] == 1);
    // The test for a positive extent comes first because the modulo after it would otherwise
    // divide by zero.
    GGML_ASSERT(a->ne[2] > 0 && b->ne[2] % a->ne[2] == 0);

    // G is the number of matrices in a, and R is how many consecutive matrices of b share each of
    // them. With 4 matrices in a and 12 in b, R is 3: matrices 0 to 2 of b meet matrix 0 of a, 3
    // to 5 meet matrix 1, and so on.
    const int G = a->ne[2];
    const int R = b->ne[2] / G;
    if (R == 1) {
        return ggml_mul_mat(ctx, a, b);
    }

    const int ne_a[GGML_MAX_DIMS] = {a->ne[0], a->ne[1], R, G};
    // The zero stride lets all R indices of a group see the same matrix of a without copying it;
    // the fourth dimension then steps from one matrix of a to the next.
    const size_t nb_a[GGML_MAX_DIMS] = {a->nb[0], a->nb[1], 0, a->nb[2]};
    const int ne_b[GGML_MAX_DIMS] = {b->ne[0], b->ne[1], R, G};
    // Index r of group g lands on matrix g * R + r of b: with R = 3, group 2 and r = 1 give matrix
    // 7.
    const size_t nb_b[GGML_MAX_DIMS] = {b->nb[0], b->nb[1], b->nb[2], b->nb[2] * (size_t)R};

    struct ggml_tensor *p =
        ggml_mul_mat(ctx, strided_view(ctx, a, ne_a, nb_a), strided_view(ctx, b, ne_b, nb_b));
    // Joining the last two dimensions puts the product of group g and index r at position g * R +
    // r, the place its matrix has in b. The reshape needs contiguous data, which the freshly
    // allocated product has.
    return ggml_reshape_3d(ctx, p, p->ne[0], p->ne[1], G * R);
}

// The result is a view of a in both variants: the kernel scales in place.
struct ggml_tensor *ggml_scale_impl(struct ggml_context *ctx, struct ggml_tensor *a,
                                    struct ggml_tensor *b, bool inplace) {
    GGML_ASSERT(ggml_is_scalar(b));
    // The rows of a may lie apart, but the elements within a row have to be packed.
    GGML_ASSERT(ggml_is_padded_1d(a));
    if (!inplace && (a->grad != nullptr || b->grad != nullptr)) {
        GGML_ASSERT(false);
    }

    // Since both variants return this view, inplace only decides whether an operand with a
    // gradient is refused. A caller that still needs the unscaled values has to copy them before
    // the node runs.
    struct ggml_tensor *result = view_of(ctx, a);

    result->op = GGML_OP_SCALE;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = b;

    return result;
}

struct ggml_tensor *ggml_scale(struct ggml_context *ctx, struct ggml_tensor *a,
                               struct ggml_tensor *b) {
    return ggml_scale_impl(ctx, a, b, false);
}

struct ggml_tensor *ggml_scale_inplace(struct ggml_context *ctx, struct ggml_tensor *a,
                                       struct ggml_tensor *b) {
    return ggml_scale_impl(ctx, a, b, true);
}

// The result is a view of the destination b in both variants.
struct ggml_tensor *ggml_cpy_impl(struct ggml_context *ctx, struct ggml_tensor *a,
                                  struct ggml_tensor *b, bool inplace) {
    // Only the element counts have to agree, not the shapes: a [6, 4] tensor can be copied into
    // one of 24 elements.
    GGML_ASSERT(ggml_nelements(a) == ggml_nelements(b));
    if (!inplace && (a->grad != nullptr || b->grad != nullptr)) {
        GGML_ASSERT(false);
    }

    // Later operators should take the returned tensor as their operand, not b: b itself holds no
    // link to this node, so a graph reached through b alone does not include the copy.
    struct ggml_tensor *result = view_of(ctx, b);

    result->op = GGML_OP_CPY;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = b;

    return result;
}

struct ggml_tensor *ggml_cpy(struct ggml_context *ctx, struct ggml_tensor *a,
                             struct ggml_tensor *b) {
    return ggml_cpy_impl(ctx, a, b, false);
}

struct ggml_tensor *ggml_cpy_inplace(struct ggml_context *ctx, struct ggml_tensor *a,
                                     struct ggml_tensor *b) {
    return ggml_cpy_impl(ctx, a, b, true);
}

// ------------------------------------------------------------ shape changes and views

struct ggml_tensor *ggml_reshape(struct ggml_context *ctx, struct ggml_tensor *a,
                                 struct ggml_tensor *b) {
    // The view is laid out afresh for the new extents, so gaps or swapped strides in a would make
    // it address the wrong elements. A permuted or transposed tensor has to be copied into a
    // packed one first.
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(ggml_is_contiguous(b));
    GGML_ASSERT(ggml_nelements(a) == ggml_nelements(b));
    if (a->grad != nullptr || b->grad != nullptr) {
        GGML_ASSERT(false);
    }

    // b serves as a template for rank and extents only; it is not recorded as an operand, and the
    // type stays that of a.
    struct ggml_tensor *result = new_on(ctx, a->type, b->n_dims, b->ne, a);

    result->op = GGML_OP_RESHAPE;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = nullptr;

    return result;
}

struct ggml_tensor *ggml_reshape_2d(struct ggml_context *ctx, struct ggml_tensor *a, int ne0,
                                    int ne1) {
    GGML_ASSERT(ggml_is_contiguous(a));
    // Both extents must be given in full, none is inferred: 24 elements can become [8, 3] but not
    // [5, 5].
    GGML_ASSERT(ggml_nelements(a) == ne0*ne1);
    if (a->grad != nullptr) {
        GGML_ASSERT(false);
    }

    const int ne[2] = {ne0, ne1};
    struct ggml_tensor *result = new_on(ctx, a->type, 2, ne, a);

    result->op = GGML_OP_RESHAPE;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = nullptr;

    return result;
}

struct ggml_tensor *ggml_reshape_3d(struct ggml_context *ctx, struct ggml_tensor *a, int ne0,
                                    int ne1, int ne2) {
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(ggml_nelements(a) == ne0*ne1*ne2);
    if (a->grad != nullptr) {
        GGML_ASSERT(false);
    }

    const int ne[3] = {ne0, ne1, ne2};
    struct ggml_tensor *result = new_on(ctx, a->type, 3, ne, a);

    result->op = GGML_OP_RESHAPE;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = nullptr;

    return result;
}

// Views take a byte offset from a's data; the caller keeps them inside a.
struct ggml_tensor *ggml_view_1d(struct ggml_context *ctx, struct ggml_tensor *a, int ne0,
                                 size_t offset) {
    if (a->grad != nullptr) {
        GGML_ASSERT(false);
    }

    // The offset counts bytes, not elements: starting at element 10 of an F32 tensor takes an
    // offset of 40.
    struct ggml_tensor *result = new_on(ctx, a->type, 1, &ne0, a, offset);

    result->op = GGML_OP_VIEW;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = nullptr;

    return result;
}

struct ggml_tensor *ggml_view_2d(struct ggml_context *ctx, struct ggml_tensor *a, int ne0, int ne1,
                                 size_t nb1, size_t offset) {
    if (a->grad != nullptr) {
        GGML_ASSERT(false);
    }

    const int ne[GGML_MAX_DIMS] = {ne0, ne1, 1, 1};
    struct ggml_tensor *result = new_on(ctx, a->type, 2, ne, a, offset);

    // nb1 may exceed the length of a viewed row, which cuts a block of columns out of a. For
    // columns 2 to 4 of an F32 tensor of [8, 5], pass ne0 = 3, ne1 = 5, nb1 = 32 and offset = 8;
    // nb[2] becomes 160. The last two extents are 1, so nb[3] can equal nb[2].
    result->nb[1] = nb1;
    result->nb[2] = result->nb[1] * ne1;
    result->nb[3] = result->nb[2];

    result->op = GGML_OP_VIEW;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = nullptr;

    return result;
}

struct ggml_tensor *ggml_permute(struct ggml_context *ctx, struct ggml_tensor *a, int axis0,
                                 int axis1, int axis2, int axis3) {
    // Each axis argument names the place where a dimension of a goes, not the one a result
    // dimension comes from.
    GGML_ASSERT(axis0 >= 0 && axis0 < GGML_MAX_DIMS);
    GGML_ASSERT(axis1 >= 0 && axis1 < GGML_MAX_DIMS);
    GGML_ASSERT(axis2 >= 0 && axis2 < GGML_MAX_DIMS);
    GGML_ASSERT(axis3 >= 0 && axis3 < GGML_MAX_DIMS);

    // Together with the range checks, these six tests make the axes a permutation, so the
    // assignments below fill each entry of ne and nb exactly once.
    GGML_ASSERT(axis0 != axis1);
    GGML_ASSERT(axis0 != axis2);
    GGML_ASSERT(axis0 != axis3);
    GGML_ASSERT(axis1 != axis2);
    GGML_ASSERT(axis1 != axis3);
    GGML_ASSERT(axis2 != axis3);

    if (a->grad != nullptr) {
        GGML_ASSERT(false);
    }

    struct ggml_tensor *result = view_of(ctx, a);

    int ne[GGML_MAX_DIMS];
    int nb[GGML_MAX_DIMS]; // strides pass through signed 32 bits

    // With axes (1, 2, 0, 3), extents [2, 3, 4, 1] become [4, 2, 3, 1]: the 2 goes to place 1, the
    // 3 to place 2 and the 4 to place 0.
    ne[axis0] = a->ne[0];
    ne[axis1] = a->ne[1];
    ne[axis2] = a->ne[2];
    ne[axis3] = a->ne[3];

    nb[axis0] = (int)a->nb[0];
    nb[axis1] = (int)a->nb[1];
    nb[axis2] = (int)a->nb[2];
    nb[axis3] = (int)a->nb[3];

    // Only the description changes and no element moves. Extents and strides must be permuted
    // alike, or an index would address a different element than in a.
    for (int i = 0; i < GGML_MAX_DIMS; i++) {
        result->ne[i] = ne[i];
        result->nb[i] = (size_t)nb[i];
    }

    result->op = GGML_OP_PERMUTE;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = nullptr;

    return result;
}

// Swaps dimensions 0 and 1; dimensions 2 and 3 keep the packed strides of a's
// extents.
struct ggml_tensor *ggml_transpose(struct ggml_context *ctx, struct ggml_tensor *a) {
    if (a->grad != nullptr) {
        GGML_ASSERT(false);
    }

    struct ggml_tensor *result = view_of(ctx, a);

    result->ne[0] = a->ne[1];
    result->ne[1] = a->ne[0];

    // Elements of a result row now lie one row of a apart. An F32 tensor of [4, 3] with strides 4
    // and 16 becomes [3, 4] with strides 16 and 4.
    result->nb[0] = a->nb[1];
    result->nb[1] = a->nb[0];

    result->op = GGML_OP_TRANSPOSE;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = nullptr;

    return result;
}

// ------------------------------------------------------------ indexing, masking, soft-max

struct ggml_tensor *ggml_get_rows(struct ggml_context *ctx, struct ggml_tensor *a,
                                  struct ggml_tensor *b) {
    GGML_ASSERT(ggml_is_matrix(a) && ggml_is_vector(b) && b->type == GGML_TYPE_I32);
    if (a->grad != nullptr || b->grad != nullptr) {
        GGML_ASSERT(false);
    }

    // One result row per index: a of [64, 1000] with 7 indices gives [64, 7]. The result has
    // storage of its own, so an index that occurs twice gets two separate rows.
    const int ne[2] = {a->ne[0], b->ne[0]};
    struct ggml_tensor *result = new_fresh(ctx, GGML_TYPE_F32, 2, ne);

    result->op = GGML_OP_GET_ROWS;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = b;

    return result;
}

struct ggml_tensor *ggml_diag_mask_inf(struct ggml_context *ctx, struct ggml_tensor *a,
                                       int n_past) {
    if (a->grad != nullptr) {
        GGML_ASSERT(false);
    }

    // The mask is applied on a's own storage, so the unmasked values are gone once the node has
    // run.
    struct ggml_tensor *result = view_of(ctx, a);
    struct ggml_tensor *b = ggml_new_i32(ctx, n_past);

    result->op = GGML_OP_DIAG_MASK_INF;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = b;

    return result;
}

struct ggml_tensor *ggml_soft_max(struct ggml_context *ctx, struct ggml_tensor *a) {
    if (a->grad != nullptr) {
        GGML_ASSERT(false);
    }

    // The probabilities replace the scores in a's storage; a caller that needs the scores
    // afterwards has to copy them first.
    struct ggml_tensor *result = view_of(ctx, a);

    result->op = GGML_OP_SOFT_MAX;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = nullptr;

    return result;
}

// ------------------------------------------------------------ position encodings

struct ggml_tensor *ggml_rope(struct ggml_context *ctx, struct ggml_tensor *a, int n_past,
                              int n_rot, int mode) {
    return rope_impl(ctx, a, n_past, n_rot, mode, nullptr, GGML_OP_ROPE);
}

struct ggml_tensor *ggml_gptneox_rope(struct ggml_context *ctx, struct ggml_tensor *a, int n_past,
                                      int n_rot, int mode) {
    return rope_impl(ctx, a, n_past, n_rot, mode, nullptr, GGML_OP_GPTNEOX_ROPE);
}

struct ggml_tensor *ggml_rope_base(struct ggml_context *ctx, struct ggml_tensor *a, int n_past,
                                   int n_rot, int mode, float base) {
    // Passing the address of the by-value argument is fine, because rope_impl reads the bits
    // before it returns and keeps no pointer.
    return rope_impl(ctx, a, n_past, n_rot, mode, &base, GGML_OP_ROPE);
}

struct ggml_tensor *ggml_gptneox_rope_base(struct ggml_context *ctx, struct ggml_tensor *a,
                                           int n_past, int n_rot, int mode, float base) {
    return rope_impl(ctx, a, n_past, n_rot, mode, &base, GGML_OP_GPTNEOX_ROPE);
}

struct ggml_tensor *ggml_alibi(struct ggml_context *ctx, struct ggml_tensor *a, int n_past,
                               int n_head) {
    GGML_ASSERT(n_past >= 0);
    if (a->grad != nullptr) {
        GGML_ASSERT(false);
    }

    struct ggml_tensor *result = view_of(ctx, a);

    // the third element is unused by the kernel; it is set to 0 so that the
    // tensor never holds stale arena bytes
    struct ggml_tensor *b = new_params3(ctx);
    ((int32_t *)b->data)[0] = n_past;
    ((int32_t *)b->data)[1] = n_head;
    ((int32_t *)b->data)[2] = 0;

    result->op = GGML_OP_ALIBI;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = b;

    return result;
}

// ------------------------------------------------------------ convolutions

struct ggml_tensor *ggml_conv_1d_1s(struct ggml_context *ctx, struct ggml_tensor *a,
                                    struct ggml_tensor *b) {
    GGML_ASSERT(ggml_is_matrix(b));
    // Both operands carry the input channels in dimension 1, and b holds the positions in
    // dimension 0.
    GGML_ASSERT(a->ne[1] == b->ne[1]);
    GGML_ASSERT(a->ne[3] == 1);
    // One output position per input position, so the length of b is kept.
    return conv_1d_impl(ctx, a, b, b->ne[0], GGML_OP_CONV_1D_1S);
}

struct ggml_tensor *ggml_conv_1d_2s(struct ggml_context *ctx, struct ggml_tensor *a,
                                    struct ggml_tensor *b) {
    GGML_ASSERT(ggml_is_matrix(b));
    GGML_ASSERT(a->ne[1] == b->ne[1]);
    GGML_ASSERT(a->ne[3] == 1);
    // One output position for every two input positions: 3000 positions give 1500.
    return conv_1d_impl(ctx, a, b, b->ne[0] / 2, GGML_OP_CONV_1D_2S);
}

// ------------------------------------------------------------ fused operators

struct ggml_tensor *ggml_flash_attn(struct ggml_context *ctx, struct ggml_tensor *q,
                                    struct ggml_tensor *k, struct ggml_tensor *v, bool masked) {
    GGML_ASSERT(ggml_can_mul_mat(k, q));
    if (q->grad != nullptr || k->grad != nullptr || v->grad != nullptr) {
        GGML_ASSERT(false);
    }

    struct ggml_tensor *result = new_fresh(ctx, GGML_TYPE_F32, 4, q->ne);
    // The flag travels as an I32 tensor, since a node carries its inputs as tensors; src0 and src1
    // are taken by q and k, so v and the flag go into opt.
    struct ggml_tensor *m = ggml_new_i32(ctx, masked ? 1 : 0);

    result->op = GGML_OP_FLASH_ATTN;
    result->grad = nullptr;
    result->src0 = q;
    result->src1 = k;
    result->opt[0] = v;
    result->opt[1] = m;

    return result;
}

struct ggml_tensor *ggml_attention(struct ggml_context *ctx, struct ggml_tensor *q,
                                   const struct ggml_attention_seq *seqs, int n_seqs,
                                   float scale, bool alibi) {
    // The first sequence is read below to get D, so an empty list has to be refused first.
    GGML_ASSERT(n_seqs > 0);
    // Only the elements within a row have to be packed; the kernel steps from row to row by
    // q->nb[1].
    GGML_ASSERT(q->type == GGML_TYPE_F32 && q->nb[0] == sizeof(float));
    if (q->grad != nullptr) {
        GGML_ASSERT(false);
    }
    const int D = seqs[0].k->ne[0];
    GGML_ASSERT(D > 0 && q->ne[0] % D == 0);
    // A row of q holds the queries of all heads side by side: 4096 elements with D = 128 make 32
    // heads.
    const int n_head = q->ne[0] / D;
    for (int s = 0; s < n_seqs; s++) {
        const ggml_attention_seq &e = seqs[s];
        // Keys and values must hold the past positions as well as the new tokens: 100 past and 4
        // new need an extent of exactly 104.
        const int L = e.n_past + e.n_tokens;
        GGML_ASSERT(e.n_tokens > 0 && e.n_past >= 0 && e.first >= 0);
        // The sum is taken in 64 bits so that it cannot overflow before the comparison. The
        // sequence's queries are rows first to first + n_tokens - 1 of q, and its output goes to
        // the same rows of the result, so sequences need ranges of their own.
        GGML_ASSERT((int64_t)e.first + e.n_tokens <= q->ne[1]);
        for (const ggml_tensor *m : {e.k, e.v}) {
            GGML_ASSERT(m->type == GGML_TYPE_F32 || m->type == GGML_TYPE_F16);
            GGML_ASSERT(m->nb[0] == ggml_type_size(m->type));
            GGML_ASSERT(m->ne[0] == D && m->ne[2] == L && m->ne[3] == 1);
            // Several query heads may share one key head, in equal groups: 32 query heads over 8
            // key heads make groups of 4.
            GGML_ASSERT(m->ne[1] > 0 && n_head % m->ne[1] == 0);
        }
        // The kernel uses one group layout for keys and values. That all sequences agree on head
        // count and type is checked by the kernel when it runs.
        GGML_ASSERT(e.k->ne[1] == e.v->ne[1]);
    }

    const int ne[GGML_MAX_DIMS] = {q->ne[0], q->ne[1], 1, 1};
    struct ggml_tensor *result = new_fresh(ctx, GGML_TYPE_F32, 2, ne);

    const size_t bytes = sizeof(ggml_attention_args) + (size_t)n_seqs * sizeof(ggml_attention_seq);
    // The byte count is rounded up to whole I32 elements: 50 bytes would take 13 elements, or 52
    // bytes.
    struct ggml_tensor *args =
        require(ggml_new_params_impl(ctx, GGML_TYPE_I32, (int)((bytes + 3) / 4)));
    // The header comes first and the sequence records follow it directly; seqs_of in the kernel
    // reads them back from the same layout, so the two must change together.
    const ggml_attention_args head = {scale, alibi ? 1 : 0, n_seqs, 0};
    memcpy(args->data, &head, sizeof head);
    // The records are copied, so the caller's array may go away after this call. The key and value
    // tensors are copied as pointers only and must live until the node has run. They are not
    // operands of the node, so whatever fills them has to be ordered before it by other means.
    memcpy((char *)args->data + sizeof head, seqs, (size_t)n_seqs * sizeof(ggml_attention_seq));

    result->op = GGML_OP_ATTENTION;
    result->grad = nullptr;
    result->src0 = q;
    result->src1 = args;

    return result;
}

struct ggml_tensor *ggml_flash_ff(struct ggml_context *ctx, struct ggml_tensor *a,
                                  struct ggml_tensor *b0, struct ggml_tensor *b1,
                                  struct ggml_tensor *c0, struct ggml_tensor *c1) {
    // Checks the first product only, a against b0.
    GGML_ASSERT(ggml_can_mul_mat(b0, a));
    if (a->grad != nullptr || b0->grad != nullptr || b1->grad != nullptr ||
        c0->grad != nullptr || c1->grad != nullptr) {
        GGML_ASSERT(false);
    }

    struct ggml_tensor *result = new_fresh(ctx, GGML_TYPE_F32, 4, a->ne);

    result->op = GGML_OP_FLASH_FF;
    result->grad = nullptr;
    result->src0 = a;
    result->src1 = b0;
    // A node has two src places, so the remaining three of the five operands go into opt, in an
    // order the kernel has to share.
    result->opt[0] = b1;
    result->opt[1] = c0;
    result->opt[2] = c1;

    return result;
}

// ------------------------------------------------------------ parameters

void ggml_set_param(struct ggml_context *ctx, struct ggml_tensor *tensor) {
    // A second call on the same tensor stops here, as the first one has already given it a
    // gradient.
    GGML_ASSERT(tensor->grad == NULL);

    tensor->is_param = true;
    // Call this before building operators on the tensor: constructors look at grad when they run,
    // so a result created earlier stays without a gradient.
    tensor->grad = dup_of(ctx, tensor);
}
