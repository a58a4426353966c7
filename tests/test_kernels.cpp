// Element-wise, normalisation, activation, soft-max, mask and row-gather
// kernels, called directly with hand-built tensors and compute parameters.
#include "kernel_fixture.h"
#include "ggml/ops/ops.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>

using namespace kt;

namespace {

const float kInf = std::numeric_limits<float>::infinity();
// NaN compares unequal to itself, so tests that expect one ask std::isnan or look at the sign bit.
// EXPECT_EQ against this constant could not succeed.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

using Kernels = KernelTest;

// ---------------------------------------------------------------- phases

// Every kernel writes only in the compute phase: INIT and FINALIZE, on every
// task, leave the destination's bytes as they were.
TEST_F(Kernels, InitAndFinalizeWriteNothing) {
    ggml_tensor *a = f32({1, -2, 3, 4, 0.5f, 6}, 3, 2);
    ggml_tensor *b = f32({2, 2, 2, 2, 2, 2}, 3, 2);
    ggml_tensor *s = f32({3}, 1);
    ggml_tensor *np = i32({0});
    ggml_tensor *idx = i32({1, 0});
    ggml_tensor *dst = blank(GGML_TYPE_F32, 3, 2);
    ggml_tensor *dst1 = blank(GGML_TYPE_F32, 1);
    // The view shares a's storage. scale, soft_max and diag_mask_inf get it as their destination,
    // so their cases name a itself as the tensor to watch.
    ggml_tensor *in_place = view_of(a);

    struct Case {
        const char *name;
        Kernel k;
        // The tensor whose bytes are compared before and after: the destination, or a for the
        // three kernels that write through the view of a.
        ggml_tensor *out;
    };
    const Case cases[] = {
        {"dup", [&](auto p) { ggml_compute_forward_dup(p, a, dst); }, dst},
        {"add", [&](auto p) { ggml_compute_forward_add(p, a, b, dst); }, dst},
        {"sub", [&](auto p) { ggml_compute_forward_sub(p, a, b, dst); }, dst},
        {"mul", [&](auto p) { ggml_compute_forward_mul(p, a, b, dst); }, dst},
        {"div", [&](auto p) { ggml_compute_forward_div(p, a, b, dst); }, dst},
        {"sqr", [&](auto p) { ggml_compute_forward_sqr(p, a, dst); }, dst},
        {"sqrt", [&](auto p) { ggml_compute_forward_sqrt(p, a, dst); }, dst},
        {"sum", [&](auto p) { ggml_compute_forward_sum(p, a, dst1); }, dst1},
        {"mean", [&](auto p) { ggml_compute_forward_mean(p, a, dst); }, dst},
        {"repeat", [&](auto p) { ggml_compute_forward_repeat(p, a, dst); }, dst},
        {"abs", [&](auto p) { ggml_compute_forward_abs(p, a, dst); }, dst},
        {"sgn", [&](auto p) { ggml_compute_forward_sgn(p, a, dst); }, dst},
        {"neg", [&](auto p) { ggml_compute_forward_neg(p, a, dst); }, dst},
        {"step", [&](auto p) { ggml_compute_forward_step(p, a, dst); }, dst},
        {"relu", [&](auto p) { ggml_compute_forward_relu(p, a, dst); }, dst},
        {"gelu", [&](auto p) { ggml_compute_forward_gelu(p, a, dst); }, dst},
        {"silu", [&](auto p) { ggml_compute_forward_silu(p, a, dst); }, dst},
        {"norm", [&](auto p) { ggml_compute_forward_norm(p, a, dst); }, dst},
        {"get_rows", [&](auto p) { ggml_compute_forward_get_rows(p, a, idx, dst); }, dst},
        {"scale", [&](auto p) { ggml_compute_forward_scale(p, a, s, in_place); }, a},
        {"soft_max", [&](auto p) { ggml_compute_forward_soft_max(p, a, in_place); }, a},
        {"diag_mask_inf", [&](auto p) { ggml_compute_forward_diag_mask_inf(p, a, np, in_place); },
         a},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The comparison is made on raw bytes, not on floats. It therefore holds whatever a blank
        // tensor contains, even if the pattern were a NaN, and it also notices a change from 0 to
        // -0.
        const std::vector<char> before((char *)c.out->data,
                                       (char *)c.out->data + ggml_nbytes(c.out));
        // dup stops the process for a task other than 0 (see DupPreconditions), so it is given a
        // single task. The other kernels get two, so that FINALIZE also runs as task 1, while INIT
        // is called once, as task 0.
        const int nth = std::string(c.name) == "dup" ? 1 : 2;
        ggml_compute_params p = phase(GGML_TASK_INIT, 0, nth);
        c.k(&p);
        for (int i = 0; i < nth; i++) {
            p = phase(GGML_TASK_FINALIZE, i, nth);
            c.k(&p);
        }
        EXPECT_EQ(std::memcmp(before.data(), c.out->data, before.size()), 0);
    }
}

// Operand types other than the accepted ones stop the process with "false".
TEST_F(Kernels, UnsupportedTypesAbort) {
    // q, h and d have the same shape (4, 2) and are left unfilled. Calls that combine them differ
    // in element type and not in shape, so the stop expected below comes from the type and not
    // from a shape check.
    ggml_tensor *q = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 4, 2);
    ggml_tensor *h = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 2);
    ggml_tensor *d = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 2);
    ggml_tensor *s = f32({2}, 1);
    ggml_tensor *np = i32({0});
    ggml_tensor *idx = i32({0});
    const ggml_compute_params p = phase(GGML_TASK_COMPUTE, 0, 1);
    // EXPECT_DEATH runs its statement in a child process and matches this pattern against the
    // child's standard error, so one abort does not end the test. The middle part skips whatever
    // stands between the macro's name and the asserted expression, which here is the literal
    // false.
    const char *msg = "GGML_ASSERT: .*: false";

    EXPECT_DEATH(ggml_compute_forward_dup(&p, q, d), msg);
    // Here the source type is an accepted one and the destination is I32, so the pair is refused
    // because of its destination. The call before it fails because of its source.
    EXPECT_DEATH(ggml_compute_forward_dup(&p, d, ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 4, 2)), msg);
    EXPECT_DEATH(ggml_compute_forward_add(&p, h, h, h), msg);
    EXPECT_DEATH(ggml_compute_forward_mul(&p, h, h, d), msg);
    EXPECT_DEATH(ggml_compute_forward_relu(&p, q, d), msg);
    EXPECT_DEATH(ggml_compute_forward_sum(&p, h, d), msg);
    EXPECT_DEATH(ggml_compute_forward_repeat(&p, h, d), msg);
    EXPECT_DEATH(ggml_compute_forward_norm(&p, h, h), msg);
    EXPECT_DEATH(ggml_compute_forward_gelu(&p, h, h), msg);
    EXPECT_DEATH(ggml_compute_forward_scale(&p, h, s, h), msg);
    EXPECT_DEATH(ggml_compute_forward_soft_max(&p, h, h), msg);
    EXPECT_DEATH(ggml_compute_forward_diag_mask_inf(&p, h, np, h), msg);
    EXPECT_DEATH(ggml_compute_forward_get_rows(&p, q, idx, d), msg);
}

// ---------------------------------------------------------------- DUP / CPY

