// Graph executor: the planning table (task counts and work-buffer needs), the
// shared work buffer and its reuse, execution on 1 to 8 threads with every
// task of every phase run in order, graphs of only single-task nodes, model
// logits bit for bit as the executor has always given them, the worker pool
// (resizing, idle workers asleep, several callers, fork, exit, threads that
// cannot start), the timing hook, and the assertion texts of broken
// invariants.
#include "ggml/executor.h"
#include "ggml/ggml-impl.h"
#include "model_test_util.h"
#include "program_runner.h"
#include "sanitizer_build.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <initializer_list>
#include <vector>

// The thread sanitizer ends a child that starts threads after a fork.
#if defined(__SANITIZE_THREAD__)
#define UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UNDER_TSAN 1
#endif
#endif

namespace {

struct Ctx {
    ggml_context *ctx;
    explicit Ctx(size_t size = 8 << 20) {
        ggml_init_params p = {size, nullptr};
        ctx = ggml_init(p);
    }
    ~Ctx() { ggml_free(ctx); }
    operator ggml_context *() const { return ctx; }
};

// Shape-only operand: a record on a dummy buffer, for planning without data.
ggml_tensor *shape_only(ggml_context *ctx, ggml_type type, int ne0, int ne1, int ne2 = 1) {
    static char dummy[16];
    const int ne[3] = {ne0, ne1, ne2};
    return ggml_new_tensor_impl(ctx, type, ne2 > 1 ? 3 : 2, ne, dummy);
}

size_t plan_one(ggml_tensor *node, int n_threads) {
    ggml_cgraph g = ggml_build_forward(node);
    const size_t need = ggml_graph_plan(&g, n_threads);
    return need;
}

void fill_ints(ggml_tensor *t, std::mt19937 &rng, int lo, int hi) {
    std::uniform_int_distribution<int> d(lo, hi);
    for (int i = 0; i < ggml_nelements(t); i++) {
        ggml_set_f32_1d(t, i, (float)d(rng));
    }
}

void fill_real(ggml_tensor *t, std::mt19937 &rng) {
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (int i = 0; i < ggml_nelements(t); i++) {
        ggml_set_f32_1d(t, i, d(rng));
    }
}

std::vector<float> values(const ggml_tensor *t) {
    const float *p = (const float *)t->data;
    return std::vector<float>(p, p + ggml_nelements(t));
}

// The values of the tensors one after the other.
std::vector<float> values(std::initializer_list<const ggml_tensor *> ts) {
    std::vector<float> all;
    for (const ggml_tensor *t : ts) {
        const std::vector<float> part = values(t);
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The node's place in the graph, -1 when it is none of its nodes.
int node_index(const ggml_cgraph &g, const ggml_tensor *t) {
    for (int i = 0; i < g.n_nodes; i++) {
        if (g.nodes[i] == t) {
            return i;
        }
    }
    return -1;
}

// Leaves the process spare bytes of address space beyond what it uses: room
// for the stacks of a few threads at most (the sanitizers need far more than
// any limit that shows this).
[[maybe_unused]] void limit_address_space(size_t spare) {
    FILE *f = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (f == nullptr || fscanf(f, "%lu", &pages) != 1) {
        abort();
    }
    fclose(f);
    struct rlimit lim;
    lim.rlim_cur = lim.rlim_max = (rlim_t)pages * 4096 + spare;
    setrlimit(RLIMIT_AS, &lim);
}

// ------------------------------------------------------------ planning

TEST(Plan, TaskCountsPerOperator) {
    Ctx ctx;
    ggml_tensor *a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 4);
    ggml_tensor *b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 4);
    ggml_tensor *s = ggml_new_f32(ctx, 2.0f);
    ggml_tensor *idx = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2);

    struct Case {
        ggml_tensor *node;
        int n_tasks;
    } cases[] = {
        {ggml_dup(ctx, a), 1},
        {ggml_add(ctx, a, b), 4},
        {ggml_sub(ctx, a, b), 4},
        {ggml_mul(ctx, a, b), 4},
        {ggml_div(ctx, a, b), 4},
        {ggml_sqr(ctx, a), 4},
        {ggml_sqrt(ctx, a), 4},
        {ggml_sum(ctx, a), 1},
        {ggml_mean(ctx, a), 1},
        {ggml_repeat(ctx, s, a), 4},
        {ggml_abs(ctx, a), 4},
        {ggml_sgn(ctx, a), 4},
        {ggml_neg(ctx, a), 4},
        {ggml_step(ctx, a), 4},
        {ggml_relu(ctx, a), 4},
        {ggml_gelu(ctx, a), 4},
        {ggml_silu(ctx, a), 4},
        {ggml_norm(ctx, a), 4},
        {ggml_mul_mat(ctx, a, b), 4},
        {ggml_scale(ctx, a, s), 4},
        {ggml_cpy(ctx, a, b), 1},
        {ggml_reshape_2d(ctx, a, 4, 8), 1},
        {ggml_view_1d(ctx, a, 4, 0), 1},
        {ggml_permute(ctx, a, 1, 0, 2, 3), 1},
        {ggml_transpose(ctx, a), 1},
        {ggml_get_rows(ctx, a, idx), 1},
        {ggml_diag_mask_inf(ctx, a, 0), 1},
        {ggml_soft_max(ctx, a), 4},
        {ggml_rope(ctx, a, 0, 2, 0), 1},
        {ggml_gptneox_rope(ctx, a, 0, 2, 0), 1},
        {ggml_alibi(ctx, a, 0, 2), 1},
        {ggml_conv_1d_1s(ctx, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3, 4, 2), b), 4},
        {ggml_conv_1d_2s(ctx, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3, 4, 2), b), 4},
        {ggml_flash_attn(ctx, a, b, b, false), 4},
        {ggml_flash_ff(ctx, a, b, b, b, b), 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(GGML_OP_LABEL[c.node->op]);
        plan_one(c.node, 4);
        EXPECT_EQ(c.node->n_tasks, c.n_tasks);
    }

    // leaves and parameters are single-task nodes as well
    ggml_tensor *x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
    ggml_set_param(ctx, x);
    EXPECT_EQ(plan_one(x, 4), 0u);
    EXPECT_EQ(x->n_tasks, 1);

    // with one thread everything is a single task
    ggml_tensor *m = ggml_mul_mat(ctx, a, b);
    plan_one(m, 1);
    EXPECT_EQ(m->n_tasks, 1);
}

