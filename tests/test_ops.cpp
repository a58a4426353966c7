// Operator constructors, views and value accessors: result shapes and
// storage, operand wiring, gradient bookkeeping, arena order of creation,
// integer-parameter tensors and scratch handling, the conversion table of the
// accessors, and the assertion texts of broken preconditions.
#include "ggml/ggml-impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The tests build tensors in a small arena owned by this holder, call a constructor or accessor,
// and compare the returned record, its strides and pointers or the arena's byte count with literal
// expectations; no graph is computed, so a constructor's result is judged by its wiring and not by
// its values. The conversion operator lets the holder stand wherever a ggml_context pointer is
// wanted, and the destructor frees the arena even when a failed ASSERT leaves a test early.
// Tensors point into that arena, so none may be used after the holder goes out of scope. Order of
// creation matters in the tests that check addresses and used bytes.
struct Ctx {
    ggml_context *ctx;
    explicit Ctx(size_t size = 1 << 20) {
        ggml_init_params p = {size, nullptr};
        ctx = ggml_init(p);
    }
    ~Ctx() { ggml_free(ctx); }
    operator ggml_context *() const { return ctx; }
};

// Takes all four extents, because the dimensions past n_dims must hold 1 rather than be left
// unset: a 3 x 2 matrix is checked as 3, 2, 1, 1.
void expect_ne(const ggml_tensor *t, int n0, int n1, int n2, int n3) {
    EXPECT_EQ(t->ne[0], n0);
    EXPECT_EQ(t->ne[1], n1);
    EXPECT_EQ(t->ne[2], n2);
    EXPECT_EQ(t->ne[3], n3);
}

// Strides are in bytes. For a packed tensor each one is the previous stride times the previous
// extent, so F32 with extents 64, 16, 7 gives 4, 256, 4096, 28672. Views may break that rule,
// which is why the values are passed in and not computed here.
void expect_nb(const ggml_tensor *t, size_t b0, size_t b1, size_t b2, size_t b3) {
    EXPECT_EQ(t->nb[0], b0);
    EXPECT_EQ(t->nb[1], b1);
    EXPECT_EQ(t->nb[2], b2);
    EXPECT_EQ(t->nb[3], b3);
}

// Reads the stored 16 bits without converting them, so a test sees the exact rounding of a half.
// The caller must pass a packed tensor with 2-byte elements, since neither type nor index is
// checked.
uint16_t half_bits(const ggml_tensor *t, int i) { return ((const uint16_t *)t->data)[i]; }

// ------------------------------------------------------------ element-wise and gradients

TEST(Ops, UnaryAndBinaryWiring) {
    Ctx ctx;
    ggml_tensor *a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
    ggml_tensor *b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);

    // Pairs a constructor with its in-place twin and the op code that both must record, so one
    // loop can hold the whole family to the same contract.
    struct Unary {
        ggml_tensor *(*fn)(ggml_context *, ggml_tensor *);
        ggml_tensor *(*fn_inplace)(ggml_context *, ggml_tensor *);
        ggml_op op;
    } unary[] = {
        {ggml_dup, ggml_dup_inplace, GGML_OP_DUP},    {ggml_sqr, ggml_sqr_inplace, GGML_OP_SQR},
        {ggml_sqrt, ggml_sqrt_inplace, GGML_OP_SQRT}, {ggml_abs, ggml_abs_inplace, GGML_OP_ABS},
        {ggml_sgn, ggml_sgn_inplace, GGML_OP_SGN},    {ggml_neg, ggml_neg_inplace, GGML_OP_NEG},
        {ggml_step, ggml_step_inplace, GGML_OP_STEP}, {ggml_relu, ggml_relu_inplace, GGML_OP_RELU},
        {ggml_gelu, ggml_gelu_inplace, GGML_OP_GELU}, {ggml_silu, ggml_silu_inplace, GGML_OP_SILU},
        {ggml_norm, ggml_norm_inplace, GGML_OP_NORM},
    };
    for (const Unary &u : unary) {
        SCOPED_TRACE(GGML_OP_LABEL[u.op]);
        ggml_tensor *r = u.fn(ctx, a);
        EXPECT_EQ(r->op, u.op);
        EXPECT_EQ(r->src0, a);
        EXPECT_EQ(r->src1, nullptr);
        // The plain variant must own separate storage; sharing it would let the result overwrite
        // an operand that other nodes may still read.
        EXPECT_NE(r->data, a->data);
        // No operand is a parameter in this test, so no gradient tensor may be created.
        EXPECT_EQ(r->grad, nullptr);
        EXPECT_EQ(r->n_dims, 2);
        expect_ne(r, 3, 2, 1, 1);

        ggml_tensor *ri = u.fn_inplace(ctx, a);
        EXPECT_EQ(ri->op, u.op);
        EXPECT_EQ(ri->data, a->data);
        // In place means a new record over the old data: the graph needs a distinct node even
        // though the bytes are shared.
        EXPECT_NE(ri, a);
    }

    struct Binary {
        ggml_tensor *(*fn)(ggml_context *, ggml_tensor *, ggml_tensor *);
        ggml_tensor *(*fn_inplace)(ggml_context *, ggml_tensor *, ggml_tensor *);
        ggml_op op;
    } binary[] = {
        {ggml_add, ggml_add_inplace, GGML_OP_ADD},
        {ggml_sub, ggml_sub_inplace, GGML_OP_SUB},
        {ggml_mul, ggml_mul_inplace, GGML_OP_MUL},
        {ggml_div, ggml_div_inplace, GGML_OP_DIV},
    };
    for (const Binary &f : binary) {
        SCOPED_TRACE(GGML_OP_LABEL[f.op]);
        ggml_tensor *r = f.fn(ctx, a, b);
        EXPECT_EQ(r->op, f.op);
        EXPECT_EQ(r->src0, a);
        EXPECT_EQ(r->src1, b);
        EXPECT_NE(r->data, a->data);
        ggml_tensor *ri = f.fn_inplace(ctx, a, b);
        EXPECT_EQ(ri->data, a->data);
        EXPECT_EQ(ri->src1, b);
    }
}