TEST_F(Kernels, DupContiguousCopiesAndConverts) {
    ggml_tensor *a = f32({1, 2, 3, 4, 5, 6}, 3, 2);
    // same type, other shape with the same count: one block copy
    ggml_tensor *d = blank(GGML_TYPE_F32, 6);
    run([&](auto p) { ggml_compute_forward_dup(p, a, d); });
    EXPECT_EQ(values(d), values(a));

    // f32 -> f16 rounds to nearest even, f16 -> f32 widens exactly
    ggml_tensor *x = f32({1.0f + 0x1p-11f, 1.0f + 0x3p-11f, 65520.0f, -0.0f}, 4);
    // The source has shape (4) and the destination (2, 2). dup asks for equal element counts, not
    // equal shapes.
    ggml_tensor *h = blank(GGML_TYPE_F16, 2, 2);
    run([&](auto p) { ggml_compute_forward_dup(p, x, h); });
    const ggml_fp16_t *hb = (const ggml_fp16_t *)h->data;
    // Between 1 and 2 the half-precision values are 2^-10 apart. 1 + 2^-11 lies midway between
    // 0x3C00 and 0x3C01 and goes to the even 0x3C00, while 1 + 3 * 2^-11 lies midway between
    // 0x3C01 and 0x3C02 and goes up to the even 0x3C02.
    EXPECT_EQ(hb[0], 0x3C00);
    EXPECT_EQ(hb[1], 0x3C02);
    // 65520 is midway between 65504, the largest finite half, and 65536, which has no finite half.
    // The tie goes to infinity, 0x7C00.
    EXPECT_EQ(hb[2], 0x7C00);
    EXPECT_EQ(hb[3], 0x8000);

    ggml_tensor *back = blank(GGML_TYPE_F32, 4);
    run([&](auto p) { ggml_compute_forward_dup(p, h, back); });
    EXPECT_EQ(values(back), (std::vector<float>{1.0f, 1.0f + 0x1p-9f, kInf, -0.0f}));
    // -0.0 equals 0.0 for EXPECT_EQ, so the vector comparison above would accept a lost sign. The
    // bit comparison does not.
    EXPECT_BITS_EQ(values(back)[3], -0.0f);
}

// Rows packed but strided (a view with padded rows): each row lands in the
// next positions of dst, copied or converted.
TEST_F(Kernels, DupPaddedRows) {
    ggml_tensor *big = f32({0, 1, 2, 9, 3, 4, 5, 9, 6, 7, 8, 9}, 4, 3);
    // The last argument is the row stride in bytes: 16 is the four floats of a row of big. A view
    // row takes three of them and passes over the 9, so a 9 in a result means that padding was
    // copied.
    ggml_tensor *v = view_2d(big, 3, 3, 16);

    ggml_tensor *d = blank(GGML_TYPE_F32, 9);
    run([&](auto p) { ggml_compute_forward_dup(p, v, d); });
    EXPECT_EQ(values(d), (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8}));

    ggml_tensor *h = blank(GGML_TYPE_F16, 3, 3);
    run([&](auto p) { ggml_compute_forward_dup(p, v, h); });
    // Whole numbers from 0 to 8 are exact in half precision, so plain equality holds after the
    // conversion. i % 3 is the column and i / 3 the row.
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(at(h, i % 3, i / 3), (float)i);
    }

    // f16 source with padded rows, into f16 (row copies) and into f32
    ggml_tensor *hbig = f16({0, 1, 2, 9, 3, 4, 5, 9}, 4, 2);
    // A stride of 8 bytes is four halves of 2 bytes: the view's rows are 0, 1, 2 and 3, 4, 5.
    ggml_tensor *hv = view_2d(hbig, 3, 2, 8);
    ggml_tensor *h2 = blank(GGML_TYPE_F16, 6);
    ggml_tensor *f2 = blank(GGML_TYPE_F32, 6);
    run([&](auto p) { ggml_compute_forward_dup(p, hv, h2); });
    run([&](auto p) { ggml_compute_forward_dup(p, hv, f2); });
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(at(h2, i), (float)i);
        EXPECT_EQ(at(f2, i), (float)i);
    }
}

// A permuted (transposed) f32 view copied into a contiguous f16 tensor is
// written in the view's logical order, each value rounded to nearest even.
TEST_F(Kernels, DupPermutedViewIntoF16) {
    // rows of a: [1, 2+u, 3], [4, 5, 1+2^-11]; u makes 2+u round up in f16
    const float u = 0x3p-11f;
    ggml_tensor *a = f32({1, 2 + u, 3, 4, 5, 1 + 0x1p-11f}, 3, 2);
    ggml_tensor *t = transposed(a); // (2, 3): rows [1, 4], [2+u, 5], [3, 1+2^-11]
    // Without this check a transpose that came out contiguous would let the test pass on the
    // block-copy path and leave the strided path untested.
    ASSERT_FALSE(ggml_is_contiguous(t));
    ggml_tensor *h = blank(GGML_TYPE_F16, 6);
    run([&](auto p) { ggml_compute_forward_dup(p, t, h); });
    // Between 2 and 4 the halves are 2^-9 apart, so 2 + 3 * 2^-11 is three quarters of a step
    // above 2 and goes up to 2 + 2^-9. 1 + 2^-11 is a tie and goes down to the even 1.
    const std::vector<float> expect = {1, 4, 2 + 0x1p-9f, 5, 3, 1};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(at(h, i), expect[i]) << i;
    }

    // and the same strided path for f32 -> f32 and f16 -> f32
    ggml_tensor *f = blank(GGML_TYPE_F32, 2, 3);
    run([&](auto p) { ggml_compute_forward_dup(p, t, f); });
    EXPECT_EQ(values(f), (std::vector<float>{1, 4, 2 + u, 5, 3, 1 + 0x1p-11f}));

    ggml_tensor *ah = f16({1, 2, 3, 4, 5, 6}, 3, 2);
    ggml_tensor *f3 = blank(GGML_TYPE_F32, 6);
    run([&](auto p) { ggml_compute_forward_dup(p, transposed(ah), f3); });
    EXPECT_EQ(values(f3), (std::vector<float>{1, 4, 2, 5, 3, 6}));
}

// dup is not split over tasks, so task 1 of 2 is refused. The destination must be contiguous and
// hold as many elements as the source, though the source may be strided, as the tests above show.
TEST_F(Kernels, DupPreconditions) {
    ggml_tensor *a = f32({1, 2, 3, 4, 5, 6}, 3, 2);
    ggml_tensor *d = blank(GGML_TYPE_F32, 3, 2);
    ggml_compute_params p = phase(GGML_TASK_COMPUTE, 1, 2);
    EXPECT_DEATH(ggml_compute_forward_dup(&p, a, d), "GGML_ASSERT: .*: params->ith == 0");
    // Back to a lone task 0, so that the next two calls get past the task check and reach the
    // conditions they are meant for.
    p = phase(GGML_TASK_COMPUTE, 0, 1);
    EXPECT_DEATH(ggml_compute_forward_dup(&p, a, transposed(d)),
                 "GGML_ASSERT: .*: ggml_is_contiguous\\(dst\\)");
    EXPECT_DEATH(ggml_compute_forward_dup(&p, a, blank(GGML_TYPE_F32, 5)),
                 "GGML_ASSERT: .*: ggml_nelements\\(dst\\) == ggml_nelements\\(src0\\)");
}

// ---------------------------------------------------------------- ADD