TEST(Plan, WorkBufferNeeds) {
    Ctx ctx;
    ggml_tensor *x8 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4096, 8);

    // the worked example: a Q4_0 weight of 4096 x 4096 and a batch of 8
    EXPECT_EQ(plan_one(ggml_mul_mat(ctx, shape_only(ctx, GGML_TYPE_Q4_0, 4096, 4096), x8), 4),
              20480u);
    EXPECT_EQ(plan_one(ggml_mul_mat(ctx, shape_only(ctx, GGML_TYPE_Q4_1, 4096, 4096), x8), 4),
              24576u);
    EXPECT_EQ(plan_one(ggml_mul_mat(ctx, shape_only(ctx, GGML_TYPE_F16, 4096, 4096), x8), 4),
              65536u);
    EXPECT_EQ(plan_one(ggml_mul_mat(ctx, shape_only(ctx, GGML_TYPE_F32, 4096, 4096), x8), 4), 0u);

    // transposed weights: one copy of the result per thread
    ggml_tensor *w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 6, 10);
    ggml_tensor *wt = ggml_transpose(ctx, w); // (10, 6), nb1 < nb0
    ggml_tensor *x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 10, 3);
    ggml_tensor *mt = ggml_mul_mat(ctx, wt, x);
    EXPECT_EQ(plan_one(mt, 3), 3u * 6 * 3 * 4);
    EXPECT_EQ(plan_one(mt, 1), 6u * 3 * 4);

    // convolutions: kernel area plus zero-padded signal area
    ggml_tensor *sig = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 50, 33);
    ggml_tensor *k16 = shape_only(ctx, GGML_TYPE_F16, 3, 33, 5);
    ggml_tensor *k32 = shape_only(ctx, GGML_TYPE_F32, 3, 33, 5);
    const size_t conv_elems = 3 * 64 * 5 + (2 * 1 + 50) * 64;
    EXPECT_EQ(plan_one(ggml_conv_1d_1s(ctx, k16, sig), 2), 2 * conv_elems);
    EXPECT_EQ(plan_one(ggml_conv_1d_2s(ctx, k32, sig), 2), 4 * conv_elems);

    // fused attention: 8 bytes per key position (rounded up to 4) per thread
    ggml_tensor *q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 16, 4, 2);
    ggml_tensor *k = shape_only(ctx, GGML_TYPE_F16, 16, 7, 2);
    ggml_tensor *v = shape_only(ctx, GGML_TYPE_F16, 7, 16, 2);
    EXPECT_EQ(plan_one(ggml_flash_attn(ctx, q, k, v, true), 3), 8u * 8 * 3);
    ggml_tensor *kq = shape_only(ctx, GGML_TYPE_Q4_0, 32, 7, 1);
    ggml_tensor *qq = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 4);
    EXPECT_EQ(plan_one(ggml_flash_attn(ctx, qq, kq, v, true), 3), 0u);

    ggml_tensor *a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 3);
    ggml_tensor *b0 = shape_only(ctx, GGML_TYPE_F16, 16, 7);
    EXPECT_EQ(plan_one(ggml_flash_ff(ctx, a, b0, b0, b0, b0), 3), 8u * 7 * 3);

    // the largest need over all nodes counts
    ggml_cgraph g = {};
    ggml_build_forward_expand(&g, mt);
    ggml_build_forward_expand(&g, ggml_mul_mat(ctx, shape_only(ctx, GGML_TYPE_Q4_0, 4096, 4096), x8));
    ggml_build_forward_expand(&g, ggml_mul_mat(ctx, shape_only(ctx, GGML_TYPE_F16, 4096, 16), x8));
    EXPECT_EQ(ggml_graph_plan(&g, 4), 65536u);
}

// ------------------------------------------------------------ execution

// A small graph of matrix products in every path the kernels have: normal
// f32, f16 and Q4_0 weights (INIT converts the batch into the work buffer),
// transposed weights (partial results combined in FINALIZE), a weight with
// fewer rows than threads, and chained products so that each node reads the
// previous node's result.
struct ProductGraph {
    ggml_tensor *y_f32, *y_f16, *y_q4, *y_t, *y_few, *y_chain;
    ggml_cgraph g;

    explicit ProductGraph(ggml_context *ctx) {
        std::mt19937 rng(42);
        ggml_tensor *x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 5);
        fill_real(x, rng);

        ggml_tensor *w32 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 37);
        fill_real(w32, rng);
        y_f32 = ggml_mul_mat(ctx, w32, x);

        ggml_tensor *w16 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 23);
        fill_real(w16, rng);
        y_f16 = ggml_mul_mat(ctx, w16, x);

        std::vector<float> wq(64 * 19);
        for (float &f : wq) {
            f = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
        }
        ggml_tensor *w4 = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, 64, 19);
        for (int r = 0; r < 19; r++) {
            quantize_row_q4_0(&wq[64 * r], (char *)w4->data + r * w4->nb[1], 64);
        }
        y_q4 = ggml_mul_mat(ctx, w4, x);

        // transposed: integer values keep every partial sum exact, whatever
        // the split over the threads
        ggml_tensor *m = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 9, 11);
        fill_ints(m, rng, -3, 3);
        ggml_tensor *xi = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 11, 4);
        fill_ints(xi, rng, -4, 4);
        y_t = ggml_mul_mat(ctx, ggml_transpose(ctx, m), xi); // (9, 4)

        ggml_tensor *w2 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 2);
        fill_real(w2, rng);
        y_few = ggml_mul_mat(ctx, w2, x);

        ggml_tensor *w3 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 37, 13);
        fill_real(w3, rng);
        ggml_tensor *w4b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 13, 17);
        fill_real(w4b, rng);
        ggml_tensor *y_mid = ggml_mul_mat(ctx, w3, ggml_reshape_2d(ctx, y_f32, 37, 5));
        y_chain = ggml_mul_mat(ctx, w4b, y_mid);

        g = ggml_cgraph{};
        for (ggml_tensor *t : {y_f32, y_f16, y_q4, y_t, y_few, y_chain}) {
            ggml_build_forward_expand(&g, t);
        }
    }
};

std::vector<float> naive_transposed(const ggml_tensor *m, const ggml_tensor *x) {
    // y(i, j) = sum_k m(i, k) x(k, j), m stored as (9, 11) rows of 9
    const int ni = m->ne[0], nk = m->ne[1], nj = x->ne[1];
    std::vector<float> y(ni * nj);
    for (int j = 0; j < nj; j++) {
        for (int i = 0; i < ni; i++) {
            float s = 0;
            for (int k = 0; k < nk; k++) {
                s += ggml_get_f32_1d(m, k * ni + i) * ggml_get_f32_1d(x, j * nk + k);
            }
            y[j * ni + i] = s;
        }
    }
    return y;
}

TEST(Compute, SameResultsOnEveryThreadCount) {
    std::vector<std::vector<float>> reference;
    for (int n : {1, 2, 3, 4, 0}) {
        SCOPED_TRACE(testing::Message() << "n_threads " << n);
        Ctx ctx;
        ProductGraph pg(ctx);
        pg.g.n_threads = n;
        ggml_graph_compute(ctx, &pg.g);

        const int expect_threads = n == 0 ? 8 : n;
        EXPECT_EQ(pg.g.n_threads, expect_threads);
        EXPECT_EQ(pg.g.perf_runs, 1);
        for (int i = 0; i < pg.g.n_nodes; i++) {
            ggml_tensor *node = pg.g.nodes[i];
            EXPECT_EQ(node->perf_runs, 1);
            EXPECT_EQ(node->n_tasks, node->op == GGML_OP_MUL_MAT ? expect_threads : 1);
            EXPECT_EQ(node->perf_cycles, 0);
            EXPECT_EQ(node->perf_time_us, 0);
        }

        // every task ran: the transposed product is exact and complete
        EXPECT_EQ(values(pg.y_t), naive_transposed(pg.y_t->src0->src0, pg.y_t->src1));

        const std::vector<float> all = values({pg.y_f32, pg.y_f16, pg.y_q4, pg.y_few, pg.y_chain});
        if (reference.empty()) {
            reference.push_back(all);
        } else {
            // one dot product per element: bit-identical whatever the split
            ASSERT_EQ(all.size(), reference[0].size());
            EXPECT_EQ(std::memcmp(all.data(), reference[0].data(), all.size() * sizeof(float)), 0);
        }
    }
}