TEST(Ops, GradientBookkeepingAndArenaOrder) {
    Ctx ctx;
    // The 240 bytes are a 32-byte object header, the 160-byte tensor record and 40 bytes of floats
    // padded to 48, the data being rounded up to a multiple of 16.
    ggml_tensor *a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 10); // 240 bytes each
    ggml_tensor *b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 10);
    // Marking a parameter allocates its gradient at once, as a tensor of the same type and shape.
    // That is the third 240-byte block counted below, after a and b.
    ggml_set_param(ctx, a);
    EXPECT_TRUE(a->is_param);
    ASSERT_NE(a->grad, nullptr);
    EXPECT_EQ(a->grad->type, GGML_TYPE_F32);
    expect_ne(a->grad, 10, 1, 1, 1);
    EXPECT_EQ(ggml_used_mem(ctx), 3 * 240u);

    // plain variant: fresh result, then its own fresh gradient right behind it
    ggml_tensor *s = ggml_add(ctx, a, b);
    ASSERT_NE(s->grad, nullptr);
    EXPECT_NE(s->grad, a->grad);
    // Measured from record to record: 160 for the record of s, 48 for its padded data and 32 for
    // the next object header make 240. Anything allocated between the result and its gradient
    // would break this equality.
    EXPECT_EQ((char *)s->grad, (char *)s + 240);
    EXPECT_EQ(ggml_used_mem(ctx), 5 * 240u);

    // the second operand's gradient counts as well
    EXPECT_NE(ggml_mul(ctx, b, a)->grad, nullptr);
    // Neither operand carries a gradient here, so the result has none; the line above differs only
    // in its second operand.
    EXPECT_EQ(ggml_mul(ctx, b, b)->grad, nullptr);

    // in place: a 192-byte view of a, never a gradient
    const size_t before = ggml_used_mem(ctx);
    ggml_tensor *si = ggml_add_inplace(ctx, a, b);
    EXPECT_EQ(si->grad, nullptr);
    EXPECT_EQ(si->data, a->data);
    // 192 is the 32-byte header plus the 160-byte record. A larger growth would mean that data or
    // a gradient had been allocated too.
    EXPECT_EQ(ggml_used_mem(ctx), before + 192);

    // unary and other differentiable constructors follow the same rule
    EXPECT_NE(ggml_sqr(ctx, a)->grad, nullptr);
    EXPECT_EQ(ggml_sqr_inplace(ctx, a)->grad, nullptr);
    EXPECT_NE(ggml_sum(ctx, a)->grad, nullptr);
    EXPECT_EQ(ggml_sum(ctx, b)->grad, nullptr);

    ggml_tensor *w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 10, 4);
    ggml_tensor *x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 10, 3);
    EXPECT_EQ(ggml_mul_mat(ctx, w, x)->grad, nullptr);
    // Only x becomes a parameter, after a first product without gradient. The same call is then
    // repeated, so the gradient that appears can come only from the second operand, and it has the
    // shape of the product (4 x 3), not that of x (10 x 3).
    ggml_set_param(ctx, x);
    ggml_tensor *m = ggml_mul_mat(ctx, w, x);
    ASSERT_NE(m->grad, nullptr);
    expect_ne(m->grad, 4, 3, 1, 1);
}

TEST(Ops, SumMeanRepeat) {
    Ctx ctx;
    ggml_tensor *a = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 5, 3, 2);

    ggml_tensor *s = ggml_sum(ctx, a);
    EXPECT_EQ(s->op, GGML_OP_SUM);
    // The sum collapses the whole 5 x 3 x 2 tensor to one element and drops to one dimension,
    // whereas the mean below collapses only the first extent and keeps three dimensions.
    EXPECT_EQ(s->n_dims, 1);
    expect_ne(s, 1, 1, 1, 1);

    ggml_tensor *m = ggml_mean(ctx, a);
    EXPECT_EQ(m->type, GGML_TYPE_F32);
    EXPECT_EQ(m->n_dims, 3);
    expect_ne(m, 1, 3, 2, 1);

    // equal shapes without a gradient: the operand itself, nothing allocated
    ggml_tensor *same = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 5, 3, 2);
    const size_t before = ggml_used_mem(ctx);
    // Since the operand itself comes back, a caller can't assume that the result is a new node;
    // writing to it would write to a.
    EXPECT_EQ(ggml_repeat(ctx, a, same), a);
    EXPECT_EQ(ggml_used_mem(ctx), before);

    ggml_tensor *one = ggml_new_f32(ctx, 2.0f);
    ggml_tensor *r = ggml_repeat(ctx, one, a);
    EXPECT_EQ(r->op, GGML_OP_REPEAT);
    EXPECT_EQ(r->n_dims, 3);
    expect_ne(r, 5, 3, 2, 1);
    EXPECT_EQ(r->src0, one);
    // The second operand supplies the target shape and stays recorded in the node: one element
    // becomes 5 x 3 x 2.
    EXPECT_EQ(r->src1, a);
    EXPECT_EQ(r->grad, nullptr);

    // a gradient-carrying operand is repeated even onto its own shape
    ggml_set_param(ctx, same);
    ggml_tensor *rg = ggml_repeat(ctx, same, a);
    EXPECT_NE(rg, same);
    EXPECT_NE(rg->grad, nullptr);
}