// Packed src1: even chunks, the last task takes the remainder. Strided src1:
// interleaved rows. Each task is run alone to see exactly which rows it writes.
TEST_F(Kernels, AddRowSplits) {
    const int nc = 2, nr = 10, nth = 3;
    std::vector<float> va, vb;
    for (int i = 0; i < nc * nr; i++) {
        va.push_back((float)i);
        // Quarters of small integers are exact in f32, and so are the sums 1.25 * i. As the values
        // differ from element to element, adding the wrong row or column shows up as a wrong sum.
        vb.push_back(0.25f * (float)i);
    }
    ggml_tensor *a = f32(va, nc, nr);
    ggml_tensor *b = f32(vb, nc, nr);
    // b with strided elements: the transpose of a (nr, nc) copy of b's values
    ggml_tensor *bt_src = blank(GGML_TYPE_F32, nr, nc);
    // Element (r, i) of bt_src gets the value of b at (i, r). Once transposed, bt reads the same
    // as b value for value, but neighbours in a row lie nr floats apart.
    for (int r = 0; r < nr; r++) {
        for (int i = 0; i < nc; i++) {
            ((float *)bt_src->data)[i * nr + r] = vb[r * nc + i];
        }
    }
    ggml_tensor *bt = transposed(bt_src);
    // 40 bytes between neighbouring elements, not 4, shows that the second case really offers a
    // strided src1.
    ASSERT_EQ(bt->nb[0], (size_t)(nr * 4));

    struct Case {
        ggml_tensor *src1;
        std::vector<std::vector<int>> rows; // rows written by each task
    };
    // Packed: 10 / 3 = 3 rows per task, and the last task carries on to row 9. Strided: row r
    // belongs to task r % 3, so task 0 gets the extra row. Together the three lists of a case
    // cover each of the 10 rows once.
    const Case cases[] = {
        {b, {{0, 1, 2}, {3, 4, 5}, {6, 7, 8, 9}}},
        {bt, {{0, 3, 6, 9}, {1, 4, 7}, {2, 5, 8}}},
    };
    for (const Case &c : cases) {
        for (int ith = 0; ith < nth; ith++) {
            SCOPED_TRACE(testing::Message() << "task " << ith << (c.src1 == b ? " packed" : " strided"));
            ggml_tensor *d = blank(GGML_TYPE_F32, nc, nr);
            // The bits of a fresh element mark a row as unwritten. This relies on a blank tensor
            // having the same fill throughout and on no sum here having that bit pattern.
            const uint32_t untouched = bits(at(d, 0, 0));
            run_task([&](auto p) { ggml_compute_forward_add(p, a, c.src1, d); }, ith, nth);
            std::vector<int> written;
            for (int r = 0; r < nr; r++) {
                if (bits(at(d, 0, r)) != untouched) {
                    written.push_back(r);
                    for (int i = 0; i < nc; i++) {
                        EXPECT_EQ(at(d, i, r), va[r * nc + i] + vb[r * nc + i]);
                    }
                }
            }
            EXPECT_EQ(written, c.rows[ith]);
        }
    }
}

TEST_F(Kernels, AddPreconditions) {
    ggml_tensor *a = f32({1, 2, 3, 4, 5, 6}, 3, 2);
    // b has six elements like a but shape (2, 3) against (3, 2), so a check of the element count
    // alone would let it through.
    ggml_tensor *b = f32({1, 2, 3, 4, 5, 6}, 2, 3);
    ggml_tensor *d = blank(GGML_TYPE_F32, 3, 2);
    const ggml_compute_params p = phase(GGML_TASK_COMPUTE, 0, 1);
    EXPECT_DEATH(ggml_compute_forward_add(&p, a, b, d),
                 "GGML_ASSERT: .*: ggml_are_same_shape\\(src0, src1\\) && "
                 "ggml_are_same_shape\\(src0, dst\\)");
    EXPECT_DEATH(ggml_compute_forward_add(&p, a, a, blank(GGML_TYPE_F32, 2, 3)),
                 "ggml_are_same_shape\\(src0, src1\\) && ggml_are_same_shape\\(src0, dst\\)");
    ggml_tensor *bt = transposed(b); // (3, 2) with strided elements
    // The transposed destination has the right shape (3, 2), so the shape check passes and the
    // check for packed destination elements is the one that stops.
    EXPECT_DEATH(ggml_compute_forward_add(&p, a, a, transposed(blank(GGML_TYPE_F32, 2, 3))),
                 "GGML_ASSERT: .*: nb0 == sizeof\\(float\\)");
    // src0 must have packed elements, unlike src1, whose strided form is accepted in AddRowSplits.
    EXPECT_DEATH(ggml_compute_forward_add(&p, bt, a, d), "GGML_ASSERT: .*: nb00 == sizeof\\(float\\)");
}

// ---------------------------------------------------------------- SUB, MUL, DIV, unary