TEST(Compute, WorkBufferSizedOnceAndShared) {
    Ctx ctx(16 << 20);
    std::mt19937 rng(7);

    // the worked example at a size that runs quickly: Q4_0 weight, batch of 8
    ggml_tensor *w = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, 128, 4);
    std::memset(w->data, 0, ggml_nbytes(w));
    ggml_tensor *x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 128, 8);
    fill_real(x, rng);
    ggml_tensor *y = ggml_mul_mat(ctx, w, x);

    ggml_cgraph g = ggml_build_forward(y);
    g.n_threads = 4;
    const size_t before = ggml_used_mem(ctx);
    ggml_graph_compute(ctx, &g);

    const size_t need = 128 * 8 * 20 / 32; // 640
    ASSERT_NE(g.work, nullptr);
    EXPECT_EQ(g.work_size, need + 3 * 64);
    EXPECT_EQ(g.work->type, GGML_TYPE_I8);
    EXPECT_EQ(g.work->ne[0], (int)(need + 192));
    EXPECT_EQ(ggml_nbytes(g.work), need + 192);
    EXPECT_EQ(ggml_used_mem(ctx), before + 32 + 160 + ((need + 192 + 15) & ~(size_t)15));

    // INIT quantized the batch into the shared buffer the kernels were given
    std::vector<char> q(need);
    for (int r = 0; r < 8; r++) {
        quantize_row_q4_0((const float *)x->data + 128 * r, q.data() + r * 80, 128);
    }
    EXPECT_EQ(std::memcmp(g.work->data, q.data(), need), 0);

    // a second run of the same record reuses the buffer
    ggml_tensor *work = g.work;
    const size_t after_first = ggml_used_mem(ctx);
    ggml_graph_compute(ctx, &g);
    EXPECT_EQ(g.work, work);
    EXPECT_EQ(ggml_used_mem(ctx), after_first);
    EXPECT_EQ(g.perf_runs, 2);
    EXPECT_EQ(y->perf_runs, 2);
    EXPECT_EQ(g.nodes[0]->perf_runs, 2);

    // a fresh record gets a fresh buffer
    ggml_cgraph g2 = ggml_build_forward(y);
    g2.n_threads = 1;
    ggml_graph_compute(ctx, &g2);
    ASSERT_NE(g2.work, nullptr);
    EXPECT_NE(g2.work, work);
    EXPECT_EQ(g2.work_size, need);
    EXPECT_EQ(y->perf_runs, 3);
}

TEST(Compute, NoBufferWhenNothingNeedsOne) {
    Ctx ctx;
    std::mt19937 rng(3);
    ggml_tensor *w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 6);
    ggml_tensor *x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 2);
    fill_ints(w, rng, -2, 2);
    fill_ints(x, rng, -2, 2);
    ggml_tensor *y = ggml_mul_mat(ctx, w, x);
    ggml_cgraph g = ggml_build_forward(y);
    g.n_threads = 3;
    const size_t before = ggml_used_mem(ctx);
    ggml_graph_compute(ctx, &g);
    EXPECT_EQ(g.work, nullptr);
    EXPECT_EQ(g.work_size, 0u);
    EXPECT_EQ(ggml_used_mem(ctx), before);
    EXPECT_EQ(ggml_get_f32_1d(y, 0), [&] {
        float s = 0;
        for (int k = 0; k < 16; k++) {
            s += ggml_get_f32_1d(w, k) * ggml_get_f32_1d(x, k);
        }
        return s;
    }());
}

// Views, reshapes and parameters only: every node is a single task, the
// workers never run anything and are released by the join.
TEST(Compute, SingleTaskGraphsOnAnyThreadCount) {
    for (int n : {1, 2, 4, 0, -3}) {
        SCOPED_TRACE(testing::Message() << "n_threads " << n);
        Ctx ctx;
        ggml_tensor *a = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4, 3, 2);
        ggml_tensor *p = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
        ggml_set_param(ctx, p);
        ggml_tensor *t = ggml_permute(ctx, ggml_reshape_2d(ctx, a, 6, 4), 1, 0, 2, 3);
        ggml_tensor *v = ggml_view_1d(ctx, ggml_transpose(ctx, t), 3, 8);

        ggml_cgraph g = {};
        g.n_threads = n;
        ggml_build_forward_expand(&g, v);
        ggml_build_forward_expand(&g, p);
        ASSERT_EQ(g.n_nodes, 5);
        for (int run = 1; run <= 3; run++) {
            ggml_graph_compute(ctx, &g);
            EXPECT_EQ(g.perf_runs, run);
            for (int i = 0; i < g.n_nodes; i++) {
                EXPECT_EQ(g.nodes[i]->n_tasks, 1);
                EXPECT_EQ(g.nodes[i]->perf_runs, run);
            }
        }
        EXPECT_EQ(g.n_threads, n > 0 ? n : 8);
        EXPECT_EQ(g.work, nullptr);

        // a graph without nodes at all
        ggml_cgraph leaf = ggml_build_forward(a);
        leaf.n_threads = n;
        ggml_graph_compute(ctx, &leaf);
        EXPECT_EQ(leaf.perf_runs, 1);
    }
}

// The row-split operators on tensors large enough to meet the workers, each
// row at its own strides: on every thread count the bits of one thread, and
// a node reading a permuted view gives what it gives on a contiguous copy of
// the view (the split walks rows (i1, i2, i3), not storage).
TEST(Compute, RowSplitOperatorsOnEveryThreadCount) {
    Ctx ctx(32 << 20);
    std::mt19937 rng(3);
    // 67 x 5 x 3 x 7 values: 105 rows, a split that is even on no thread count here
    const int ne[4] = {67, 5, 3, 7};
    ggml_tensor *a = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne);
    ggml_tensor *b = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne);
    fill_real(a, rng);
    fill_real(b, rng);
    ggml_tensor *pa = ggml_permute(ctx, a, 0, 2, 1, 3); // rows (i1, i2) swapped
    ggml_tensor *pa_copy = ggml_cpy(ctx, pa, ggml_new_tensor(ctx, GGML_TYPE_F32, 4, pa->ne));
    // a [67, 5] tile of every third row of a, repeated over dimensions 2 and 3
    ggml_tensor *tile = ggml_view_2d(ctx, a, 67, 5, 3 * a->nb[1], 0);
    ggml_tensor *tile_copy = ggml_cpy(ctx, tile, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 67, 5));

    struct Case {
        const char *what;
        ggml_tensor *node, *same; // same: nullptr, or a node that must give node's bits
    } cases[] = {
        {"add", ggml_add(ctx, a, b), nullptr},
        {"sub", ggml_sub(ctx, a, b), nullptr},
        {"mul", ggml_mul(ctx, a, b), nullptr},
        {"div", ggml_div(ctx, a, b), nullptr},
        {"sqrt", ggml_sqrt(ctx, ggml_abs(ctx, a)), nullptr},
        {"neg", ggml_neg(ctx, a), nullptr},
        {"silu", ggml_silu(ctx, a), nullptr},
        {"scale", ggml_scale(ctx, ggml_dup(ctx, a), ggml_new_f32(ctx, 0.3f)), nullptr},
        {"soft_max", ggml_soft_max(ctx, ggml_dup(ctx, a)), nullptr},
        {"repeat", ggml_repeat(ctx, tile, a), ggml_repeat(ctx, tile_copy, a)},
        {"norm", ggml_norm(ctx, pa), ggml_norm(ctx, pa_copy)},
        {"rms_norm", ggml_rms_norm(ctx, pa, 1e-5f), ggml_rms_norm(ctx, pa_copy, 1e-5f)},
    };
    ggml_cgraph g{};
    for (const Case &c : cases) {
        ggml_build_forward_expand(&g, c.node);
        if (c.same != nullptr) {
            ggml_build_forward_expand(&g, c.same);
        }
    }
    std::vector<std::vector<float>> expect;
    for (int n : {1, 2, 3, 4, 7}) {
        g.n_threads = n;
        g.work = nullptr;
        g.work_size = 0;
        ggml_graph_compute(ctx, &g);
        for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
            const Case &c = cases[i];
            SCOPED_TRACE(testing::Message() << c.what << " on " << n << " threads");
            ASSERT_GT(ggml_nelements(c.node), 4096);
            if (n > 1) {
                EXPECT_EQ(c.node->n_tasks, n);
                EXPECT_FALSE(ggml_node_runs_on_caller(c.node));
            }
            const std::vector<float> v = values(c.node);
            if (n == 1) {
                expect.push_back(v);
            }
            EXPECT_EQ(std::memcmp(v.data(), expect[i].data(), v.size() * sizeof(float)), 0);
            if (c.same != nullptr) {
                EXPECT_EQ(std::memcmp(v.data(), values(c.same).data(), v.size() * sizeof(float)), 0);
            }
        }
    }
}