TEST(Ops, MatrixProductShape) {
    Ctx ctx;
    static char storage[64];
    // shapes only: the operands are views on a dummy buffer that is never read
    const int wne[2] = {4096, 4096};
    // Passing a data pointer makes the record use that memory instead of arena space. The 4096 x
    // 4096 halves would take 32 MiB, far more than the 1 MiB arena, and the 64 bytes given here
    // suffice only because nothing computes the node.
    ggml_tensor *w = ggml_new_tensor_impl(ctx, GGML_TYPE_F16, 2, wne, storage);
    ggml_tensor *x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4096, 7);
    ggml_tensor *r = ggml_mul_mat(ctx, w, x);
    EXPECT_EQ(r->type, GGML_TYPE_F32);
    EXPECT_EQ(r->n_dims, 2);
    // The shared first extent, 4096, is summed away; what remains is the row count of w and then
    // the row count of x.
    expect_ne(r, 4096, 7, 1, 1);
    expect_nb(r, 4, 4 * 4096, 4 * 4096 * 7, 4 * 4096 * 7);
    EXPECT_EQ(r->src0, w);
    EXPECT_EQ(r->src1, x);

    // the smaller n_dims wins; outer extents are (a.ne2, b.ne3)
    ggml_tensor *a3 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8, 5, 4);
    ggml_tensor *b3 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8, 6, 4);
    ggml_tensor *r3 = ggml_mul_mat(ctx, a3, b3);
    EXPECT_EQ(r3->n_dims, 3);
    // The extents are a.ne1 = 5, b.ne1 = 6, a.ne2 = 4 and b.ne3 = 1, with the common length 8
    // gone.
    expect_ne(r3, 5, 6, 4, 1);
}

// ------------------------------------------------------------ views and shape changes

TEST(Ops, PermuteTransposeViewStrides) {
    Ctx ctx;
    ggml_tensor *a = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 16, 7);
    expect_nb(a, 4, 256, 4096, 28672);

    ggml_tensor *p = ggml_permute(ctx, a, 0, 2, 1, 3);
    EXPECT_EQ(p->op, GGML_OP_PERMUTE);
    EXPECT_EQ(p->data, a->data);
    EXPECT_EQ(p->src0, a);
    EXPECT_EQ(p->n_dims, 3);
    expect_ne(p, 64, 7, 16, 1);
    // Only the strides of the swapped axes change places; no data moves. Stepping along the new
    // second axis jumps 4096 bytes, a whole plane of a.
    expect_nb(p, 4, 4096, 256, 28672);

    // axis i of a goes to position axis_i of the result
    ggml_tensor *q = ggml_permute(ctx, a, 2, 0, 1, 3);
    // With axes 2, 0, 1, 3 the 64 of axis 0 lands in position 2, the 16 of axis 1 in position 0
    // and the 7 of axis 2 in position 1. Reading the arguments the other way round, as the source
    // of each position, would give 7, 64, 16 instead.
    expect_ne(q, 16, 7, 64, 1);
    expect_nb(q, 256, 4096, 4, 28672);

    ggml_tensor *m = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 5);
    ggml_tensor *t = ggml_transpose(ctx, m);
    EXPECT_EQ(t->op, GGML_OP_TRANSPOSE);
    EXPECT_EQ(t->data, m->data);
    expect_ne(t, 5, 3, 1, 1);
    // The packed strides of the 3 x 5 operand are 4, 12, 60, 60; the first two are exchanged and
    // the outer two stay.
    expect_nb(t, 12, 4, 60, 60);

    // planes keep the packed strides of the operand's extents, even when the
    // operand itself is a view with other strides
    ggml_tensor *tp = ggml_transpose(ctx, p);
    expect_ne(tp, 7, 64, 16, 1);
    // The operand p has a plane stride of 256, yet the result gets 64 * 7 * 4 = 1792, computed
    // from the extents of p. Code that walks planes after transposing a permuted view must expect
    // this value and not the stride of p.
    expect_nb(tp, 4096, 4, 64 * 7 * 4, 64 * 7 * 16 * 4);

    ggml_tensor *big = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 8);
    // The last two arguments are bytes: a row stride of 1024, which is one full row of big, and an
    // offset of 512, which is its element 128. The view thus covers 8 columns in each of the first
    // 4 rows.
    ggml_tensor *v2 = ggml_view_2d(ctx, big, 8, 4, 1024, 512);
    EXPECT_EQ(v2->op, GGML_OP_VIEW);
    EXPECT_EQ((char *)v2->data, (char *)big->data + 512);
    EXPECT_EQ(v2->n_dims, 2);
    expect_ne(v2, 8, 4, 1, 1);
    // The outer strides follow from the given row stride, 1024 * 4 rows = 4096, and not from the
    // 32 bytes that a packed row of 8 floats would take.
    expect_nb(v2, 4, 1024, 4096, 4096);

    ggml_tensor *v1 = ggml_view_1d(ctx, big, 10, 40);
    EXPECT_EQ((char *)v1->data, (char *)big->data + 40);
    EXPECT_EQ(v1->n_dims, 1);
    expect_ne(v1, 10, 1, 1, 1);
    expect_nb(v1, 4, 40, 40, 40);
    EXPECT_EQ(v1->src0, big);

    // views ignore the scratch buffer and cost a record only
    static char scratch[256];
    ggml_set_scratch(ctx, {0, sizeof scratch, scratch});
    const size_t before = ggml_used_mem(ctx);
    ggml_tensor *v3 = ggml_view_1d(ctx, big, 100, 0);
    EXPECT_EQ(v3->data, big->data);
    // The view spans 400 bytes of floats, more than the 256-byte scratch buffer holds, but its
    // data pointer goes to big, so only the header and record are paid for in the arena.
    EXPECT_EQ(ggml_used_mem(ctx), before + 192);
    EXPECT_EQ(ctx.ctx->scratch.offs, 0u);
    ggml_set_scratch(ctx, {0, 0, nullptr});
}

