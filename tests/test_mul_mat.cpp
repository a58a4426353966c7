// The matrix-product kernel driven through its three phases by hand, the way
// the executor runs it: INIT on task 0, then COMPUTE and FINALIZE for every
// task in turn (tasks write disjoint memory, so sequential calls are exact).
#include "ggml/ggml-impl.h"
#include "ggml/ops/ops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

struct MulMat : ::testing::Test {
    ggml_context *ctx = nullptr;

    void SetUp() override {
        ggml_init_params p = {64 << 20, nullptr};
        ctx = ggml_init(p);
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { ggml_free(ctx); }

    ggml_tensor *f32(int ne0, int ne1, int ne2 = 1) {
        return ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ne0, ne1, ne2);
    }

    // Result tensor of src0 x src1.
    ggml_tensor *result_for(const ggml_tensor *a, const ggml_tensor *b) {
        return ggml_new_tensor_4d(ctx, GGML_TYPE_F32, a->ne[1], b->ne[1], a->ne[2], b->ne[3]);
    }
};

std::mt19937 rng(1234);

// Values of wide magnitude, so that sums in another order round differently.
float wide() {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::uniform_int_distribution<int> e(-8, 8);
    return std::ldexp(u(rng), e(rng));
}

void fill(ggml_tensor *t) {
    float *p = (float *)t->data;
    for (int i = 0; i < ggml_nelements(t); i++) {
        p[i] = wide();
    }
}

// Work-buffer bytes the executor reserves for this node on nth threads.
size_t work_need(const ggml_tensor *a, const ggml_tensor *b, const ggml_tensor *dst, int nth) {
    size_t need;
    if (a->nb[1] < a->nb[0]) {
        need = (size_t)nth * ggml_nbytes(dst);
    } else {
        switch (a->type) {
        case GGML_TYPE_F16: need = 2 * (size_t)ggml_nelements(b); break;
        case GGML_TYPE_Q4_0: need = (size_t)ggml_nelements(b) * 20 / 32; break;
        case GGML_TYPE_Q4_1: need = (size_t)ggml_nelements(b) * 24 / 32; break;
        default: need = 0;
        }
    }
    return need > 0 ? need + GGML_CACHE_LINE * (nth - 1) : 0;
}

void run_phases(ggml_tensor *a, ggml_tensor *b, ggml_tensor *dst, int nth, void *wdata,
                size_t wsize) {
    ggml_compute_params p = {GGML_TASK_INIT, 0, nth, wsize, wdata};
    ggml_compute_forward_mul_mat(&p, a, b, dst);
    for (ggml_task_type phase : {GGML_TASK_COMPUTE, GGML_TASK_FINALIZE}) {
        for (int ith = 0; ith < nth; ith++) {
            p = {phase, ith, nth, wsize, wdata};
            ggml_compute_forward_mul_mat(&p, a, b, dst);
        }
    }
}

// Runs with the buffer size the executor would give; the buffer is poisoned
// so that stale contents would show.
// extra: bytes of the work buffer past the node's own need (a buffer shared by
// a graph's nodes is sized for the widest), garbage like the rest.
std::vector<float> run(ggml_tensor *a, ggml_tensor *b, ggml_tensor *dst, int nth,
                       size_t extra = 0) {
    const size_t need = work_need(a, b, dst, nth);
    std::vector<uint8_t> work(need > 0 ? need + extra : 0, 0xA5);
    std::memset(dst->data, 0xFF, ggml_nbytes(dst)); // NaN everywhere
    run_phases(a, b, dst, nth, work.empty() ? nullptr : work.data(), work.size());
    const float *d = (const float *)dst->data;
    return std::vector<float>(d, d + ggml_nelements(dst));
}