// A graph shaped like the start of a layer, built afresh for every run (a
// scaling in place changes its operand). Expected hand-outs on 4 threads:
//   k, v      products of the same 4-bit operand: one conversion, one hand-out,
//             passing the copy of k into the memory
//   dep       reads that copy: not with k and v; other, a product of another
//             operand (computed before k), joins it (its own conversion: dep,
//             by f32 weights, has none)
//   diff      a third operand's conversion: a hand-out of its own
//   scaled    scales B in place, which the copy passed before it reads
struct LayerGraph {
    ggml_tensor *k, *v, *kc, *dep, *other, *diff, *copy_b, *scaled;
    ggml_cgraph g{};

    explicit LayerGraph(ggml_context *ctx) {
        std::mt19937 rng(9);
        const int K = 64, M = 80, N = 3;
        auto weights = [&](ggml_type type, int rows, int cols) {
            ggml_tensor *w = ggml_new_tensor_2d(ctx, type, cols, rows);
            std::vector<float> row(cols);
            for (int r = 0; r < rows; r++) {
                for (float &f : row) {
                    f = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
                }
                if (type == GGML_TYPE_Q4_0) {
                    quantize_row_q4_0(row.data(), (char *)w->data + r * w->nb[1], K);
                } else {
                    std::memcpy((char *)w->data + r * w->nb[1], row.data(), sizeof(float) * cols);
                }
            }
            return w;
        };
        ggml_tensor *x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, N);
        fill_real(x, rng);
        ggml_tensor *a = ggml_mul(ctx, x, x);
        ggml_tensor *b = ggml_add(ctx, x, x);
        ggml_tensor *mem = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, M * N);
        ggml_tensor *B = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, 100);
        fill_real(B, rng);

        k = ggml_mul_mat(ctx, weights(GGML_TYPE_Q4_0, M, K), a);
        kc = ggml_cpy(ctx, k, ggml_view_1d(ctx, mem, M * N, 0));
        v = ggml_mul_mat(ctx, weights(GGML_TYPE_Q4_0, M, K), a);
        dep = ggml_mul_mat(ctx, weights(GGML_TYPE_F32, 7, M), ggml_reshape_2d(ctx, kc, M, N));
        other = ggml_mul_mat(ctx, weights(GGML_TYPE_Q4_0, M, K), b);
        diff = ggml_mul_mat(ctx, weights(GGML_TYPE_Q4_0, M, K), x);
        copy_b = ggml_cpy(ctx, B, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, 100));
        scaled = ggml_scale(ctx, B, ggml_new_f32(ctx, 0.5f));
        for (ggml_tensor *t : {b, kc, v, dep, other, diff, copy_b, scaled}) {
            ggml_build_forward_expand(&g, t);
        }
    }

    int at(const ggml_tensor *t) const { return node_index(g, t); }

    std::vector<float> results() const { return values({k, v, kc, dep, other, diff, copy_b, scaled}); }
};

TEST(Compute, IndependentNodesShareAHandOut) {
    {
        Ctx ctx;
        LayerGraph lg(ctx);
        const std::vector<std::vector<int>> expect = {{lg.at(lg.k), lg.at(lg.v)},
                                                      {lg.at(lg.dep), lg.at(lg.other)},
                                                      {lg.at(lg.diff)},
                                                      {lg.at(lg.scaled)}};
        EXPECT_EQ(ggml_graph_hand_outs(&lg.g, 4), expect);
        EXPECT_TRUE(ggml_graph_hand_outs(&lg.g, 1).empty());
    }
    std::vector<float> expect;
    for (int n : {1, 2, 4, 5}) {
        Ctx ctx;
        LayerGraph lg(ctx);
        lg.g.n_threads = n;
        ggml_graph_compute(ctx, &lg.g);
        for (int i = 0; i < lg.g.n_nodes; i++) {
            EXPECT_EQ(lg.g.nodes[i]->perf_runs, 1) << "node " << i;
        }
        if (n == 1) {
            expect = lg.results();
            // the copy of B was taken before B was scaled
            EXPECT_EQ(values(lg.copy_b)[5] * 0.5f, values(lg.scaled)[5]);
        } else {
            EXPECT_EQ(lg.results(), expect) << "n_threads " << n;
        }
    }
}

// A graph shaped like the middle of a layer of several sequences (built
// afresh for every run). Expected hand-outs on 4 threads:
//   a, r1         r1 repeats a bias to the shape of p1, whose elements it
//                 does not read
//   p1, p2, att2  p2, a product of p1's operand, and att2, an attention over
//                 memories nothing writes, join past b1 (reads p1), kc (a
//                 copy into att's keys) and att (the attentions are of 9
//                 queries: one of a single query splits its keys over the
//                 tasks in the work buffer and joins nothing)
//   b1, att       each alone: att reads the keys kc writes after b1
struct WideLayerGraph {
    ggml_tensor *a, *p1, *r1, *b1, *p2, *kc, *att, *att2;
    ggml_cgraph g{};

    explicit WideLayerGraph(ggml_context *ctx) {
        std::mt19937 rng(5);
        const int K = 64, M = 80, N = 80, D = 16, G = 2, L = 12, Q = 9;
        auto weights = [&](int rows) {
            ggml_tensor *w = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, K, rows);
            std::vector<float> row(K);
            for (int r = 0; r < rows; r++) {
                for (float &f : row) {
                    f = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
                }
                quantize_row_q4_0(row.data(), (char *)w->data + r * w->nb[1], K);
            }
            return w;
        };
        auto leaf = [&](int ne0, int ne1) {
            ggml_tensor *t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
            fill_real(t, rng);
            return t;
        };
        ggml_tensor *x = leaf(K, N);
        a = ggml_mul(ctx, x, x);
        p1 = ggml_mul_mat(ctx, weights(M), a);
        r1 = ggml_repeat(ctx, leaf(M, 1), p1);
        b1 = ggml_add(ctx, p1, r1);
        p2 = ggml_mul_mat(ctx, weights(M), a);
        auto attention = [&](ggml_tensor *keys, ggml_tensor *vals) {
            ggml_attention_seq seq = {0, Q, L - Q, ggml_reshape_3d(ctx, keys, D, G, L),
                                      ggml_reshape_3d(ctx, vals, D, G, L)};
            return ggml_attention(ctx, leaf(D * G, Q), &seq, 1, 0.25f, false);
        };
        ggml_tensor *keys = leaf(D * G, L), *vals = leaf(D * G, L);
        kc = ggml_cpy(ctx, ggml_view_1d(ctx, x, D * G, 0),
                      ggml_view_1d(ctx, keys, D * G, (size_t)(L - 1) * D * G * sizeof(float)));
        att = attention(keys, vals);
        att2 = attention(leaf(D * G, L), leaf(D * G, L));
        for (ggml_tensor *t : {b1, p2, kc, att, att2}) {
            ggml_build_forward_expand(&g, t);
        }
    }

    int at(const ggml_tensor *t) const { return node_index(g, t); }

    std::vector<float> results() const { return values({p1, r1, b1, p2, att, att2}); }
};