TEST(Ops, PermuteStridesPassThroughSigned32Bits) {
    Ctx ctx;
    ggml_tensor *a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    // a hand-made stride beyond 2^31 comes back truncated and sign-extended
    a->nb[3] = (size_t)0x180000000ull;
    ggml_tensor *p = ggml_permute(ctx, a, 3, 1, 2, 0);
    // Exchanging axes 0 and 3 brings the large stride to the front. Its low 32 bits are
    // 0x80000000, which is INT32_MIN as a signed int, and widening that to 64 bits fills the upper
    // half with ones.
    EXPECT_EQ(p->nb[0], (size_t)(int64_t)INT32_MIN);
    EXPECT_EQ(p->nb[3], 4u);
}

TEST(Ops, Reshape) {
    Ctx ctx;
    ggml_tensor *a = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 4, 3, 2);
    ggml_tensor *b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 6, 4);

    // The second tensor lends only its shape: its F32 type is ignored, the result stays F16, and
    // it is not recorded as an operand. Both tensors have 24 elements, which is what the reshape
    // requires.
    ggml_tensor *r = ggml_reshape(ctx, a, b);
    EXPECT_EQ(r->op, GGML_OP_RESHAPE);
    EXPECT_EQ(r->type, GGML_TYPE_F16);
    EXPECT_EQ(r->data, a->data);
    EXPECT_EQ(r->src0, a);
    EXPECT_EQ(r->src1, nullptr);
    EXPECT_EQ(r->n_dims, 2);
    expect_ne(r, 6, 4, 1, 1);
    // Strides are rebuilt as packed for the new extents: 2 bytes, 6 * 2 = 12, then 12 * 4 = 48.
    expect_nb(r, 2, 12, 48, 48);

    ggml_tensor *r2 = ggml_reshape_2d(ctx, a, 12, 2);
    expect_ne(r2, 12, 2, 1, 1);
    expect_nb(r2, 2, 24, 48, 48);

    ggml_tensor *r3 = ggml_reshape_3d(ctx, a, 2, 2, 6);
    EXPECT_EQ(r3->n_dims, 3);
    expect_ne(r3, 2, 2, 6, 1);
    expect_nb(r3, 2, 4, 8, 48);
}

// ------------------------------------------------------------ other operators

TEST(Ops, ScaleCopyAndGetRows) {
    Ctx ctx;
    ggml_tensor *a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 4);
    ggml_tensor *v = ggml_new_f32(ctx, 0.5f);

    ggml_tensor *s = ggml_scale(ctx, a, v);
    EXPECT_EQ(s->op, GGML_OP_SCALE);
    // Computing this node would therefore change a itself, even through the variant whose name
    // doesn't say in place.
    EXPECT_EQ(s->data, a->data); // a view in both variants
    EXPECT_EQ(s->src1, v);
    EXPECT_EQ(ggml_scale_inplace(ctx, a, v)->data, a->data);

    // padded rows are accepted
    ggml_tensor *big = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 4);
    // Rows of 8 floats take 32 bytes but lie 64 apart, so there is a gap behind each row. Scaling
    // accepts this because elements within a row are adjacent and the plane stride is still row
    // stride times row count.
    ggml_tensor *padded = ggml_view_2d(ctx, big, 8, 4, 64, 0);
    EXPECT_FALSE(ggml_is_contiguous(padded));
    EXPECT_EQ(ggml_scale(ctx, padded, v)->data, big->data);

    // the copy is a view of its destination
    ggml_tensor *dst = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 32);
    // Only the element counts have to agree: 8 * 4 values go into 32 halves. The result takes type
    // and shape from the destination, so a copy can convert and flatten at once.
    ggml_tensor *c = ggml_cpy(ctx, a, dst);
    EXPECT_EQ(c->op, GGML_OP_CPY);
    EXPECT_EQ(c->data, dst->data);
    EXPECT_EQ(c->type, GGML_TYPE_F16);
    expect_ne(c, 32, 1, 1, 1);
    EXPECT_EQ(c->src0, a);
    EXPECT_EQ(c->src1, dst);
    EXPECT_EQ(ggml_cpy_inplace(ctx, a, dst)->data, dst->data);

    ggml_tensor *table = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, 64, 10);
    ggml_tensor *idx = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 3);
    ggml_tensor *g = ggml_get_rows(ctx, table, idx);
    EXPECT_EQ(g->op, GGML_OP_GET_ROWS);
    // Rows of a quantized table are delivered as floats: 3 indices select 3 rows of 64 values.
    EXPECT_EQ(g->type, GGML_TYPE_F32);
    EXPECT_EQ(g->n_dims, 2);
    expect_ne(g, 64, 3, 1, 1);
}