// Weight rows of the given type from f32 values, row by row.
ggml_tensor *weights(ggml_context *ctx, ggml_type type, const ggml_tensor *src) {
    ggml_tensor *w = ggml_new_tensor_3d(ctx, type, src->ne[0], src->ne[1], src->ne[2]);
    const int k = src->ne[0];
    for (int r = 0; r < ggml_nrows(src); r++) {
        const float *x = (const float *)src->data + (size_t)r * k;
        char *row = (char *)w->data + (size_t)r * w->nb[1];
        switch (type) {
        case GGML_TYPE_F32: std::memcpy(row, x, 4 * (size_t)k); break;
        case GGML_TYPE_F16:
            for (int i = 0; i < k; i++) {
                ((ggml_fp16_t *)row)[i] = ggml_fp32_to_fp16(x[i]);
            }
            break;
        case GGML_TYPE_Q4_0: quantize_row_q4_0(x, row, k); break;
        case GGML_TYPE_Q4_1: quantize_row_q4_1(x, row, k); break;
        default: abort();
        }
    }
    return w;
}

// Independent statement of one output element of the normal orientation:
// the type's row dot product of the weight row with the activation row
// brought into the weight's format.
float expected_normal(ggml_type type, const ggml_tensor *w, const float *xrow, int i01, int i02) {
    const int k = w->ne[0];
    const char *row = (const char *)w->data + (size_t)i01 * w->nb[1] + (size_t)i02 * w->nb[2];
    float s;
    switch (type) {
    case GGML_TYPE_F32: ggml_vec_dot_f32(k, &s, (const float *)row, xrow); break;
    case GGML_TYPE_F16: {
        std::vector<ggml_fp16_t> h(k);
        for (int i = 0; i < k; i++) {
            h[i] = ggml_fp32_to_fp16(xrow[i]);
        }
        ggml_vec_dot_f16(k, &s, (const ggml_fp16_t *)row, h.data());
        break;
    }
    case GGML_TYPE_Q4_0: {
        std::vector<uint8_t> q(k / 32 * 20);
        quantize_row_q4_0(xrow, q.data(), k);
        ggml_vec_dot_q4_0(k, &s, row, q.data());
        break;
    }
    case GGML_TYPE_Q4_1: {
        std::vector<uint8_t> q(k / 32 * 24);
        quantize_row_q4_1(xrow, q.data(), k);
        ggml_vec_dot_q4_1(k, &s, row, q.data());
        break;
    }
    default: abort();
    }
    return s;
}

TEST_F(MulMat, NormalOrientationEveryTypeAndTaskCount) {
    // 2 matrices of 5 weight rows of 64, against 3 activation columns each
    const ggml_type types[] = {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1};
    ggml_tensor *wf = f32(64, 5, 2);
    fill(wf);
    ggml_tensor *x = f32(64, 3, 2);
    fill(x);
    for (ggml_type type : types) {
        SCOPED_TRACE(ggml_type_size(type));
        ggml_tensor *w = weights(ctx, type, wf);
        ggml_tensor *dst = result_for(w, x);

        std::vector<float> want(ggml_nelements(dst));
        for (int i02 = 0; i02 < 2; i02++) {
            for (int ic = 0; ic < 3; ic++) {
                const float *xrow = (const float *)x->data + (i02 * 3 + ic) * 64;
                for (int i01 = 0; i01 < 5; i01++) {
                    want[(i02 * 3 + ic) * 5 + i01] = expected_normal(type, w, xrow, i01, i02);
                }
            }
        }
        // every element is one task's dot product: the same bits for any
        // task count, surplus tasks (more than the 10 rows) included
        for (int nth : {1, 3, 4, 10, 16}) {
            EXPECT_EQ(run(w, x, dst, nth), want) << "nth " << nth;
        }
    }
}