TEST(Compute, HandOutsLookPastWhatCannotJoin) {
    {
        Ctx ctx;
        WideLayerGraph lg(ctx);
        const std::vector<std::vector<int>> expect = {{lg.at(lg.a), lg.at(lg.r1)},
                                                      {lg.at(lg.p1), lg.at(lg.p2), lg.at(lg.att2)},
                                                      {lg.at(lg.b1)},
                                                      {lg.at(lg.att)}};
        EXPECT_EQ(ggml_graph_hand_outs(&lg.g, 4), expect);
    }
    // against each output computed by a graph of its own, in graph order (the
    // attention's sums depend on the number of tasks, as the transposed
    // products they replace)
    for (int n : {1, 2, 4, 5}) {
        SCOPED_TRACE(testing::Message() << n << " threads");
        Ctx ctx;
        WideLayerGraph lg(ctx), alone(ctx), early(ctx);
        lg.g.n_threads = n;
        ggml_graph_compute(ctx, &lg.g);
        auto run = [&](ggml_tensor *t) {
            ggml_cgraph g = ggml_build_forward(t);
            g.n_threads = n;
            ggml_graph_compute(ctx, &g);
        };
        for (ggml_tensor *t : {alone.b1, alone.p2, alone.kc, alone.att, alone.att2}) {
            run(t);
        }
        EXPECT_EQ(lg.results(), alone.results());
        // the attention before the copy into its keys reads another row
        run(early.att);
        EXPECT_NE(values(early.att), values(alone.att));
    }
}

// A chain of products by permutation matrices (which keep the values small
// integers however long the chain, exact in f16 as well): transposed weights
// (INIT clears the shared buffer, FINALIZE reads it) twice, then f16 weights
// (INIT writes the converted batch into it), so that any overlap of one
// node's phases with the next shows. expect is the result on one thread.
struct ProductChain {
    Ctx ctx;
    ggml_tensor *out = nullptr;
    std::unique_ptr<ggml_cgraph> g{new ggml_cgraph{}};
    std::vector<float> expect;

    explicit ProductChain(int n_products = 240) {
        std::mt19937 rng(11);
        ggml_tensor *w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 8);
        ggml_tensor *w16 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 8, 8);
        ggml_set_zero(w);
        ggml_set_zero(w16);
        const int perm[8] = {3, 0, 6, 1, 7, 2, 5, 4};
        for (int r = 0; r < 8; r++) {
            ggml_set_f32_1d(w, r * 8 + perm[r], 1.0f);
            ggml_set_f32_1d(w16, r * 8 + perm[(r + 3) % 8], 1.0f);
        }
        ggml_tensor *x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 3);
        fill_ints(x, rng, -9, 9);
        out = x;
        for (int i = 0; i < n_products; i++) {
            out = ggml_mul_mat(ctx, (i % 3 < 2) ? ggml_transpose(ctx, w) : w16, out);
        }
        ggml_build_forward_expand(g.get(), out);
        run(1);
        expect = values(out);
    }

    // runs the graph on n threads (with a work buffer of its own, since its
    // size depends on n) and tells whether the result is expect
    bool run(int n) {
        std::fill((float *)out->data, (float *)out->data + ggml_nelements(out), -1.0f);
        g->n_threads = n;
        g->work = nullptr;
        g->work_size = 0;
        ggml_graph_compute(ctx, g.get());
        return values(out) == expect;
    }
};

// Many short multi-task nodes in a row, run repeatedly: every meeting of
// every phase must complete.
TEST(Compute, ManyMultiTaskNodes) {
    ProductChain chain;
    ASSERT_EQ(chain.g->n_nodes, 400);

    // and with more threads than this process may run on, where waiting
    // threads give their processor away
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int oversubscribed = CPU_COUNT(&set) + 2;

    for (int n : {2, 3, 4, oversubscribed}) {
        for (int run = 0; run < 3; run++) {
            EXPECT_TRUE(chain.run(n)) << "n_threads " << n << " run " << run;
        }
    }
}

// Waits far longer than a hand-off: a one-row product gives every worker an
// empty task while the caller works through a long row, so the workers' waits
// outlast the spin and they yield from then on; and the same graph with the
// caller confined to one processor, where the workers it starts share that
// processor with it. Either way the bits are those of one thread.
TEST(Compute, LongWaitsAndSharedProcessors) {
    Ctx ctx(64 << 20);
    std::mt19937 rng(5);
    const int k = 1 << 21;
    ggml_tensor *w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, 1);
    ggml_tensor *x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, 2);
    fill_real(w, rng);
    fill_real(x, rng);
    ggml_tensor *h = ggml_mul_mat(ctx, w, x);
    for (int i = 0; i < 8; i++) {
        h = ggml_add(ctx, h, ggml_mul_mat(ctx, w, x));
    }
    ggml_cgraph g = ggml_build_forward(h);
    ggml_cgraph g1 = g;
    g1.n_threads = 1;
    ggml_graph_compute(ctx, &g1);
    const std::vector<float> expect = values(h);

    for (int n : {2, 4}) {
        ggml_cgraph gn = g;
        gn.n_threads = n;
        ggml_graph_compute(ctx, &gn);
        EXPECT_EQ(values(h), expect) << "n_threads " << n;
    }

    cpu_set_t all, one;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof all, &all), 0);
    CPU_ZERO(&one);
    const int cpu = sched_getcpu();
    ASSERT_GE(cpu, 0);
    CPU_SET(cpu, &one);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    for (int n : {2, 3}) {
        ggml_cgraph gn = g;
        gn.n_threads = n;
        ggml_graph_compute(ctx, &gn);
        EXPECT_EQ(values(h), expect) << "n_threads " << n << " on one processor";
    }
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof all, &all), 0);
}

// ------------------------------------------------------------ the same bits as always

uint64_t fnv1a(const std::vector<float> &v, uint64_t h) {
    const unsigned char *p = (const unsigned char *)v.data();
    for (size_t i = 0; i < v.size() * sizeof(float); i++) {
        h = (h ^ p[i]) * 1099511628211ull;
    }
    return h;
}

// Logits of every family's golden models on 1 to 8 threads, as digests of a
// 24-id prompt and three one-id steps after it. The split of a node over its
// tasks decides the order of some sums (partial results of transposed
// products), so the bits depend on the thread count; these are the bits the
// executor has given on each count since the split was fixed, and any change
// of order or rounding in a phase, a meeting or a kernel shows here.
struct digest_case {
    const char *family;
    const char *file;
    uint64_t digest[8];
};