TEST(Ops, ConvolutionsAndFusedOperators) {
    Ctx ctx;
    ggml_tensor *k = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 3, 8, 5);
    ggml_tensor *sig = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 11, 8);
    ggml_tensor *c1 = ggml_conv_1d_1s(ctx, k, sig);
    EXPECT_EQ(c1->op, GGML_OP_CONV_1D_1S);
    EXPECT_EQ(c1->n_dims, 2);
    // The result keeps the signal length 11 and has one row for each of the 5 kernels; the middle
    // kernel extent, 8, must equal the row count of the signal.
    expect_ne(c1, 11, 5, 1, 1);
    ggml_tensor *c2 = ggml_conv_1d_2s(ctx, k, sig);
    // A step of two halves the length by integer division, so 11 gives 5 and the odd element adds
    // no output.
    expect_ne(c2, 5, 5, 1, 1);
    EXPECT_EQ(c2->src0, k);
    EXPECT_EQ(c2->src1, sig);

    ggml_tensor *q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 16, 4, 2);
    ggml_tensor *kk = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 16, 6, 2);
    ggml_tensor *vv = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 6, 16, 2);
    const size_t before = ggml_used_mem(ctx);
    ggml_tensor *fa = ggml_flash_attn(ctx, q, kk, vv, true);
    EXPECT_EQ(fa->op, GGML_OP_FLASH_ATTN);
    EXPECT_EQ(fa->n_dims, 4);
    expect_ne(fa, 16, 4, 2, 1);
    EXPECT_EQ(fa->src0, q);
    EXPECT_EQ(fa->src1, kk);
    EXPECT_EQ(fa->opt[0], vv);
    ASSERT_NE(fa->opt[1], nullptr);
    // The masking flag is stored as a tensor of its own. Its address is the result's 160-byte
    // record, 16 * 4 * 2 floats = 512 bytes of data and the next 32-byte header further on, which
    // proves that the flag was created second.
    EXPECT_EQ((char *)fa->opt[1], (char *)fa + 160 + 512 + 32); // after the result
    EXPECT_EQ(ggml_get_i32_1d(fa->opt[1], 0), 1);
    // Two objects are added: 32 + 160 + 512 for the result and 32 + 160 + 16 for the flag, whose 4
    // bytes are padded to 16.
    EXPECT_EQ(ggml_used_mem(ctx), before + 32 + 160 + 512 + 32 + 160 + 16);
    EXPECT_EQ(ggml_get_i32_1d(ggml_flash_attn(ctx, q, kk, vv, false)->opt[1], 0), 0);

    ggml_tensor *b0 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 16, 32);
    ggml_tensor *b1 = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 32);
    ggml_tensor *cc0 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 32, 16);
    ggml_tensor *cc1 = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
    ggml_tensor *a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 3);
    ggml_tensor *ff = ggml_flash_ff(ctx, a, b0, b1, cc0, cc1);
    EXPECT_EQ(ff->op, GGML_OP_FLASH_FF);
    EXPECT_EQ(ff->n_dims, 4);
    // The result has the shape of the input a; the four weight tensors are kept in the second
    // source and the optional slots, whose order a kernel has to rely on.
    expect_ne(ff, 16, 3, 1, 1);
    EXPECT_EQ(ff->src1, b0);
    EXPECT_EQ(ff->opt[0], b1);
    EXPECT_EQ(ff->opt[1], cc0);
    EXPECT_EQ(ff->opt[2], cc1);
}