TEST_F(MulMat, F16WeightsSeeRoundedActivations) {
    ggml_tensor *wf = f32(40, 3);
    fill(wf);
    ggml_tensor *w = weights(ctx, GGML_TYPE_F16, wf);
    ggml_tensor *x = f32(40, 2);
    fill(x);
    ggml_tensor *dst = result_for(w, x);
    const std::vector<float> got = run(w, x, dst, 2);

    // the activations a caller would have rounded to f16 itself
    ggml_tensor *xr = f32(40, 2);
    for (int i = 0; i < 80; i++) {
        ((float *)xr->data)[i] = ggml_fp16_to_fp32(ggml_fp32_to_fp16(((float *)x->data)[i]));
    }
    ggml_tensor *wr = f32(40, 3);
    for (int i = 0; i < 120; i++) {
        ((float *)wr->data)[i] = ggml_fp16_to_fp32(((ggml_fp16_t *)w->data)[i]);
    }
    EXPECT_EQ(got, run(wr, xr, result_for(wr, xr), 1));

    // a strided (transposed) activation view is rounded the same way
    ggml_tensor *xt_store = f32(2, 40);
    for (int i = 0; i < 40; i++) {
        for (int j = 0; j < 2; j++) {
            ((float *)xt_store->data)[i * 2 + j] = ((float *)x->data)[j * 40 + i];
        }
    }
    ggml_tensor *xt = ggml_view_tensor(ctx, xt_store);
    xt->ne[0] = 40;
    xt->ne[1] = 2;
    xt->nb[0] = 8;
    xt->nb[1] = 4;
    xt->nb[2] = xt->nb[3] = 320;
    EXPECT_EQ(run(w, xt, dst, 3), got);
}

TEST_F(MulMat, ZeroActivationRowGivesExactZeroQ4) {
    ggml_tensor *wf = f32(64, 4);
    fill(wf);
    ggml_tensor *x = f32(64, 2);
    fill(x);
    std::memset(x->data, 0, 64 * sizeof(float)); // column 0 all zero
    for (ggml_type type : {GGML_TYPE_Q4_0, GGML_TYPE_Q4_1}) {
        ggml_tensor *w = weights(ctx, type, wf);
        const std::vector<float> got = run(w, x, result_for(w, x), 2);
        if (type == GGML_TYPE_Q4_0) {
            for (int i = 0; i < 4; i++) {
                EXPECT_EQ(got[i], 0.0f);
            }
        }
        for (int i = 4; i < 8; i++) {
            EXPECT_NE(got[i], 0.0f);
        }
    }
}

// Transposed weights: a view of storage whose row ic holds column ic.
struct Transposed {
    ggml_tensor *store; // [ne01, ne10, ne2]: what the rows of src0's columns live in
    ggml_tensor *view;  // [ne10, ne01, ne2] with nb01 < nb00
};

Transposed transposed_view(ggml_context *ctx, ggml_type type, int ne10, int ne01, int ne2) {
    ggml_tensor *vals = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ne01, ne10, ne2);
    fill(vals);
    ggml_tensor *store = weights(ctx, type, vals);
    ggml_tensor *v = ggml_view_tensor(ctx, store);
    v->ne[0] = ne10;
    v->ne[1] = ne01;
    v->nb[0] = store->nb[1];
    v->nb[1] = ggml_type_size(type);
    return {store, v};
}

// Column ic of the transposed weights as f32 values (the expanded row ic of
// the storage), for matrix i2.
std::vector<float> column(const Transposed &t, int ic, int i2) {
    const int n = t.store->ne[0];
    const char *row = (const char *)t.store->data + ic * t.store->nb[1] + i2 * t.store->nb[2];
    std::vector<float> c(n);
    switch (t.store->type) {
    case GGML_TYPE_F32: std::memcpy(c.data(), row, 4 * (size_t)n); break;
    case GGML_TYPE_F16:
        for (int i = 0; i < n; i++) {
            c[i] = ggml_fp16_to_fp32(((const ggml_fp16_t *)row)[i]);
        }
        break;
    case GGML_TYPE_Q4_0: dequantize_row_q4_0(row, c.data(), n); break;
    case GGML_TYPE_Q4_1: dequantize_row_q4_1(row, c.data(), n); break;
    default: abort();
    }
    return c;
}