void check_digests(const family &f, const std::string &path, const digest_case &c) {
    family_model m;
    gpt_vocab vocab;
    const model_test::load_result r = model_test::load_captured(
        [&f](const std::string &p, family_model &model, gpt_vocab &v, int n_ctx) {
            return model_load(f, p, model, v, n_ctx);
        },
        path, m, vocab);
    auto eval = [&f](const family_model &model, int n_threads, int n_past,
                     const std::vector<int> &ids, std::vector<float> &logits, size_t &mpt) {
        return family_eval_one(f, model, n_threads, n_past, ids, logits, mpt);
    };
    ASSERT_TRUE(r.ok) << r.err;
    std::vector<int> prompt;
    for (int i = 0; i < 24; i++) {
        prompt.push_back((i * 7919 + 13) % m.hp.n_vocab);
    }
    for (int t = 1; t <= 8; t++) {
        std::vector<float> logits;
        size_t mpt = 0;
        uint64_t h = 1469598103934665603ull;
        testing::internal::CaptureStdout();
        bool ok = eval(m, t, 0, {0, 1, 2, 3}, logits, mpt);
        ok = ok && eval(m, t, 0, prompt, logits, mpt);
        h = fnv1a(logits, h);
        for (int step = 0; ok && step < 3; step++) {
            ok = eval(m, t, 24 + step, {(step * 31 + 5) % m.hp.n_vocab}, logits, mpt);
            h = fnv1a(logits, h);
        }
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok);
        EXPECT_EQ(h, c.digest[t - 1]) << c.file << " on " << t << " threads: 0x" << std::hex << h;
    }
}

TEST(Compute, ModelLogitsOnEveryThreadCountAsAlways) {
    const std::string dir = model_test::golden_dir();
    if (dir.empty()) {
        GTEST_SKIP() << "golden models not found";
    }
    static const digest_case cases[] = {
        {"gptj", "gptj-f32.bin",
         {0x5a794441ad7be6ee, 0x3a79f68c7e967a00, 0x6f22da924b780263, 0xad003fd8e394e2c2,
          0xa3befe7de8b4dd39, 0x698d0ca102cc5e18, 0xe877de5e8bc5decb, 0x92b1a53d4ef143bb}},
        {"gptj", "gptj-tie-q4_0.bin",
         {0x51047d1b7686f14a, 0x2c53de90f8dbf120, 0x2c53de90f8dbf120, 0x2c53de90f8dbf120,
          0xa7e9c3efa9a29ce0, 0xb06f2d9904593f37, 0xa7e9c3efa9a29ce0, 0x2c53de90f8dbf120}},
        {"gptneox", "neox-par-f16.bin",
         {0x43a976f100d6a3b0, 0x43a976f100d6a3b0, 0x43a976f100d6a3b0, 0x43a976f100d6a3b0,
          0x431d5a22ce43522d, 0x43a976f100d6a3b0, 0x43a976f100d6a3b0, 0x43a976f100d6a3b0}},
        {"gptneox", "neox-seq-q4_1.bin",
         {0x5d4ca741fbe9a879, 0xe62e1ed175d7f86b, 0xa9251469df811d27, 0x8c410bdbeab7ef33,
          0xb488fcedbee5a59f, 0xb488fcedbee5a59f, 0x5e3e9d5de449aaaa, 0x1dad8cc91e10a876}},
        {"gptneox", "neox-par-tie-q4_1.bin",
         {0x3cfef7a97d58f1e4, 0x8dcea7467e36d4e9, 0xf6e54ac4b88621d, 0xeff0b0d80b2c50b8,
          0x85f83250671b63d7, 0xf87510af5bcf0eab, 0xf72974e39d3a70c, 0x9e50b8db7e7247bb}},
        {"bloom", "bloom-f32.bin",
         {0xe12936748524897b, 0x9f1012ab63ea9cc2, 0xf8466ccdde007665, 0x4282e4bc786def35,
          0xffae459d5fd42393, 0xeb54c07da6c54442, 0xbb3951887b083d86, 0xb6f0dda5d12d6781}},
        {"bloom", "bloom-q4_0.bin",
         {0x8785dbb8cfe0638b, 0xb3a3635d681de310, 0x1097da9ddfab3405, 0xdfb96e591484272,
          0xa9d873d56ee2cf9e, 0xb3a3635d681de310, 0xb3a3635d681de310, 0xa9d873d56ee2cf9e}},
    };
    for (const digest_case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir + "/models/" + c.file;
        check_digests(*family_find(c.family), path, c);
    }
}

// ------------------------------------------------------------ the worker pool

// Threads of this process.
int process_threads() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.compare(0, 8, "Threads:") == 0) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