// The one-task binary kernels over flat rows; dst with padded rows shows
// that rows are located by nb1.
TEST_F(Kernels, SubMulDiv) {
    ggml_tensor *a = f32({1, 2, 3, 4, 5, 6}, 3, 2);
    ggml_tensor *b = f32({2, 4, 0, -1, 0.5f, 3}, 3, 2);
    ggml_tensor *wide = blank(GGML_TYPE_F32, 4, 2);
    // Rows of the view are 16 bytes apart but three floats long, which leaves the fourth float of
    // each row of wide outside the view. A kernel that treated dst as packed would write the
    // second row one float too early, into that padding.
    ggml_tensor *d = view_2d(wide, 3, 2, 16);
    struct Case {
        const char *name;
        void (*k)(const ggml_compute_params *, const ggml_tensor *, const ggml_tensor *,
                  ggml_tensor *);
        std::vector<float> expect;
    };
    // The third value of b is 0, and 3 / 0 gives infinity under IEEE rules without a stop. The
    // other results are exact in f32, so equality is enough.
    const Case cases[] = {
        {"sub", ggml_compute_forward_sub, {-1, -2, 3, 5, 4.5f, 3}},
        {"mul", ggml_compute_forward_mul, {2, 8, 0, -4, 2.5f, 18}},
        {"div", ggml_compute_forward_div, {0.5f, 0.5f, kInf, -4, 10, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run([&](auto p) { c.k(p, a, b, d); });
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(at(d, i % 3, i / 3), c.expect[i]);
        }
        EXPECT_BITS_EQ(at(wide, 3, 0), at(wide, 3, 1)); // padding untouched
    }
}

TEST_F(Kernels, UnaryOperators) {
    const float big = 3.0e38f;
    // Both signs of zero, NaN and infinity are present. The square of 3.0e38 is beyond the f32
    // range and becomes infinity; 1e-45f becomes the smallest subnormal, whose square underflows
    // to 0.
    const std::vector<float> x = {2.0f, -3.5f, 0.0f, -0.0f, kNaN, -kNaN, kInf, -kInf, big, 1e-45f};
    const int n = (int)x.size();
    ggml_tensor *a = f32(x, n);
    ggml_tensor *d = blank(GGML_TYPE_F32, n);

    struct Case {
        const char *name;
        void (*k)(const ggml_compute_params *, const ggml_tensor *, ggml_tensor *);
        std::vector<float> expect;
    };
    const float nan = kNaN;
    // sgn, step and relu give 0 for NaN of either sign, as comparisons such as x > 0 are false for
    // it. For the input -0.0 the zeros expected from these three are +0, and the bit comparison
    // below would notice a -0. The subnormal counts as positive, so step gives 1 for it.
    const Case cases[] = {
        {"sqr", ggml_compute_forward_sqr, {4, 12.25f, 0, 0, nan, nan, kInf, kInf, kInf, 0}},
        {"abs", ggml_compute_forward_abs, {2, 3.5f, 0, 0, nan, nan, kInf, kInf, big, 1e-45f}},
        {"sgn", ggml_compute_forward_sgn, {1, -1, 0, 0, 0, 0, 1, -1, 1, 1}},
        {"neg", ggml_compute_forward_neg, {-2, 3.5f, -0.0f, 0, -nan, nan, -kInf, kInf, -big, -1e-45f}},
        {"step", ggml_compute_forward_step, {1, 0, 0, 0, 0, 0, 1, 0, 1, 1}},
        {"relu", ggml_compute_forward_relu, {2, 0, 0, 0, 0, 0, kInf, 0, big, 1e-45f}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run([&](auto p) { c.k(p, a, d); });
        const std::vector<float> y = values(d);
        for (int i = 0; i < n; i++) {
            // A NaN may come in many bit patterns, so one is accepted whatever its bits. Other
            // results must agree bit for bit, which also fixes the sign of a zero.
            if (std::isnan(c.expect[i])) {
                EXPECT_TRUE(std::isnan(y[i])) << i;
            } else {
                EXPECT_BITS_EQ(y[i], c.expect[i]);
            }
        }
    }
    // sign bits: abs clears it (also of NaN), neg flips it (+0 -> -0)
    run([&](auto p) { ggml_compute_forward_abs(p, a, d); });
    // Element 5 is -NaN. The loop above accepts a NaN of either sign, so the cleared sign bit
    // needs its own check here, as does the set one after neg for element 4.
    EXPECT_EQ(bits(values(d)[5]) >> 31, 0u);
    EXPECT_BITS_EQ(values(d)[3], 0.0f);
    run([&](auto p) { ggml_compute_forward_neg(p, a, d); });
    EXPECT_EQ(bits(values(d)[4]) >> 31, 1u);

    // square root: correctly rounded, NaN below zero
    ggml_tensor *r = f32({2.0f, 3.0f, 1e-40f, 0.7f, -1.0f, -0.0f}, 6);
    ggml_tensor *rd = blank(GGML_TYPE_F32, 6);
    run([&](auto p) { ggml_compute_forward_sqrt(p, r, rd); });
    const std::vector<float> y = values(rd);
    for (int i = 0; i < 4; i++) {
        // std::sqrt on a float gives the correctly rounded root. 1e-40f is subnormal, an input
        // that a quick approximation or a flush to zero would get wrong.
        EXPECT_BITS_EQ(y[i], std::sqrt(values(r)[i]));
    }
    EXPECT_TRUE(std::isnan(y[4]));
    // -0.0 is not below zero: the IEEE square root returns it with its sign kept, not as NaN.
    EXPECT_BITS_EQ(y[5], -0.0f);
}

// ---------------------------------------------------------------- SUM, MEAN

TEST_F(Kernels, SumAndMean) {
    ggml_tensor *a = f32({1, 2, 3, 4, 5, 6}, 3, 2);
    ggml_tensor *s = blank(GGML_TYPE_F32, 1);
    run([&](auto p) { ggml_compute_forward_sum(p, a, s); });
    EXPECT_EQ(at(s, 0), 21.0f);

    // one double accumulator, rounded once: the small terms survive
    ggml_tensor *b = f32({16777216.0f, 1, 1, 1, 1, 0.25f}, 2, 3);
    run([&](auto p) { ggml_compute_forward_sum(p, b, s); });
    // 16777216 is 2^24, where f32 values start to be 2 apart, so adding 1 in f32 would be lost
    // each time. The double sum is 16777220.25, which rounds once to 16777220.
    EXPECT_EQ(at(s, 0), 16777220.0f);

    // over a view with padded rows: only the view's elements
    ggml_tensor *v = view_2d(a, 2, 2, 12);
    run([&](auto p) { ggml_compute_forward_sum(p, v, s); });
    // A stride of 12 bytes is three floats, so the view's rows are 1, 2 and 4, 5. The 3 and the 6
    // between them stay out of the sum, which is 12.
    EXPECT_EQ(at(s, 0), 1.0f + 2 + 4 + 5);

    // mean per row into element (0, i01, i02, i03), division in f32
    ggml_tensor *m = f32({1, 2, 0.1f, 0.2f, -4, 16777216.0f, 7, 1}, 2, 2, 2);
    ggml_tensor *md = blank(GGML_TYPE_F32, 1, 2, 2);
    run([&](auto p) { ggml_compute_forward_mean(p, m, md); });
    EXPECT_EQ(at(md, 0, 0, 0), 1.5f);
    EXPECT_EQ(at(md, 0, 1, 0), (float)((double)0.1f + (double)0.2f) / 2.0f);
    // Row 0 of the second matrix: -4 + 16777216 = 16777212, which f32 holds exactly, and half of
    // it is 8388606.
    EXPECT_EQ(at(md, 0, 0, 1), 8388606.0f);
    EXPECT_EQ(at(md, 0, 1, 1), 4.0f);

    // three elements: f32(sum) / 3 in f32, not the double quotient rounded
    ggml_tensor *t = f32({0.1f, 0.1f, 0.7f}, 3);
    // md still has its four places from the previous part, but t is a single row, so just element
    // 0 is looked at.
    run([&](auto p) { ggml_compute_forward_mean(p, t, md); });
    const double sum = (double)0.1f + (double)0.1f + (double)0.7f;
    // The cast applies to sum before the division, so there are two roundings: the sum to f32,
    // then the f32 quotient.
    EXPECT_BITS_EQ(at(md, 0), (float)sum / 3.0f);
    // This checks the test's own input: the two ways of rounding must give different bits here, or
    // the line above could not tell them apart.
    EXPECT_NE(bits(at(md, 0)), bits((float)(sum / 3.0)));
}

// ---------------------------------------------------------------- REPEAT

TEST_F(Kernels, RepeatTiles) {
    // (2, 1) over (6, 2): every dst row is three copies of the source row
    ggml_tensor *a = f32({1, 2}, 2, 1);
    ggml_tensor *d = blank(GGML_TYPE_F32, 6, 2);
    run([&](auto p) { ggml_compute_forward_repeat(p, a, d); });
    EXPECT_EQ(values(d), (std::vector<float>{1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2}));

    // (2, 2) over (4, 4): rows tile in order
    ggml_tensor *b = f32({1, 2, 3, 4}, 2, 2);
    ggml_tensor *e = blank(GGML_TYPE_F32, 4, 4);
    run([&](auto p) { ggml_compute_forward_repeat(p, b, e); });
    // Row i of e is source row i % 2: the first values run 1, 3, 1, 3 and not 1, 1, 3, 3.
    EXPECT_EQ(values(e), (std::vector<float>{1, 2, 1, 2, 3, 4, 3, 4, 1, 2, 1, 2, 3, 4, 3, 4}));

    // a scalar over a 3-d tensor, and a (1, 2, 1) column over (2, 2, 3):
    // the higher dimensions are tiled too, nothing is left unwritten
    ggml_tensor *one = f32({2.5f}, 1);
    ggml_tensor *g = blank(GGML_TYPE_F32, 2, 3, 4);
    run([&](auto p) { ggml_compute_forward_repeat(p, one, g); });
    EXPECT_EQ(values(g), std::vector<float>(24, 2.5f));

    ggml_tensor *c = f32({5, 6}, 1, 2);
    ggml_tensor *h = blank(GGML_TYPE_F32, 2, 2, 3);
    run([&](auto p) { ggml_compute_forward_repeat(p, c, h); });
    // The column is widened first, 5 to 5, 5 and 6 to 6, 6, and that 2 by 2 matrix then appears
    // three times along the third dimension.
    EXPECT_EQ(values(h), (std::vector<float>{5, 5, 6, 6, 5, 5, 6, 6, 5, 5, 6, 6}));
}

// ---------------------------------------------------------------- NORM

TEST_F(Kernels, NormExactCases) {
    const float eps = 1e-5f;
    ggml_tensor *a = f32({1, 3}, 2);
    ggml_tensor *d = blank(GGML_TYPE_F32, 2);
    run([&](auto p) { ggml_compute_forward_norm(p, a, d); }, 1);
    // The mean is 2, the deviations are -1 and 1, and the variance is 2 / 2 = 1, so the factor is
    // 1 / sqrt(1 + eps). eps is an f32 widened to double, as in the kernel's expected result; the
    // double 1e-5 is a slightly different number.
    const float s = (float)(1.0 / std::sqrt(1.0 + (double)eps));
    EXPECT_BITS_EQ(at(d, 0), -s);
    EXPECT_BITS_EQ(at(d, 1), s);
    EXPECT_NEAR(s, 0.999995f, 1e-6f);

    // constant row: zero deviations times 1/sqrt(eps)
    ggml_tensor *c = f32({7, 7, 7, 7, 7}, 5);
    ggml_tensor *cd = blank(GGML_TYPE_F32, 5);
    run([&](auto p) { ggml_compute_forward_norm(p, c, cd); }, 1);
    // The sum 35 / 5 gives exactly 7, so the deviations are 0. The epsilon keeps the factor finite
    // at zero variance; without it 0 would be multiplied by infinity and give NaN.
    for (float y : values(cd)) {
        EXPECT_BITS_EQ(y, 0.0f);
    }
}

// Rows against a direct evaluation: mean and variance from double sums in
// ascending order, deviations rounded to f32 before the f32 scaling. The
// mean's sum may be taken in parts only where no partial sum can round: the
// random rows allow it, the rows whose values span too many binades must get
// the in-order sum (2^60 + 1 rounds to 2^60, so the in-order sum of the
// second row is 0, the sum in parts 1; the third adds 2^-40 to 1.0 and back).
TEST_F(Kernels, NormMatchesDirectEvaluation) {
    const float big = std::ldexp(1.0f, 60), tiny = std::ldexp(1.0f, -40);
    std::vector<std::vector<float>> rows = {
        {},
        {1, big, 0, 0, 0, 0, 0, 0, 0, -big},
        {1, tiny, 3, 0.5f, -1, 2, 7, -tiny, 1, 1, 1, 1, 1, 1, 1, 1, std::ldexp(1.0f, -140)},
        {},
    };
    std::mt19937 rng(7);
    std::normal_distribution<float> dist(3.0f, 10.0f);
    for (int i = 0; i < 37 * 10; i++) {
        rows[0].push_back(dist(rng));
    }
    for (int i = 0; i < 1024; i++) {
        rows[3].push_back(dist(rng));
    }
    // Row length for each entry of rows, in the same order. The entry's size divided by it gives
    // the row count: 370 / 37 = 10 rows for the first and one row for the others. A changed list
    // above needs its length changed here.
    const int lengths[] = {37, 10, 17, 1024};
    for (int k = 0; k < 4; k++) {
        const int ne0 = lengths[k];
        const int nr = (int)rows[k].size() / ne0;
        SCOPED_TRACE(ne0);
        ggml_tensor *a = f32(rows[k], ne0, nr);
        ggml_tensor *d = blank(GGML_TYPE_F32, ne0, nr);
        run([&](auto p) { ggml_compute_forward_norm(p, a, d); }, 3);
        for (int r = 0; r < nr; r++) {
            const float *x = &rows[k][r * ne0];
            double mean = 0;
            for (int i = 0; i < ne0; i++) {
                mean += x[i];
            }
            mean /= ne0;
            double var = 0;
            for (int i = 0; i < ne0; i++) {
                var += (x[i] - mean) * (x[i] - mean);
            }
            // The squared deviations are divided by ne0, not ne0 - 1. Only the finished factor is
            // rounded to f32; the sums, the epsilon and the root stay in double, and a rounding
            // earlier than this could change the last bit.
            const float scale = (float)(1.0 / std::sqrt(var / ne0 + (double)1e-5f));
            for (int i = 0; i < ne0; i++) {
                EXPECT_BITS_EQ(at(d, i, r), (float)(x[i] - mean) * scale) << r << "," << i;
            }
        }
    }
}

// Each task normalises a ceiling chunk of the rows counted across the
// matrices (10 rows over 3 tasks: 4, 4, 2), whatever matrix a row is in.
TEST_F(Kernels, NormRowChunksAcrossMatrices) {
    ggml_tensor *a = f32(std::vector<float>(2 * 5 * 2, 1.0f), 2, 5, 2);
    for (int ith = 0; ith < 3; ith++) {
        ggml_tensor *d = blank(GGML_TYPE_F32, 2, 5, 2);
        run_task([&](auto p) { ggml_compute_forward_norm(p, a, d); }, ith, 3);
        for (int i2 = 0; i2 < 2; i2++) {
            for (int i1 = 0; i1 < 5; i1++) {
                EXPECT_EQ(at(d, 0, i1, i2) == 0.0f, (i2 * 5 + i1) / 4 == ith) << i1 << "," << i2;
            }
        }
    }
}

TEST_F(Kernels, NormPreconditions) {
    ggml_tensor *a = f32({1, 2, 3, 4, 5, 6}, 3, 2);
    const ggml_compute_params p = phase(GGML_TASK_COMPUTE, 0, 1);
    EXPECT_DEATH(ggml_compute_forward_norm(&p, a, blank(GGML_TYPE_F32, 6)),
                 "GGML_ASSERT: .*: ggml_are_same_shape\\(src0, dst\\)");
    // Transposing (2, 3) gives the shape (3, 2) that dst also has, so the shapes agree and the
    // stride between elements is what stops the call.
    ggml_tensor *t = transposed(f32({1, 2, 3, 4, 5, 6}, 2, 3));
    EXPECT_DEATH(ggml_compute_forward_norm(&p, t, blank(GGML_TYPE_F32, 3, 2)),
                 "GGML_ASSERT: .*: src0->nb\\[0\\] == sizeof\\(float\\)");
}

// ---------------------------------------------------------------- RMS_NORM

// Rows against a direct evaluation: the squares summed in double in row
// order, the scale rounded to f32, one f32 product per element. The rows:
// random ones, one whose squares span too many binades for any other order
// (2^120 + 1 rounds to 2^120), a row of zeros (scale 1 / sqrt(eps)), and
// infinities and NaN, which reach every element. The rows are split over
// the tasks; in place gives the same bits.
TEST_F(Kernels, RmsNormMatchesDirectEvaluation) {
    const float big = std::ldexp(1.0f, 60);
    std::mt19937 rng(11);
    std::normal_distribution<float> dist(0.5f, 4.0f);
    struct Case {
        int ne0;
        std::vector<float> rows;
        float eps;
    };
    std::vector<Case> cases = {
        {37, {}, 1e-5f},
        {10, {1, big, 0, 0, 0, 0, 0, 0, 0, -big, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1e-6f},
        {5, {0, 0, 0, 0, 0, -0.0f, 0, 0, 0, 0}, 1e-5f},
        {4, {1, INFINITY, 2, 3, 1, NAN, 2, 3}, 1e-5f},
    };
    for (int i = 0; i < 37 * 7; i++) {
        cases[0].rows.push_back(dist(rng));
    }
    for (const Case &c : cases) {
        const int ne0 = c.ne0;
        const int nr = (int)c.rows.size() / ne0;
        SCOPED_TRACE(ne0);
        ggml_tensor *a = f32(c.rows, ne0, nr);
        ggml_tensor *eps = f32({c.eps}, 1);
        ggml_tensor *d = blank(GGML_TYPE_F32, ne0, nr);
        run([&](auto p) { ggml_compute_forward_rms_norm(p, a, eps, d); }, 3);
        for (int r = 0; r < nr; r++) {
            const float *x = &c.rows[r * ne0];
            double sum2 = 0;
            for (int i = 0; i < ne0; i++) {
                sum2 += (double)x[i] * (double)x[i];
            }
            const float scale = (float)(1.0 / std::sqrt(sum2 / ne0 + (double)c.eps));
            for (int i = 0; i < ne0; i++) {
                EXPECT_BITS_EQ(at(d, i, r), x[i] * scale) << r << "," << i;
            }
        }
        run([&](auto p) { ggml_compute_forward_rms_norm(p, a, eps, a); }, 2);
        EXPECT_EQ(0, std::memcmp(a->data, d->data, ggml_nbytes(d)));
    }
}

// The constructor: a fresh result (or a view in place) carrying eps; no
// gradient rule, as for the layer norm.
TEST_F(Kernels, RmsNormConstructor) {
    ggml_tensor *a = f32({3, 4}, 2);
    ggml_tensor *n = ggml_rms_norm(ctx, a, 0.25f);
    EXPECT_EQ(n->op, GGML_OP_RMS_NORM);
    EXPECT_NE(n->data, a->data);
    EXPECT_EQ(*(const float *)n->src1->data, 0.25f);
    EXPECT_EQ(ggml_rms_norm_inplace(ctx, a, 0.25f)->data, a->data);
    ggml_cgraph g = ggml_build_forward(n);
    ggml_graph_compute(ctx, &g);
    // mean of squares 12.5: 1 / sqrt(12.75)
    const float s = (float)(1.0 / std::sqrt(12.75));
    EXPECT_BITS_EQ(at(n, 0), 3.0f * s);
    EXPECT_BITS_EQ(at(n, 1), 4.0f * s);
    ggml_set_param(ctx, a);
    EXPECT_DEATH(ggml_rms_norm(ctx, a, 1e-5f), "GGML_ASSERT: .*: false");
}

// ---------------------------------------------------------------- GELU, SILU

double gelu_direct(double x) {
    // The tanh form of GELU, evaluated in double. The test rounds the result to f32 and then to
    // half, so the order of the factors matters little here but the two roundings do.
    return (x * 0.5) * (std::tanh(((x * 0.044715) * x + 1.0) * (x * 0.79788456)) + 1.0);
}

// x / (1 + e^-x) in double. The cast applies to the already negated float, which is exact because
// negation changes just the sign.
double silu_direct(float x) { return (double)x / (std::exp((double)-x) + 1.0); }

TEST_F(Kernels, GeluSiluThroughHalfTables) {
    std::vector<float> v = {0.0f, 1.0f, -1.0f, 0.3f, 2.75f, -6.0f, 10.0f, 1e-3f, -0.0f};
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-8.0f, 8.0f);
    // Nine chosen values, among them both zeros, are filled up to the 40 that a tensor of shape
    // (8, 5) needs. The fixed seed keeps the input the same from run to run.
    while (v.size() < 40) {
        v.push_back(dist(rng));
    }
    ggml_tensor *a = f32(v, 8, 5);
    ggml_tensor *g = blank(GGML_TYPE_F32, 8, 5);
    ggml_tensor *s = blank(GGML_TYPE_F32, 8, 5);
    run([&](auto p) { ggml_compute_forward_gelu(p, a, g); }, 3);
    run([&](auto p) { ggml_compute_forward_silu(p, a, s); }, 3);

    EXPECT_BITS_EQ(at(g, 0), 0.0f);
    // gelu(1) is about 0.8412. Halves are 2^-11 apart between 0.5 and 1, and 1723 / 2048 =
    // 0.84130859375 is the nearest one.
    EXPECT_EQ(at(g, 1), 0.84130859375f);
    for (size_t i = 0; i < v.size(); i++) {
        const float xh = via_half(v[i]); // the table index
        // Rounding happens on both sides of the function: the input goes to half before it is
        // evaluated and the result goes to half after. For 0.3 the function is evaluated at 1229 /
        // 4096 = 0.300048828125, so a direct gelu(0.3) is not the reference.
        EXPECT_BITS_EQ(values(g)[i], via_half((float)gelu_direct(xh))) << v[i];
        EXPECT_BITS_EQ(values(s)[i], via_half((float)silu_direct(xh))) << v[i];
    }
}

// Ceiling chunks: with 10 rows and 4 tasks every task takes 3 rows, the last
// one row; with 12 tasks the surplus tasks write nothing.
TEST_F(Kernels, CeilingChunks) {
    ggml_tensor *a = f32(std::vector<float>(10, 1.0f), 1, 10);
    struct Case {
        int nth;
        std::vector<std::vector<int>> rows;
    };
    // The chunk is the row count over the task count, rounded up: 10 / 4 gives 3 and 10 / 12 gives
    // 1. With chunks of one row, tasks 10 and 11 would begin at or past the end and get nothing.
    // This differs from packed ADD, which rounds down and leaves the remainder to the last task.
    const Case cases[] = {
        {4, {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9}}},
        {12, {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}, {}, {}}},
    };
    for (const Case &c : cases) {
        for (int ith = 0; ith < c.nth; ith++) {
            ggml_tensor *d = blank(GGML_TYPE_F32, 1, 10);
            run_task([&](auto p) { ggml_compute_forward_silu(p, a, d); }, ith, c.nth);
            std::vector<int> written;
            for (int r = 0; r < 10; r++) {
                // A row is one element here and counts as written when it holds the expected
                // activation of 1. The input 1.0 is exact in half precision, so only the result
                // passes through via_half.
                if (at(d, 0, r) == via_half((float)silu_direct(1.0f))) {
                    written.push_back(r);
                }
            }
            EXPECT_EQ(written, c.rows[ith]) << "nth " << c.nth << " task " << ith;
        }
    }
}