// Each task accumulates its ceiling chunk of columns from zero in ascending
// order (in f16 for f16 weights); the parts are added in task order.
std::vector<float> expected_transposed(const Transposed &t, const ggml_tensor *x, int nth) {
    const int ne10 = t.view->ne[0], ne01 = t.view->ne[1], ne2 = t.view->ne[2];
    const int ne11 = x->ne[1];
    const bool half = t.store->type == GGML_TYPE_F16;
    const int dc = (ne10 + nth - 1) / nth;
    std::vector<float> out((size_t)ne01 * ne11 * ne2);
    for (int i2 = 0; i2 < ne2; i2++) {
        for (int j = 0; j < ne11; j++) {
            const float *xc = (const float *)x->data + (i2 * ne11 + j) * ne10;
            for (int i = 0; i < ne01; i++) {
                float total = 0.0f;
                for (int task = 0; task < nth; task++) {
                    float part = 0.0f;
                    for (int ic = task * dc; ic < std::min(ne10, task * dc + dc); ic++) {
                        const float p = column(t, ic, i2)[i] * xc[ic];
                        part = part + p;
                        if (half) {
                            part = ggml_fp16_to_fp32(ggml_fp32_to_fp16(part));
                        }
                    }
                    total = task == 0 ? part : total + part;
                }
                out[(i2 * ne11 + j) * ne01 + i] = total;
            }
        }
    }
    return out;
}

TEST_F(MulMat, TransposedF32DependsOnTaskCount) {
    // ne10 = 10 columns on 3 tasks: 0-3, 4-7, 8-9, result ((p0 + p1) + p2)
    Transposed t = transposed_view(ctx, GGML_TYPE_F32, 10, 5, 1);
    ggml_tensor *x = f32(10, 2);
    fill(x);
    ggml_tensor *dst = result_for(t.view, x);

    const std::vector<float> three = run(t.view, x, dst, 3);
    EXPECT_EQ(three, expected_transposed(t, x, 3));
    const std::vector<float> one = run(t.view, x, dst, 1);
    EXPECT_EQ(one, expected_transposed(t, x, 1));
    EXPECT_NE(one, three); // the rounding shows the split

    // surplus tasks own empty column ranges; their zero parts change nothing
    EXPECT_EQ(run(t.view, x, dst, 12), expected_transposed(t, x, 12));
}

TEST_F(MulMat, TransposedEveryTypeBatched) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1}) {
        SCOPED_TRACE(ggml_type_size(type));
        Transposed t = transposed_view(ctx, type, 7, 64, 2);
        ggml_tensor *x = f32(7, 3, 2);
        fill(x);
        ggml_tensor *dst = result_for(t.view, x);
        for (int nth : {1, 2, 4}) {
            EXPECT_EQ(run(t.view, x, dst, nth), expected_transposed(t, x, nth)) << nth;
            EXPECT_EQ(run(t.view, x, dst, nth, 4096), expected_transposed(t, x, nth)) << nth;
        }
    }
}

// Through the constructor and the threaded executor: the same bits as the
// phases run by hand with as many tasks as threads.
TEST_F(MulMat, ThroughExecutorOnThreads) {
    ggml_tensor *wf = f32(64, 9, 2);
    fill(wf);
    ggml_tensor *x = f32(64, 3, 2);
    fill(x);
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1}) {
        SCOPED_TRACE(ggml_type_size(type));
        ggml_tensor *w = weights(ctx, type, wf);
        // packed weight rows, and a transposed view
        Transposed t = transposed_view(ctx, type, 7, 64, 2);
        ggml_tensor *xt = f32(7, 3, 2);
        fill(xt);
        struct Case {
            ggml_tensor *a, *b;
        };
        for (const Case &c : {Case{w, x}, Case{t.view, xt}}) {
            for (int threads : {1, 3, 4}) {
                ggml_tensor *y = ggml_mul_mat(ctx, c.a, c.b);
                ggml_cgraph gf = ggml_build_forward(y);
                gf.n_threads = threads;
                ggml_graph_compute(ctx, &gf);
                const float *d = (const float *)y->data;
                const std::vector<float> got(d, d + ggml_nelements(y));
                EXPECT_EQ(got, run(c.a, c.b, result_for(c.a, c.b), threads)) << threads;
            }
        }
    }
}

// Weight rows of the given type in a matrix of aligned rows.
ggml_tensor *aligned_weights(ggml_context *ctx, ggml_type type, const ggml_tensor *src) {
    ggml_tensor *w = ggml_new_tensor_2d_aligned(ctx, type, src->ne[0], src->ne[1]);
    ggml_tensor *packed = weights(ctx, type, src);
    for (int r = 0; r < src->ne[1]; r++) {
        std::memcpy((char *)w->data + (size_t)r * w->nb[1], (char *)packed->data + (size_t)r * packed->nb[1],
                    packed->nb[1]);
    }
    return w;
}