// Waits (up to a second: a joined thread may linger in the process's list
// for a moment) until the process has n threads.
bool threads_become(int n) {
    for (int i = 0; i < 1000 && process_threads() != n; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return process_threads() == n;
}

double cpu_seconds() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// The workers of a thread follow its thread counts up and down (a one-thread
// graph needs none and leaves them as they are) with the same results, and
// are joined when that thread ends.
TEST(Pool, ResizesWithTheThreadCount) {
    ProductChain chain;
    // a first thread starts whatever threads a runtime keeps (the thread
    // sanitizer's among them) before the count is taken
    std::thread([] {}).join();
    const int base = process_threads();
    std::thread owner([&] {
        int workers = 0;
        for (int n : {1, 8, 2, 8, 3, 1, 5, 4}) {
            SCOPED_TRACE(testing::Message() << "n_threads " << n);
            EXPECT_TRUE(chain.run(n));
            if (n > 1) {
                workers = n - 1;
            }
            EXPECT_TRUE(threads_become(base + 1 + workers));
        }
        EXPECT_TRUE(ggml_threads_reserve(6));
        EXPECT_TRUE(threads_become(base + 1 + 5));
        EXPECT_TRUE(chain.run(6));
        EXPECT_TRUE(threads_become(base + 1 + 5));
    });
    owner.join();
    EXPECT_TRUE(threads_become(base));
}

// Once a graph has run, the workers go to sleep: while the caller waits they
// use next to no processor time (three spinning workers would use 0.6 s in
// the 200 ms).
TEST(Pool, IdleWorkersSleep) {
    ProductChain chain;
    for (int run = 0; run < 5; run++) {
        ASSERT_TRUE(chain.run(4));
    }
    const double before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(cpu_seconds() - before, 0.03);

    // and they wake for the next graph
    EXPECT_TRUE(chain.run(4));
}

// Threads that compute graphs at the same time each have workers of their
// own.
TEST(Pool, SeveralCallersAtOnce) {
    std::vector<std::unique_ptr<ProductChain>> chains;
    for (int k = 0; k < 3; k++) {
        chains.emplace_back(new ProductChain(60));
    }
    std::vector<int> failures(chains.size(), 0);
    std::vector<std::thread> callers;
    for (size_t k = 0; k < chains.size(); k++) {
        callers.emplace_back([&, k] {
            for (int run = 0; run < 20; run++) {
                failures[k] += chains[k]->run(2 + (int)k + run % 2) ? 0 : 1;
            }
        });
    }
    for (std::thread &t : callers) {
        t.join();
    }
    EXPECT_EQ(failures, std::vector<int>(chains.size(), 0));
}

// A parallel loop calls every index once, on the caller and its graph
// workers (no thread of its own), for any count against any thread count,
// between graphs that still give their results.
TEST(Pool, ParallelLoopsBetweenGraphs) {
    ProductChain chain;
    std::thread([] {}).join();
    const int base = process_threads();
    std::thread owner([&] {
        for (int n_threads : {1, 2, 4, 7}) {
            for (int n : {0, 1, 3, 4, 100}) {
                SCOPED_TRACE(testing::Message() << n_threads << " threads, " << n << " calls");
                std::vector<std::atomic<int>> calls(n);
                ggml_parallel_for(n_threads, n, [](void *data, int i) {
                    (*static_cast<std::vector<std::atomic<int>> *>(data))[i]++;
                }, &calls);
                for (int i = 0; i < n; i++) {
                    EXPECT_EQ(calls[i].load(), 1) << i;
                }
                EXPECT_TRUE(chain.run(n_threads));
                // the workers of a graph of n_threads, and no more
                EXPECT_TRUE(threads_become(base + 1 + (n_threads > 1 ? n_threads - 1 : 0)));
            }
        }
    });
    owner.join();
}

// Each event of a computation reaches the hook, in order, with every node;
// nothing does once the hook is removed.
TEST(Compute, TimingHookSeesEveryStep) {
    ProductChain chain(9);
    struct seen {
        std::vector<ggml_profile_event> events;
    } log;
    ggml_set_profile(
        [](const ggml_profile_event *ev, void *data) {
            static_cast<seen *>(data)->events.push_back(*ev);
        },
        &log);
    ggml_cgraph g = {};
    ggml_build_forward_expand(&g, chain.out);
    g.n_threads = 3;
    ggml_graph_compute(chain.ctx, &g);
    ggml_set_profile(nullptr, nullptr);
    ggml_graph_compute(chain.ctx, &g);
    ggml_build_forward_expand(&g, chain.out);

    const std::vector<ggml_profile_event> &ev = log.events;
    ASSERT_EQ(ev.size(), (size_t)(g.n_nodes + 4));
    EXPECT_EQ(ev[0].kind, GGML_PROFILE_EXPAND);
    EXPECT_EQ(ev[1].kind, GGML_PROFILE_WORKERS);
    EXPECT_EQ(ev[2].kind, GGML_PROFILE_PLAN);
    int64_t node_ns = 0;
    for (int i = 0; i < g.n_nodes; i++) {
        const ggml_profile_event &e = ev[3 + i];
        EXPECT_EQ(e.kind, GGML_PROFILE_NODE);
        EXPECT_EQ(e.node, g.nodes[i]);
        EXPECT_GE(e.wait_ns, 0);
        EXPECT_LE(e.wait_ns, e.ns);
        node_ns += e.ns;
    }
    EXPECT_EQ(ev.back().kind, GGML_PROFILE_COMPUTE);
    EXPECT_GE(ev.back().ns, node_ns + ev[1].ns + ev[2].ns);
}

// The nodes whose FINALIZE runs without a meeting, right after each task's
// COMPUTE, must have nothing to do in it: on any task it writes neither into
// the node nor into the work buffer. The only phase that does work there, the
// sum of the transposed product's partial results, keeps its meeting.
TEST(Compute, FinalizeWithoutMeetingWritesNothing) {
    Ctx ctx(32 << 20);
    std::mt19937 rng(9);
    ggml_tensor *a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 4);
    ggml_tensor *b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 4);
    ggml_tensor *s = ggml_new_f32(ctx, 2.0f);
    fill_real(a, rng);
    fill_real(b, rng);
    ggml_tensor *kernel = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 3, 64, 2);
    ggml_tensor *signal = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 64);
    ggml_set_zero(kernel);
    ggml_set_zero(signal);
    std::vector<ggml_tensor *> nodes = {
        ggml_add(ctx, a, b), ggml_gelu(ctx, a), ggml_silu(ctx, a), ggml_norm(ctx, a),
        ggml_scale(ctx, a, s), ggml_soft_max(ctx, a), ggml_conv_1d_1s(ctx, kernel, signal),
        ggml_conv_1d_2s(ctx, kernel, signal),
    };
    {
        // attention over 7 positions of width 16, a feed-forward of 8 hidden units
        auto zeros = [&](ggml_type type, int ne0, int ne1) {
            ggml_tensor *t = ggml_new_tensor_2d(ctx, type, ne0, ne1);
            std::memset(t->data, 0, ggml_nbytes(t));
            return t;
        };
        nodes.push_back(ggml_flash_attn(ctx, zeros(GGML_TYPE_F16, 16, 4), zeros(GGML_TYPE_F16, 16, 7),
                                        zeros(GGML_TYPE_F16, 7, 16), true));
        nodes.push_back(ggml_flash_ff(ctx, zeros(GGML_TYPE_F16, 16, 3), zeros(GGML_TYPE_F16, 16, 8),
                                      zeros(GGML_TYPE_F32, 8, 1), zeros(GGML_TYPE_F16, 8, 16),
                                      zeros(GGML_TYPE_F32, 16, 1)));
    }
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1}) {
        ggml_tensor *w = ggml_new_tensor_2d(ctx, type, 64, 6);
        std::memset(w->data, 0, ggml_nbytes(w));
        nodes.push_back(ggml_mul_mat(ctx, w, a));
    }
    ggml_tensor *transposed =
        ggml_mul_mat(ctx, ggml_transpose(ctx, a), ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3));
    EXPECT_TRUE(ggml_finalize_needs_meeting(transposed));

    for (ggml_tensor *node : nodes) {
        SCOPED_TRACE(GGML_OP_LABEL[node->op]);
        const int nth = 4;
        const size_t wsize = plan_one(node, nth) + nth * GGML_CACHE_LINE;
        ASSERT_EQ(node->n_tasks, nth);
        EXPECT_FALSE(ggml_finalize_needs_meeting(node));
        std::vector<char> work(wsize, 0x5a);
        std::memset(node->data, 0xa5, ggml_nbytes(node));
        for (int ith = 0; ith < nth; ith++) {
            ggml_compute_params params = {GGML_TASK_FINALIZE, ith, nth, wsize, work.data()};
            ggml_compute_forward(&params, node);
        }
        EXPECT_EQ(std::vector<char>(wsize, 0x5a), work);
        const std::vector<char> data((char *)node->data, (char *)node->data + ggml_nbytes(node));
        EXPECT_EQ(std::vector<char>(ggml_nbytes(node), (char)0xa5), data);
    }
}

// Leaving the process while workers exist, asleep or not, on the thread that
// owns them or on another, ends it at once with the status asked for.
TEST(PoolDeath, ExitWhileWorkersExist) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    struct exit_case {
        const char *what;
        void (*body)();
    } cases[] = {
        {"on the owner, workers awake",
         [] {
             ProductChain chain;
             exit(chain.run(4) ? 0 : 2);
         }},
        {"on the owner, workers asleep",
         [] {
             ProductChain chain;
             const bool ok = chain.run(4);
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
             exit(ok ? 0 : 2);
         }},
        {"on another thread",
         [] {
             ProductChain chain;
             const bool ok = chain.run(4);
             std::thread([ok] { exit(ok ? 0 : 2); }).join();
         }},
        {"after the owner ended",
         [] {
             ProductChain chain;
             bool ok = false;
             std::thread([&] { ok = chain.run(4); }).join();
             exit(ok ? 0 : 2);
         }},
    };
    for (const exit_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                alarm(60);
                c.body();
            },
            testing::ExitedWithCode(0), "");
    }
}

#if !defined(UNDER_TSAN)
// A process forked from one whose thread has workers has none of them: the
// child starts its own.
TEST(PoolDeath, ForkedChildStartsItsOwnWorkers) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            alarm(60);
            ProductChain chain;
            if (!chain.run(4)) {
                exit(2);
            }
            const pid_t pid = fork();
            if (pid == 0) {
                // (_exit: what the parent's workers held, which no thread of
                // the child owns, stays unreleased, as after any such fork)
                alarm(60);
                _exit(chain.run(4) && chain.run(3) ? 0 : 2);
            }
            int status = 0;
            waitpid(pid, &status, 0);
            exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
        },
        testing::ExitedWithCode(0), "");
}
#endif