TEST_F(Kernels, ActivationPreconditions) {
    ggml_tensor *a = f32({1, 2, 3, 4, 5, 6}, 3, 2);
    const ggml_compute_params p = phase(GGML_TASK_COMPUTE, 0, 1);
    ggml_tensor *t = transposed(f32({1, 2, 3, 4, 5, 6}, 2, 3));
    // t and the destination both have shape (3, 2); t is refused for its strided elements, which
    // these table kernels do not accept in the source.
    EXPECT_DEATH(ggml_compute_forward_gelu(&p, t, blank(GGML_TYPE_F32, 3, 2)),
                 "GGML_ASSERT: .*: ggml_is_contiguous\\(src0\\)");
    EXPECT_DEATH(ggml_compute_forward_silu(&p, a, transposed(blank(GGML_TYPE_F32, 2, 3))),
                 "GGML_ASSERT: .*: ggml_is_contiguous\\(dst\\)");
    EXPECT_DEATH(ggml_compute_forward_soft_max(&p, a, blank(GGML_TYPE_F32, 6)),
                 "GGML_ASSERT: .*: ggml_are_same_shape\\(src0, dst\\)");
}

// ---------------------------------------------------------------- SCALE

TEST_F(Kernels, ScaleInPlace) {
    ggml_tensor *a = f32({1, 2, 3, 4, 5, 6, 7, 8, 9}, 3, 3);
    ggml_tensor *v = f32({0.1f}, 1);
    ggml_tensor *d = view_of(a);
    run([&](auto p) { ggml_compute_forward_scale(p, a, v, d); }, 2);
    for (int i = 0; i < 9; i++) {
        // The kernel was handed d, yet the result is read from a: the view shares a's data, so the
        // scaling must be visible there. Each value is one f32 product, which makes an exact bit
        // comparison possible.
        EXPECT_BITS_EQ(values(a)[i], (float)(i + 1) * 0.1f);
    }

    // more tasks than rows: tasks 3 and 4 of 5 do nothing
    ggml_tensor *b = f32({1, 2, 3, 4, 5, 6, 7, 8, 9}, 3, 3);
    ggml_tensor *bd = view_of(b);
    for (int ith = 3; ith < 5; ith++) {
        run_task([&](auto p) { ggml_compute_forward_scale(p, b, v, bd); }, ith, 5);
    }
    EXPECT_EQ(values(b), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // Three rows over five tasks make chunks of one row, so task 1 owns row 1. Just 4, 5 and 6
    // change, and the rows on both sides must keep their values.
    run_task([&](auto p) { ggml_compute_forward_scale(p, b, v, bd); }, 1, 5);
    EXPECT_EQ(values(b), (std::vector<float>{1, 2, 3, 4 * 0.1f, 5 * 0.1f, 6 * 0.1f, 7, 8, 9}));
}

TEST_F(Kernels, ScalePreconditions) {
    ggml_tensor *a = f32({1, 2, 3, 4}, 2, 2);
    const ggml_compute_params p = phase(GGML_TASK_COMPUTE, 0, 1);
    EXPECT_DEATH(ggml_compute_forward_scale(&p, a, f32({1, 2}, 2), view_of(a)),
                 "GGML_ASSERT: .*: ggml_is_scalar\\(src1\\)");
    // padded rows pass the constructor but not the kernel
    ggml_tensor *big = f32({1, 2, 3, 4, 5, 6}, 3, 2);
    ggml_tensor *padded = view_2d(big, 2, 2, 12);
    EXPECT_DEATH(ggml_compute_forward_scale(&p, padded, f32({2}, 1), padded),
                 "GGML_ASSERT: .*: ggml_is_contiguous\\(src0\\)");
}

// ---------------------------------------------------------------- SOFT_MAX

// Direct evaluation of one row: exponentials of the f32 differences through
// half precision, a double sum and an f32 reciprocal.
std::vector<float> soft_max_direct(const std::vector<float> &x) {
    // Starting from -inf leaves the maximum at -inf for a fully masked row. std::max(m, v) keeps m
    // when v is NaN, so a NaN does not become the maximum; it enters through its own numerator
    // instead.
    float m = -kInf;
    for (float v : x) {
        m = std::max(m, v);
    }
    std::vector<float> e(x.size());
    double sum = 0;
    for (size_t i = 0; i < x.size(); i++) {
        // The test for -inf must come before the subtraction: in a row of only -inf, x[i] - m
        // would be -inf minus -inf, which is NaN. The maximum itself has difference 0 and
        // numerator exactly 1.
        e[i] = x[i] == -kInf ? 0.0f : via_half((float)std::exp((double)via_half(x[i] - m)));
        sum += e[i];
    }
    // The reciprocal is rounded to f32 once and multiplied in. Dividing each numerator by the sum
    // would round differently and miss the expected bits.
    const float t = (float)(1.0 / sum);
    for (float &v : e) {
        v *= t;
    }
    return e;
}

TEST_F(Kernels, SoftMaxRows) {
    const std::vector<float> r0 = {1.0f, -kInf, 2.5f, 0.0f, -kInf, -3.0f};
    const std::vector<float> r1 = {-kInf, -kInf, -kInf, -kInf, -kInf, -kInf};
    std::vector<float> r2;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-20.0f, 20.0f);
    for (int i = 0; i < 6; i++) {
        r2.push_back(dist(rng));
    }
    // The row of only -inf sits between two ordinary rows, so the NaN it produces would be noticed
    // if it reached a neighbour.
    std::vector<float> all = r0;
    all.insert(all.end(), r1.begin(), r1.end());
    all.insert(all.end(), r2.begin(), r2.end());
    ggml_tensor *a = f32(all, 6, 3);
    run([&](auto p) { ggml_compute_forward_soft_max(p, a, view_of(a)); }, 2);

    const std::vector<float> y = values(a);
    // -inf entries give exactly 0, the maximum maps to exactly t
    EXPECT_BITS_EQ(y[1], 0.0f);
    EXPECT_BITS_EQ(y[4], 0.0f);
    double sum0 = 0;
    for (int i = 0; i < 6; i++) {
        sum0 += y[i];
    }
    EXPECT_NEAR(sum0, 1.0, 1e-6);
    const std::vector<float> e0 = soft_max_direct(r0);
    // The sum for the first row is worked out again without soft_max_direct. 2.5 is the row's
    // maximum, so its numerator is 1 and its output must be 1 / s itself, rounded to f32.
    double s = 0;
    for (float v : r0) {
        s += v == -kInf ? 0.0 : (double)via_half((float)std::exp((double)via_half(v - 2.5f)));
    }
    EXPECT_BITS_EQ(y[2], (float)(1.0 / s));
    for (int i = 0; i < 6; i++) {
        EXPECT_BITS_EQ(y[i], e0[i]);
    }
    // a row of only -inf: sum 0, t = inf, 0 * inf = NaN everywhere
    for (int i = 6; i < 12; i++) {
        EXPECT_TRUE(std::isnan(y[i])) << i;
    }
    const std::vector<float> e2 = soft_max_direct(r2);
    for (int i = 0; i < 6; i++) {
        EXPECT_BITS_EQ(y[12 + i], e2[i]);
    }
}