// The integer parameters of DIAG_MASK_INF bypass the scratch buffer; those of
// ROPE and ALIBI follow it. Each is created after the result.
TEST(Ops, IntegerParametersAndScratch) {
    Ctx ctx;
    ggml_tensor *a = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8, 4, 2);

    ggml_tensor *r = ggml_rope(ctx, a, 0, 4, 0);
    EXPECT_EQ(r->op, GGML_OP_ROPE);
    EXPECT_EQ(r->data, a->data);
    ASSERT_NE(r->src1, nullptr);
    EXPECT_EQ(r->src1->type, GGML_TYPE_I32);
    expect_ne(r->src1, 3, 1, 1, 1);
    const int32_t *p = (const int32_t *)r->src1->data;
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[1], 4);
    EXPECT_EQ(p[2], 0);
    // The result is a view and owns no data, so the parameter tensor's record follows after just
    // the 160-byte record and one 32-byte header.
    EXPECT_EQ((char *)r->src1, (char *)r + 160 + 32);

    ggml_tensor *n = ggml_gptneox_rope(ctx, a, 5, 2, 1);
    EXPECT_EQ(n->op, GGML_OP_GPTNEOX_ROPE);
    EXPECT_EQ(ggml_get_i32_1d(n->src1, 0), 5);
    EXPECT_EQ(ggml_get_i32_1d(n->src1, 1), 2);
    EXPECT_EQ(ggml_get_i32_1d(n->src1, 2), 1);

    ggml_tensor *al = ggml_alibi(ctx, a, 3, 8);
    EXPECT_EQ(al->op, GGML_OP_ALIBI);
    EXPECT_EQ(al->data, a->data);
    EXPECT_EQ(ggml_get_i32_1d(al->src1, 0), 3);
    EXPECT_EQ(ggml_get_i32_1d(al->src1, 1), 8);

    ggml_tensor *dm = ggml_diag_mask_inf(ctx, a, 7);
    EXPECT_EQ(dm->op, GGML_OP_DIAG_MASK_INF);
    EXPECT_EQ(dm->data, a->data);
    EXPECT_EQ(dm->src1->type, GGML_TYPE_I32);
    EXPECT_EQ(ggml_nelements(dm->src1), 1);
    EXPECT_EQ(ggml_get_i32_1d(dm->src1, 0), 7);

    ggml_tensor *sm = ggml_soft_max(ctx, a);
    EXPECT_EQ(sm->op, GGML_OP_SOFT_MAX);
    EXPECT_EQ(sm->data, a->data);

    // with a scratch buffer installed
    alignas(16) static char scratch[1024];
    EXPECT_EQ(ggml_set_scratch(ctx, {0, sizeof scratch, scratch}), 0u);

    ggml_tensor *rs = ggml_rope(ctx, a, 1, 2, 3);
    EXPECT_EQ(rs->src1->data, (void *)scratch);
    // Three ints take 12 bytes, and the offset moves on by the padded size, 16.
    EXPECT_EQ(ctx.ctx->scratch.offs, 16u);
    EXPECT_EQ(ggml_get_i32_1d(rs->src1, 2), 3);

    ggml_tensor *ds = ggml_diag_mask_inf(ctx, a, 2);
    // The constructor has to set the scratch buffer aside while it creates this parameter and put
    // it back afterwards; the two checks below catch a wrong offset or a buffer that was not
    // restored.
    EXPECT_EQ(ds->src1->data, (char *)ds->src1 + 160); // in the arena
    EXPECT_EQ(ctx.ctx->scratch.offs, 16u);
    EXPECT_EQ(ctx.ctx->scratch.data, (void *)scratch); // restored

    ggml_tensor *f = ggml_new_f32(ctx, 1.5f);
    // Constants made with ggml_new_f32 and ggml_new_i32 also go to the arena. Scratch memory is
    // reused once its offset is reset, and a value stored there could be overwritten before it is
    // read.
    EXPECT_EQ(f->data, (char *)f + 160);
    EXPECT_EQ(ggml_get_f32_1d(f, 0), 1.5f);
    ggml_tensor *i = ggml_new_i32(ctx, -9);
    EXPECT_EQ(i->data, (char *)i + 160);
    EXPECT_EQ(ggml_get_i32_1d(i, 0), -9);
    EXPECT_EQ(ctx.ctx->scratch.offs, 16u);

    // ordinary results do use the scratch buffer
    ggml_tensor *d = ggml_dup(ctx, a);
    EXPECT_EQ(d->data, (void *)(scratch + 16));
    // Installing another buffer returns the offset reached in the old one: 16 for the ROPE
    // parameters plus 8 * 4 * 2 floats = 256 for the copy. Callers can use this to learn how much
    // scratch was consumed.
    EXPECT_EQ(ggml_set_scratch(ctx, {0, 0, nullptr}), 16u + 256u);
}

// ------------------------------------------------------------ value accessors

TEST(Values, FillConvertsPerElementType) {
    Ctx ctx;
    // One conversion: use_f32 selects the setter, and only the matching one of fv and iv is read.
    // Floats going into integer types are cut toward zero, and a value too wide for the element
    // then keeps its low bits: 40000.5 becomes 40000, which as 16 bits is 40000 - 65536 = -25536.
    struct Case {
        ggml_type type;
        bool use_f32;
        float fv;
        int32_t iv;
        int64_t expect_bits; // raw stored value, sign-extended for integers
    } cases[] = {
        {GGML_TYPE_I32, true, 2.7f, 0, 2},
        {GGML_TYPE_I32, true, -2.7f, 0, -2},
        {GGML_TYPE_F16, true, 2.7f, 0, 0x4166},
        {GGML_TYPE_F16, false, 0, 3, 0x4200},
        {GGML_TYPE_F32, false, 0, 16777217, 0x4b800000}, // nearest float: 16777216
        {GGML_TYPE_I8, false, 0, 300, 44},               // 300 truncated to 8 bits
        {GGML_TYPE_I8, true, -129.9f, 0, 127},           // -129, then 8 bits
        {GGML_TYPE_I16, false, 0, 70000, 4464},
        {GGML_TYPE_I16, true, 40000.5f, 0, -25536},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " f32 " << c.use_f32);
        // two rows with a gap between them: only ne[0] elements per row are set
        ggml_tensor *base = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, 64);
        // The fill pattern makes a write outside the intended elements visible.
        std::memset(base->data, 0x5a, 64);
        const size_t es = GGML_TYPE_SIZE[c.type];
        const int ne[2] = {3, 2};
        ggml_tensor *t = ggml_new_tensor_impl(ctx, c.type, 2, ne, base->data);
        // Rows hold 3 elements but lie 4 apart, and both rows together span 8 * es bytes, at most
        // 32 of the 64 available. A setter that treated the tensor as one packed run of 6 elements
        // would hit the gap and miss the end of the second row.
        t->nb[1] = 4 * es;
        t->nb[2] = t->nb[3] = 8 * es;

        if (c.use_f32) {
            ggml_set_f32(t, c.fv);
        } else {
            ggml_set_i32(t, c.iv);
        }
        for (int r = 0; r < 2; r++) {
            const char *row = (const char *)t->data + r * t->nb[1];
            for (int i = 0; i < 3; i++) {
                int64_t bits = 0;
                // Signed element types are read as signed so that the widening to 64 bits keeps
                // negative values, while the float types are read as unsigned so that they compare
                // as plain bit patterns.
                switch (c.type) {
                case GGML_TYPE_I8: bits = ((const int8_t *)row)[i]; break;
                case GGML_TYPE_I16: bits = ((const int16_t *)row)[i]; break;
                case GGML_TYPE_I32: bits = ((const int32_t *)row)[i]; break;
                case GGML_TYPE_F16: bits = ((const uint16_t *)row)[i]; break;
                default: bits = ((const uint32_t *)row)[i]; break;
                }
                EXPECT_EQ(bits, c.expect_bits) << "row " << r << " element " << i;
            }
            // the gap element behind each row is untouched
            EXPECT_EQ((unsigned char)row[3 * es], 0x5a);
        }
    }
}