// Rows padded to an aligned stride give the packed rows' bits: the one-column
// kernel and the several-column tiles, 1 to 4 threads, and the row lookup.
TEST_F(MulMat, AlignedRowsGiveThePackedBits) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1}) {
        for (int blocks : {1, 2, 3, 5, 30}) {
            SCOPED_TRACE(::testing::Message() << ggml_type_size(type) << " x " << blocks);
            const int k = 32 * blocks, rows = 37;
            ggml_tensor *wf = f32(k, rows);
            fill(wf);
            ggml_tensor *packed = weights(ctx, type, wf);
            ggml_tensor *w = aligned_weights(ctx, type, wf);
            const size_t row = packed->nb[1];
            EXPECT_EQ(w->nb[1] % GGML_MEM_ALIGN, 0u);
            EXPECT_EQ(w->nb[1], (row + GGML_MEM_ALIGN - 1) / GGML_MEM_ALIGN * GGML_MEM_ALIGN);
            EXPECT_EQ(ggml_nbytes(w), ggml_nbytes(packed));
            EXPECT_EQ(ggml_is_contiguous(w), w->nb[1] == row);
            for (int cols : {1, 5}) {
                ggml_tensor *x = f32(k, cols);
                fill(x);
                for (int threads : {1, 3, 4}) {
                    std::vector<float> got[2];
                    int i = 0;
                    for (ggml_tensor *a : {packed, w}) {
                        ggml_tensor *y = ggml_mul_mat(ctx, a, x);
                        ggml_cgraph gf = ggml_build_forward(y);
                        gf.n_threads = threads;
                        ggml_graph_compute(ctx, &gf);
                        got[i++].assign((float *)y->data, (float *)y->data + ggml_nelements(y));
                    }
                    EXPECT_EQ(got[0], got[1]) << cols << " columns, " << threads << " threads";
                }
            }
            ggml_tensor *ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 3);
            const int32_t pick[3] = {36, 0, 17};
            std::memcpy(ids->data, pick, sizeof pick);
            std::vector<float> got[2];
            int i = 0;
            for (ggml_tensor *a : {packed, w}) {
                ggml_tensor *y = ggml_get_rows(ctx, a, ids);
                ggml_cgraph gf = ggml_build_forward(y);
                ggml_graph_compute(ctx, &gf);
                got[i++].assign((float *)y->data, (float *)y->data + ggml_nelements(y));
            }
            EXPECT_EQ(got[0], got[1]);
        }
    }
}

// Matrix i2 of t on its own: a view at t's strides.
ggml_tensor *matrix(ggml_context *ctx, ggml_tensor *t, int i2) {
    ggml_tensor *m = ggml_view_tensor(ctx, t);
    m->ne[2] = 1;
    m->data = (char *)t->data + (size_t)i2 * t->nb[2];
    std::memcpy(m->nb, t->nb, sizeof m->nb);
    m->nb[3] = m->nb[2];
    return m;
}