#if !ENGINE_SANITIZER_BUILD
// Reserving threads the platform refuses says so, and prints nothing.
TEST(PoolDeath, ReserveReportsThreadsThatCannotStart) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            limit_address_space(32 << 20);
            const bool many = ggml_threads_reserve(64);
            exit(!many && ggml_threads_reserve(1) ? 0 : 2);
        },
        testing::ExitedWithCode(0), "^$");
}

// main refuses a thread count the platform cannot start, before it loads
// anything, with one line: under an address-space limit that leaves room for
// a few thread stacks, and under the process limit of `ulimit -u` (which
// does not bind root: as root the run is made as nobody, where that user
// exists and may run the program).
TEST(Pool, MainReportsThreadsThatCannotStart) {
    const std::string main_exe = ENGINE_BIN_DIR "/main";
    const std::vector<std::string> run = {"gptj", "-m", "/nonexistent/model.bin", "-p", "1 2",
                                          "-t", "64"};
    std::vector<std::string> limited = {"--as=268435456", "--stack=8388608", main_exe};
    limited.insert(limited.end(), run.begin(), run.end());
    const program_runner::Outcome r = program_runner::run_program("prlimit", limited);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "main_gptj: cannot start 64 threads\n");

    std::vector<std::string> few = {"--nproc=8", main_exe};
    few.insert(few.end(), run.begin(), run.end());
    std::string exe = "prlimit";
    if (geteuid() == 0) {
        few.insert(few.begin(), {"-u", "nobody", "--", "prlimit"});
        exe = "runuser";
    }
    const program_runner::Outcome u = program_runner::run_program(exe, few);
    ASSERT_TRUE(u.exited);
    if (u.err.find("main_gptj") == std::string::npos) {
        // runuser, nobody or the program's path not available to that user
        std::cout << "[ NOTE     ] process limit not tried: " << u.err;
    } else {
        EXPECT_EQ(u.status, 1);
        EXPECT_EQ(u.err, "main_gptj: cannot start 64 threads\n");
    }

    // without the limit the same run gets as far as the model
    const program_runner::Outcome free_run = program_runner::run_program(main_exe, run);
    EXPECT_EQ(free_run.status, 1);
    EXPECT_NE(free_run.err.find("/nonexistent/model.bin"), std::string::npos) << free_run.err;
}
#endif

// ------------------------------------------------------------ broken invariants

TEST(ComputeDeath, AssertionTexts) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    Ctx ctx;
    ggml_tensor *a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 4);
    ggml_tensor *b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 4);

    // an unsupported weight type for the matrix product
    ggml_tensor *wi = ggml_new_tensor_2d(ctx, GGML_TYPE_I8, 32, 4);
    ggml_cgraph g1 = ggml_build_forward(ggml_mul_mat(ctx, wi, b));
    g1.n_threads = 2;
    EXPECT_DEATH(ggml_graph_compute(ctx, &g1), "GGML_ASSERT: mul_mat.cpp:[0-9]+: false");

    // a node with the code that is no operator
    ggml_tensor *bad = ggml_dup(ctx, a);
    bad->op = GGML_OP_COUNT;
    ggml_cgraph g2 = ggml_build_forward(bad);
    EXPECT_DEATH(ggml_graph_compute(ctx, &g2), "op_table.cpp:[0-9]+: false");
    ggml_compute_params params = {GGML_TASK_INIT, 0, 1, 0, nullptr};
    EXPECT_DEATH(ggml_compute_forward(&params, bad), "op_table.cpp:[0-9]+: false");

    // convolution shapes the kernels do not handle
    ggml_tensor *conv = ggml_conv_1d_1s(ctx, ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 3, 4, 2), b);
    conv->src1 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 32, 4, 2);
    ggml_cgraph g3 = ggml_build_forward(conv);
    EXPECT_DEATH(ggml_graph_compute(ctx, &g3), "node->src1->ne\\[2\\] == 1");
    ggml_tensor *conv2 = ggml_conv_1d_1s(ctx, ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 3, 4, 2), b);
    conv2->src0 = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 3, 4, 2, 2);
    ggml_cgraph g4 = ggml_build_forward(conv2);
    EXPECT_DEATH(ggml_graph_compute(ctx, &g4), "node->src0->ne\\[3\\] == 1");
    ggml_tensor *conv3 = ggml_conv_1d_1s(ctx, ggml_new_tensor_3d(ctx, GGML_TYPE_I16, 3, 4, 2), b);
    ggml_cgraph g5 = ggml_build_forward(conv3);
    EXPECT_DEATH(ggml_graph_compute(ctx, &g5), "op_table.cpp:[0-9]+: false");

    // the fused attention's mask flag is 0 or 1
    ggml_tensor *fa = ggml_flash_attn(ctx, a, b, b, true);
    ggml_set_i32_1d(fa->opt[1], 0, 2);
    ggml_cgraph g6 = ggml_build_forward(fa);
    EXPECT_DEATH(ggml_graph_compute(ctx, &g6), "t == 0 \\|\\| t == 1");
}

TEST(ComputeDeath, ExistingBufferTooSmall) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    Ctx ctx;
    ggml_tensor *w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 32, 4);
    std::memset(w->data, 0, ggml_nbytes(w));
    ggml_tensor *x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 2);
    ggml_set_zero(x);
    ggml_cgraph g = ggml_build_forward(ggml_mul_mat(ctx, w, x));
    g.n_threads = 1;
    ggml_graph_compute(ctx, &g);
    EXPECT_EQ(g.work_size, 128u);

    // a bigger batch expanded into the same record needs more than it has
    ggml_tensor *x2 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 3);
    ggml_set_zero(x2);
    ggml_build_forward_expand(&g, ggml_mul_mat(ctx, w, x2));
    EXPECT_DEATH(ggml_graph_compute(ctx, &g), "GGML_ASSERT: compute.cpp:[0-9]+: false");
}

// The work buffer does not fit in the context: the creation primitive says so
// and the executor stops before any kernel runs without its buffer.
TEST(ComputeDeath, WorkBufferDoesNotFit) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    ggml_init_params big = {1 << 20, nullptr};
    ggml_context *data_ctx = ggml_init(big);
    ggml_tensor *w = ggml_new_tensor_2d(data_ctx, GGML_TYPE_F16, 64, 4);
    ggml_tensor *x = ggml_new_tensor_2d(data_ctx, GGML_TYPE_F32, 64, 16);
    ggml_set_zero(x);

    ggml_init_params small = {2048, nullptr};
    ggml_context *ctx = ggml_init(small);
    ggml_cgraph g = ggml_build_forward(ggml_mul_mat(ctx, w, x));
    g.n_threads = 2;
    EXPECT_DEATH(ggml_graph_compute(ctx, &g),
                 "GGML_ASSERT: compute.cpp:[0-9]+: cgraph->work != NULL");
    ggml_free(ctx);
    ggml_free(data_ctx);
}

#if !ENGINE_SANITIZER_BUILD
// A worker that cannot be started stops the process.
TEST(ComputeDeath, WorkerCannotStart) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    Ctx ctx;
    ggml_tensor *a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 4);
    ggml_cgraph g = ggml_build_forward(ggml_transpose(ctx, a));
    g.n_threads = 4;
    EXPECT_DEATH(
        {
            // leave no address space for a thread stack
            limit_address_space(1 << 20);
            ggml_graph_compute(ctx, &g);
        },
        "GGML_ASSERT: compute.cpp:[0-9]+: rc == 0");
}
#endif

} // namespace