TEST(Values, SingleElementAccess) {
    Ctx ctx;
    ggml_tensor *f = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_set_f32_1d(f, 1, -1.5f);
    EXPECT_EQ(ggml_get_i32_1d(f, 1), -1);
    EXPECT_EQ(ggml_get_f32_1d(f, 1), -1.5f);
    ggml_set_i32_1d(f, 2, 7);
    EXPECT_EQ(ggml_get_f32_1d(f, 2), 7.0f);
    // out-of-range floats read as integers give the processor's indefinite value
    ggml_set_f32_1d(f, 3, 1e10f);
    EXPECT_EQ(ggml_get_i32_1d(f, 3), INT32_MIN);
    ggml_set_f32_1d(f, 3, NAN);
    EXPECT_EQ(ggml_get_i32_1d(f, 3), INT32_MIN);

    ggml_tensor *h = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 3);
    ggml_set_f32_1d(h, 0, 2.7f);
    EXPECT_EQ(half_bits(h, 0), 0x4166);
    EXPECT_EQ(ggml_get_f32_1d(h, 0), 2.69921875f);
    EXPECT_EQ(ggml_get_i32_1d(h, 0), 2);
    ggml_set_i32_1d(h, 1, 3);
    EXPECT_EQ(half_bits(h, 1), 0x4200);
    ggml_set_i32_1d(h, 2, 100000); // beyond the half range
    // The largest finite half is 65504, so 100000 is stored as infinity, whose bits are 0x7c00.
    EXPECT_EQ(half_bits(h, 2), 0x7c00);

    ggml_tensor *b = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, 2);
    ggml_set_i32_1d(b, 0, 255);
    EXPECT_EQ(ggml_get_i32_1d(b, 0), -1); // sign-extended
    ggml_set_f32_1d(b, 1, -3.9f);
    EXPECT_EQ(ggml_get_f32_1d(b, 1), -3.0f);

    ggml_tensor *s = ggml_new_tensor_1d(ctx, GGML_TYPE_I16, 1);
    ggml_set_i32_1d(s, 0, 0x18000);
    // 0x18000 loses its top bit in 16-bit storage; the remaining 0x8000 reads back as -32768.
    EXPECT_EQ(ggml_get_i32_1d(s, 0), -32768);

    ggml_tensor *i = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
    ggml_set_f32_1d(i, 0, 2.7f);
    EXPECT_EQ(ggml_get_i32_1d(i, 0), 2);
    ggml_set_i32_1d(i, 0, 16777217);
    // A float has 24 significant bits, so 2^24 + 1 can't be represented and rounds to 16777216.
    // Comparing through the float accessor would hide this difference between large integers.
    EXPECT_EQ(ggml_get_f32_1d(i, 0), 16777216.0f);

    EXPECT_EQ(ggml_get_data(i), i->data);
    EXPECT_EQ(ggml_get_data_f32(f), (float *)f->data);
}

TEST(Values, SetZeroClearsNbytes) {
    Ctx ctx;
    ggml_tensor *base = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, 64);
    std::memset(base->data, 0x77, 64);
    // The view covers bytes 8 to 47 of the base, so the check below finds both a write before its
    // start and one past its end.
    ggml_tensor *t = ggml_view_1d(ctx, base, 40, 8);
    EXPECT_EQ(ggml_set_zero(t), t);
    const unsigned char *p = (const unsigned char *)base->data;
    for (int k = 0; k < 64; k++) {
        EXPECT_EQ(p[k], (k >= 8 && k < 48) ? 0 : 0x77) << k;
    }
    // For a quantized type the byte count comes from blocks and not from elements: 64 x 2 values
    // are 4 blocks of 32 at 24 bytes, 96 bytes in all. A clear sized by element count would be
    // wrong here.
    ggml_tensor *q = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_1, 64, 2);
    std::memset(q->data, 0x77, ggml_nbytes(q));
    ggml_set_zero(q);
    for (size_t k = 0; k < ggml_nbytes(q); k++) {
        EXPECT_EQ(((const unsigned char *)q->data)[k], 0);
    }
}

// ------------------------------------------------------------ broken preconditions

using OpsDeath = testing::Test;