// The numerators' sum is taken in parts (exact for half-valued numerators,
// whatever the order): long rows and rows of numerators down to the half
// subnormals give the bits of the sum in order; NaN inputs in different parts
// make every output NaN.
TEST_F(Kernels, SoftMaxSumsLikeInOrder) {
    std::mt19937 rng(11);
    // With a maximum of 0, the low range gives numerators from about 2.5e-8 to 3.1e-7. The
    // smallest half subnormal is 2^-24, about 6e-8, so they round to between 0 and 5 of those
    // units.
    std::uniform_real_distribution<float> wide(-30.0f, 5.0f), low(-17.5f, -15.0f);
    std::vector<std::vector<float>> rows(3);
    for (int i = 0; i < 1000; i++) {
        rows[0].push_back(wide(rng));
    }
    for (int i = 0; i < 37; i++) {
        rows[1].push_back(low(rng));
    }
    // Without this value the maximum would itself lie between -17.5 and -15, the differences would
    // be at most 2.5, and the numerators would be ordinary halves, not subnormals.
    rows[1][20] = 0.0f; // the maximum
    for (int i = 0; i < 16; i++) {
        rows[2].push_back(wide(rng));
    }
    rows[2][3] = std::numeric_limits<float>::quiet_NaN();
    rows[2][9] = -std::numeric_limits<float>::quiet_NaN();
    for (const std::vector<float> &r : rows) {
        SCOPED_TRACE(r.size());
        ggml_tensor *a = f32(r, (int)r.size());
        run([&](auto p) { ggml_compute_forward_soft_max(p, a, view_of(a)); });
        const std::vector<float> want = soft_max_direct(r), got = values(a);
        for (size_t i = 0; i < r.size(); i++) {
            // One NaN numerator makes the sum NaN and thereby the factor that multiplies the whole
            // row, so for the third row each element takes this branch.
            if (std::isnan(want[i])) {
                EXPECT_TRUE(std::isnan(got[i])) << i;
            } else {
                EXPECT_BITS_EQ(got[i], want[i]) << i;
            }
        }
    }
}