// The grouped product against the plain product of each pair, the weight
// matrix of a head's group taken by itself: the same bits for every weight
// type in the normal orientation (keys) and for f32 and f16 transposed views
// (values), on one and three threads; the weights are read where they are.
TEST_F(MulMat, GroupedMatchesEachHeadsProduct) {
    const int G = 2, R = 3, N = 3;
    struct Case {
        ggml_type type;
        bool transposed;
    };
    const Case cases[] = {{GGML_TYPE_F32, false}, {GGML_TYPE_F16, false}, {GGML_TYPE_Q4_0, false},
                          {GGML_TYPE_Q4_1, false}, {GGML_TYPE_F32, true}, {GGML_TYPE_F16, true}};
    for (const Case &c : cases) {
        for (int n_threads : {1, 3}) {
            SCOPED_TRACE(testing::Message() << c.type << (c.transposed ? " transposed " : " ")
                                            << n_threads << " threads");
            ggml_tensor *w = nullptr;
            if (c.transposed) {
                w = transposed_view(ctx, c.type, 7, 32, G).view;
            } else {
                ggml_tensor *vals = f32(64, 5, G);
                fill(vals);
                w = weights(ctx, c.type, vals);
            }
            ggml_tensor *x = f32(w->ne[0], N, G * R);
            fill(x);

            ggml_tensor *grouped = ggml_mul_mat_grouped(ctx, w, x);
            ASSERT_EQ(grouped->ne[0], w->ne[1]);
            ASSERT_EQ(grouped->ne[1], N);
            ASSERT_EQ(grouped->ne[2], G * R);
            ggml_cgraph g = ggml_build_forward(grouped);
            g.n_threads = n_threads;
            ggml_graph_compute(ctx, &g);
            for (int i = 0; i < g.n_nodes; i++) {
                if (g.nodes[i]->op == GGML_OP_MUL_MAT) {
                    EXPECT_EQ(g.nodes[i]->src0->data, w->data);
                }
            }

            for (int h = 0; h < G * R; h++) {
                ggml_tensor *one = ggml_mul_mat(ctx, matrix(ctx, w, h / R), matrix(ctx, x, h));
                ggml_cgraph gh = ggml_build_forward(one);
                gh.n_threads = n_threads;
                ggml_graph_compute(ctx, &gh);
                const size_t bytes = ggml_nbytes(one);
                EXPECT_EQ(std::memcmp((const char *)grouped->data + h * bytes, one->data, bytes), 0)
                    << "head " << h;
            }
        }
    }
    // groups that do not divide the heads
    EXPECT_DEATH(ggml_mul_mat_grouped(ctx, f32(8, 2, 2), f32(8, 2, 3)),
                 "b->ne\\[2\\] % a->ne\\[2\\] == 0");
}

using MulMatDeathTest = MulMat;

TEST_F(MulMatDeathTest, PreconditionsAndWorkBuffer) {
    ggml_tensor *wf = f32(64, 4);
    fill(wf);
    ggml_tensor *x = f32(64, 2);
    fill(x);
    ggml_tensor *w16 = weights(ctx, GGML_TYPE_F16, wf);
    ggml_tensor *wq = weights(ctx, GGML_TYPE_Q4_0, wf);
    ggml_tensor *dst = result_for(wf, x);

    // a result of the wrong height, in any phase
    ggml_tensor *bad = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
    std::vector<uint8_t> work(1 << 16);
    ggml_compute_params fin = {GGML_TASK_FINALIZE, 0, 1, work.size(), work.data()};
    EXPECT_DEATH(ggml_compute_forward_mul_mat(&fin, w16, x, bad), "GGML_ASSERT: .*: ne0 == ne01");

    // a weight type the product does not support
    ggml_tensor *wi = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 64, 4);
    EXPECT_DEATH(run_phases(wi, x, dst, 1, work.data(), work.size()), "GGML_ASSERT: .*: false");

    // work buffer missing or too short: stopped before anything is written
    EXPECT_DEATH(run_phases(w16, x, dst, 1, work.data(), 255),
                 "id\\*sizeof\\(ggml_fp16_t\\) <= params->wsize");
    EXPECT_DEATH(run_phases(wq, x, dst, 1, nullptr, 0), "need <= params->wsize");
    Transposed t = transposed_view(ctx, GGML_TYPE_F32, 10, 5, 1);
    ggml_tensor *xt = f32(10, 2);
    ggml_tensor *dt = result_for(t.view, xt);
    // 2 tasks on a 5 x 2 result need 10 + 16 + 10 floats
    EXPECT_DEATH(run_phases(t.view, xt, dt, 2, work.data(), 4 * 35), "need <= params->wsize");
    run_phases(t.view, xt, dt, 2, work.data(), 4 * 36);

    // f16 partial results come in groups of 32 rows
    Transposed t16 = transposed_view(ctx, GGML_TYPE_F16, 4, 16, 1);
    ggml_tensor *x16 = f32(4, 1);
    EXPECT_DEATH(run_phases(t16.view, x16, result_for(t16.view, x16), 1, work.data(), work.size()),
                 "GGML_ASSERT: .*: false");
}

} // namespace