TEST_F(OpsDeath, AssertionTexts) {
    // In this style the child process starts the test program again and reruns the test up to the
    // statement under check, so the set-up before it must be repeatable. Allocations made inside a
    // death statement happen in the child and leave the parent's arena unchanged.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    Ctx ctx;
    ggml_tensor *a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
    ggml_tensor *b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 4);
    ggml_tensor *g = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
    // Gives g a gradient, which the refusals further down depend on.
    ggml_set_param(ctx, g);

    EXPECT_DEATH(ggml_add(ctx, a, b), "GGML_ASSERT: ops.cpp:[0-9]+: ggml_are_same_shape\\(a, b\\)");
    EXPECT_DEATH(ggml_mul_mat(ctx, a, b), "ggml_can_mul_mat\\(a, b\\)");
    EXPECT_DEATH(ggml_repeat(ctx, b, a), "ggml_can_repeat\\(a, b\\)");
    // The newline in the pattern ties the condition to the end of the message, so a longer
    // condition that merely starts the same way would not match.
    EXPECT_DEATH(ggml_permute(ctx, a, 0, 1, 1, 3), ": axis1 != axis2\n");
    EXPECT_DEATH(ggml_permute(ctx, a, 0, 1, 2, 4), "axis3 >= 0 && axis3 < GGML_MAX_DIMS");
    EXPECT_DEATH(ggml_rope(ctx, a, -1, 2, 0), "n_past >= 0");
    EXPECT_DEATH(ggml_alibi(ctx, a, -1, 2), "n_past >= 0");
    EXPECT_DEATH(ggml_cpy(ctx, a, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 5)),
                 "ggml_nelements\\(a\\) == ggml_nelements\\(b\\)");
    EXPECT_DEATH(ggml_reshape_2d(ctx, a, 5, 2), "ggml_nelements\\(a\\) == ne0\\*ne1");
    EXPECT_DEATH(ggml_reshape_3d(ctx, a, 2, 2, 2), "ggml_nelements\\(a\\) == ne0\\*ne1\\*ne2");
    // Both shapes have 12 elements, so the count is not the obstacle; the transposed operand has
    // its elements 16 and 4 bytes apart in the wrong order for a packed reading.
    EXPECT_DEATH(ggml_reshape(ctx, ggml_transpose(ctx, a), b), "ggml_is_contiguous\\(a\\)");
    EXPECT_DEATH(ggml_get_rows(ctx, a, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2)),
                 "ggml_is_matrix\\(a\\) && ggml_is_vector\\(b\\) && b->type == GGML_TYPE_I32");
    EXPECT_DEATH(ggml_conv_1d_1s(ctx, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3, 2, 4), a),
                 "a->ne\\[1\\] == b->ne\\[1\\]");
    EXPECT_DEATH(ggml_flash_attn(ctx, a, b, b, false), "ggml_can_mul_mat\\(k, q\\)");
    // A tensor can be made a parameter once only, since a second call would replace the gradient
    // it already has.
    EXPECT_DEATH(ggml_set_param(ctx, g), "tensor->grad == NULL");

    // scale: the scalar first, then rows packed within planes
    EXPECT_DEATH(ggml_scale(ctx, a, a), "ggml_is_scalar\\(b\\)");
    ggml_tensor *v = ggml_new_f32(ctx, 2.0f);
    EXPECT_DEATH(ggml_scale(ctx, ggml_transpose(ctx, a), v), "ggml_is_padded_1d\\(a\\)");
    // The permuted strides are 4, 48, 16, 96 for extents 4, 2, 3, 1. Elements within a row are
    // adjacent, but the plane stride 16 is not 48 * 2, so this reaches the plane part of the
    // condition, whereas the transposed matrix above fails on its first stride.
    ggml_tensor *planes = ggml_permute(ctx, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4, 3, 2), 0, 2,
                                       1, 3);
    EXPECT_DEATH(ggml_scale(ctx, planes, v), "ggml_is_padded_1d\\(a\\)");

    // operands that carry a gradient are refused with "false"
    EXPECT_DEATH(ggml_mean(ctx, g), ": false\n");
    EXPECT_DEATH(ggml_norm(ctx, g), ": false\n");
    EXPECT_DEATH(ggml_soft_max(ctx, g), ": false\n");
    EXPECT_DEATH(ggml_transpose(ctx, g), ": false\n");
    EXPECT_DEATH(ggml_scale(ctx, g, v), ": false\n");
    // Here the gradient belongs to the destination and the source a has none, so the check must
    // look at both operands.
    EXPECT_DEATH(ggml_cpy(ctx, a, g), ": false\n");
    // ... except by the in-place variants
    EXPECT_EQ(ggml_norm_inplace(ctx, g)->grad, nullptr);
    EXPECT_EQ(ggml_cpy_inplace(ctx, a, g)->data, g->data);

    // accessors: packed elements, supported types, indices inside the tensor
    EXPECT_DEATH(ggml_get_f32_1d(ggml_transpose(ctx, a), 0), "tensor->nb\\[0\\] == sizeof\\(float\\)");
    EXPECT_DEATH(ggml_set_i32(ggml_new_tensor_1d(ctx, GGML_TYPE_Q4_0, 32), 1), ": false\n");
    // The tensor has 4 * 3 = 12 elements, so 11 is the last valid index and 12 is the first one
    // refused.
    EXPECT_DEATH(ggml_get_i32_1d(a, 12), "i >= 0 && i < ggml_nelements\\(tensor\\)");
    EXPECT_DEATH(ggml_set_f32_1d(a, -1, 0.0f), "i >= 0 && i < ggml_nelements\\(tensor\\)");
}

// A full arena is reported by the creation primitive; the constructor then
// stops instead of writing through a missing result.
TEST_F(OpsDeath, FullArenaStops) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // After the two tensors below, 1024 - 944 = 80 bytes are left, less than the 192 that even a
    // view's header and record need, so each of the three constructors fails whatever the size of
    // its data.
    Ctx ctx(1024);
    ggml_tensor *a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 100); // 592 bytes
    ASSERT_NE(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 40), nullptr); // 944 bytes
    EXPECT_DEATH(ggml_dup(ctx, a), "GGML_ASSERT: ops.cpp:[0-9]+: tensor != NULL");
    EXPECT_DEATH(ggml_new_i32(ctx, 1), "GGML_ASSERT: tensor_values.cpp:[0-9]+: result != NULL");
    // The view of a is created before the mask's integer parameter, so the stop comes from the
    // result and the parameter is never reached.
    EXPECT_DEATH(ggml_diag_mask_inf(ctx, a, 0), "GGML_ASSERT: ops.cpp:[0-9]+: tensor != NULL");
}

} // namespace