// Two rows over four tasks leave tasks 2 and 3 with nothing. Task 1 then changes the second row
// alone, as no earlier call has touched the first.
TEST_F(Kernels, SoftMaxSurplusTasks) {
    ggml_tensor *a = f32({1, 2, 3, 4}, 2, 2);
    ggml_tensor *d = view_of(a);
    for (int ith = 2; ith < 4; ith++) {
        run_task([&](auto p) { ggml_compute_forward_soft_max(p, a, d); }, ith, 4);
    }
    EXPECT_EQ(values(a), (std::vector<float>{1, 2, 3, 4}));
    run_task([&](auto p) { ggml_compute_forward_soft_max(p, a, d); }, 1, 4);
    EXPECT_EQ(values(a)[0], 1.0f);
    EXPECT_EQ(values(a)[1], 2.0f);
    EXPECT_EQ(values(a)[3], soft_max_direct({3, 4})[1]);
}

// ---------------------------------------------------------------- DIAG_MASK_INF

TEST_F(Kernels, DiagMaskInf) {
    struct Case {
        int n_past;
        std::vector<std::vector<int>> masked; // masked columns per row
    };
    // Column i of row j is masked when i > n_past + j: with n_past 2, row 0 loses columns 3 and 4
    // and row 1 loses column 4. With -2, row 2 still keeps column 0. At the int32_t maximum n_past
    // + j exceeds 32 bits for rows 1 and 2; a sum that wrapped to a negative number would mask the
    // whole row.
    const Case cases[] = {
        {2, {{3, 4}, {4}, {}}},
        {0, {{1, 2, 3, 4}, {2, 3, 4}, {3, 4}}},
        {4, {{}, {}, {}}},
        {std::numeric_limits<int32_t>::max(), {{}, {}, {}}},
        {-2, {{0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, {1, 2, 3, 4}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n_past);
        std::vector<float> v(5 * 3 * 2);
        for (size_t i = 0; i < v.size(); i++) {
            v[i] = (float)i;
        }
        ggml_tensor *a = f32(v, 5, 3, 2);
        run([&](auto p) { ggml_compute_forward_diag_mask_inf(p, a, i32({c.n_past}), view_of(a)); });
        for (int k = 0; k < 2; k++) {
            for (int j = 0; j < 3; j++) {
                for (int i = 0; i < 5; i++) {
                    const bool masked = std::find(c.masked[j].begin(), c.masked[j].end(), i) !=
                                        c.masked[j].end();
                    // An unmasked element must keep its own value, which encodes its position: i +
                    // 5 * j + 15 * k is its index in the flat data. The mask is the same in both
                    // matrices.
                    EXPECT_EQ(at(a, i, j, k), masked ? -kInf : (float)(i + 5 * j + 15 * k))
                        << i << "," << j << "," << k;
                }
            }
        }
    }
}

// ---------------------------------------------------------------- GET_ROWS

TEST_F(Kernels, GetRowsF32F16) {
    // The ids are out of order and name row 2 twice, so output row i has to come from ids[i] and
    // not from i.
    ggml_tensor *ids = i32({2, 0, 2});
    ggml_tensor *t32 = f32({1, 2, 3, 4, 5, 6, 7, 8, 9}, 3, 3);
    ggml_tensor *t16 = f16({1, 2, 3, 4, 5, 6, 7, 8, 0.1f}, 3, 3);
    const std::vector<float> expect32 = {7, 8, 9, 1, 2, 3, 7, 8, 9};
    // 0.1 has no exact half, so the f16 table holds its rounded value and the output is that value
    // widened. The small integers pass through unchanged.
    const std::vector<float> expect16 = {7, 8, via_half(0.1f), 1, 2, 3, 7, 8, via_half(0.1f)};

    ggml_tensor *d = blank(GGML_TYPE_F32, 3, 3);
    run([&](auto p) { ggml_compute_forward_get_rows(p, t32, ids, d); });
    EXPECT_EQ(values(d), expect32);
    run([&](auto p) { ggml_compute_forward_get_rows(p, t16, ids, d); });
    EXPECT_EQ(values(d), expect16);

    // a table with padded rows is read at its row stride
    ggml_tensor *big = f32({1, 2, 0, 3, 4, 0, 5, 6, 0}, 3, 3);
    // 12 bytes are three floats, so the table's rows are 1, 2 and 3, 4 and 5, 6. A 0 in the result
    // would come from the padding.
    ggml_tensor *v = view_2d(big, 2, 3, 12);
    ggml_tensor *d2 = blank(GGML_TYPE_F32, 2, 3);
    run([&](auto p) { ggml_compute_forward_get_rows(p, v, ids, d2); });
    EXPECT_EQ(values(d2), (std::vector<float>{5, 6, 1, 2, 5, 6}));
}

// 4-bit tables, blocks written by hand: Q4_0 rows are blocks of (scale,
// 16 code bytes) with values (q - 8) * d; Q4_1 rows are all minima, then all
// scales, then the code bytes, with values q * d + m. Low nibble first.
TEST_F(Kernels, GetRowsQ4) {
    const int nc = 64; // two blocks per row
    ggml_tensor *q0 = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, nc, 3);
    ggml_tensor *q1 = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_1, nc, 3);
    // Two Q4_0 blocks of 4 + 16 bytes make 40. A Q4_1 row has two minima, two scales and 2 * 16
    // code bytes: 8 + 8 + 32 = 48. The hand-written offsets below depend on these sizes.
    ASSERT_EQ(q0->nb[1], 40u);
    ASSERT_EQ(q1->nb[1], 48u);
    // The six row and block pairs start at different codes (0, 3, 7, 10, 14 and 1), so reading
    // from the wrong row or block gives wrong values.
    auto code = [](int r, int b, int i) { return (r * 7 + b * 3 + i) % 16; };
    for (int r = 0; r < 3; r++) {
        uint8_t *row0 = (uint8_t *)q0->data + r * q0->nb[1];
        uint8_t *row1 = (uint8_t *)q1->data + r * q1->nb[1];
        for (int b = 0; b < 2; b++) {
            // Scales are multiples of a half and minima are whole numbers, so the decoded values
            // are exact in f32 and can be compared by equality.
            const float d = 0.5f * (float)(r + 1) + (float)b, m = -1.0f - (float)(r + b);
            std::memcpy(row0 + 20 * b, &d, 4);
            std::memcpy(row1 + 4 * b, &m, 4);
            std::memcpy(row1 + 8 + 4 * b, &d, 4);
            for (int j = 0; j < 16; j++) {
                // Byte j holds codes 2 * j and 2 * j + 1, the first in the low four bits. In row
                // 0, block 0, byte 0 holds codes 0 and 1 and is 0x10; swapped nibbles would
                // exchange neighbours.
                const uint8_t byte = (uint8_t)(code(r, b, 2 * j) | (code(r, b, 2 * j + 1) << 4));
                row0[20 * b + 4 + j] = byte;
                // In the Q4_1 row bytes 0 to 7 are the minima and 8 to 15 the scales, so the codes
                // of block b start at 16 + 16 * b.
                row1[16 + 16 * b + j] = byte;
            }
        }
    }
    ggml_tensor *ids = i32({1, 2, 1});
    ggml_tensor *d0 = blank(GGML_TYPE_F32, nc, 3);
    ggml_tensor *d1 = blank(GGML_TYPE_F32, nc, 3);
    run([&](auto p) { ggml_compute_forward_get_rows(p, q0, ids, d0); });
    run([&](auto p) { ggml_compute_forward_get_rows(p, q1, ids, d1); });
    for (int i = 0; i < 3; i++) {
        const int r = i == 1 ? 2 : 1;
        for (int e = 0; e < nc; e++) {
            const int b = e / 32, q = code(r, b, e % 32);
            const float d = 0.5f * (float)(r + 1) + (float)b, m = -1.0f - (float)(r + b);
            // Example with i = 0, e = 33: r = 1, b = 1, and the code is (7 + 3 + 1) % 16 = 11. The
            // scale is 2 and the minimum -3, so Q4_0 gives (11 - 8) * 2 = 6 and Q4_1 gives 11 * 2
            // - 3 = 19.
            EXPECT_EQ(at(d0, e, i), (float)(q - 8) * d) << i << "," << e;
            EXPECT_EQ(at(d1, e, i), (float)q * d + m) << i << "," << e;
        }
    }
}

// An index outside the table stops before anything is read or written.
TEST_F(Kernels, GetRowsIndexOutOfRange) {
    ggml_tensor *t = f32({1, 2, 3, 4}, 2, 2);
    ggml_tensor *d = blank(GGML_TYPE_F32, 2, 2);
    const ggml_compute_params p = phase(GGML_TASK_COMPUTE, 0, 1);
    // 2 is the first index past a table of two rows, and it follows a valid 0, so checking just
    // the first index would not be enough.
    EXPECT_DEATH(ggml_compute_forward_get_rows(&p, t, i32({0, 2}), d),
                 "GGML_ASSERT: .*: r >= 0 && r < ne01");
    // A negative index passes the upper bound alone and would address memory before the table; the
    // lower bound has to catch it.
    EXPECT_DEATH(ggml_compute_forward_get_rows(&p, t, i32({-1, 0}), d),
                 "GGML_ASSERT: .*: r >= 0 && r < ne01");
}

} // namespace
