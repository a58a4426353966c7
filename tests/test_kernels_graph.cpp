// The element-wise, normalisation, soft-max, mask, gather and position
// operators run through the graph executor: every thread count gives the
// same bits as evaluating the nodes one by one on a single task.
#include "ggml/ggml-impl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

struct Outputs {
    std::vector<std::vector<char>> bytes;
};

std::vector<float> random_values(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
    std::vector<float> v(n);
    for (float &x : v) {
        x = dist(rng);
    }
    return v;
}

ggml_tensor *filled(ggml_tensor *t, unsigned seed) {
    const std::vector<float> v = random_values(ggml_nelements(t), seed);
    std::memcpy(t->data, v.data(), v.size() * sizeof(float));
    return t;
}

// Builds a small transformer-like graph from the operators of these kernels
// and evaluates it: with n_threads > 0 through ggml_graph_compute, with 0 by
// calling the dispatcher node by node with one task and every phase.
Outputs evaluate(int n_threads) {
    ggml_init_params ip = {16u << 20, nullptr};
    ggml_context *ctx = ggml_init(ip);
    EXPECT_NE(ctx, nullptr);

    const int n_embd = 40, N = 7, n_head = 3, D = 8, n_past = 2;

    // layer norm with weight and bias, GELU, SiLU
    ggml_tensor *x = filled(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_embd, N), 1);
    ggml_tensor *w = filled(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_embd), 2);
    ggml_tensor *b = filled(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_embd), 3);
    ggml_tensor *n = ggml_norm(ctx, x);
    n = ggml_add(ctx, ggml_mul(ctx, ggml_repeat(ctx, w, n), n), ggml_repeat(ctx, b, n));
    ggml_tensor *g = ggml_silu(ctx, ggml_gelu(ctx, n));
    ggml_tensor *h = ggml_cpy(ctx, g, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_embd, N));

    // attention scores: scale, ALiBi, causal mask, soft-max
    ggml_tensor *s = filled(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n_past + N, N, n_head), 4);
    s = ggml_scale(ctx, s, ggml_new_f32(ctx, 0.125f));
    s = ggml_alibi(ctx, s, n_past, n_head);
    s = ggml_diag_mask_inf(ctx, s, n_past);
    s = ggml_soft_max(ctx, s);

    // rotary queries (adjacent pairs) and keys (split halves, stored positions)
    ggml_tensor *q = filled(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D * n_head, N), 5);
    q = ggml_rope(ctx, ggml_reshape_3d(ctx, q, D, n_head, N), n_past, 6, 0);
    ggml_tensor *k = filled(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, n_head, n_past + N), 6);
    k = ggml_gptneox_rope(ctx, k, n_past, 6, 1);

    // embedding rows of an f16 table, added to a transposed copy
    ggml_tensor *tab32 = filled(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_embd, 9), 7);
    ggml_tensor *tab = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_embd, 9);
    for (int i = 0; i < n_embd * 9; i++) {
        ((ggml_fp16_t *)tab->data)[i] = ggml_fp32_to_fp16(((float *)tab32->data)[i]);
    }
    ggml_tensor *ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, N);
    for (int i = 0; i < N; i++) {
        ((int32_t *)ids->data)[i] = (i * 5) % 9;
    }
    ggml_tensor *e = ggml_get_rows(ctx, tab, ids);
    ggml_tensor *y = filled(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, N, n_embd), 8);
    e = ggml_add(ctx, e, ggml_transpose(ctx, y));

    ggml_cgraph gf = ggml_build_forward(h);
    ggml_build_forward_expand(&gf, s);
    ggml_build_forward_expand(&gf, q);
    ggml_build_forward_expand(&gf, k);
    ggml_build_forward_expand(&gf, e);

    if (n_threads > 0) {
        gf.n_threads = n_threads;
        ggml_graph_compute(ctx, &gf);
    } else {
        for (int i = 0; i < gf.n_nodes; i++) {
            for (ggml_task_type t : {GGML_TASK_INIT, GGML_TASK_COMPUTE, GGML_TASK_FINALIZE}) {
                ggml_compute_params p = {t, 0, 1, 0, nullptr};
                ggml_compute_forward(&p, gf.nodes[i]);
            }
        }
    }

    Outputs out;
    for (ggml_tensor *t : {h, s, q, k, e}) {
        out.bytes.emplace_back((char *)t->data, (char *)t->data + ggml_nbytes(t));
    }
    ggml_free(ctx);
    return out;
}

TEST(KernelsThroughExecutor, SameBitsForEveryThreadCount) {
    const Outputs ref = evaluate(0);
    for (int n_threads : {1, 2, 3, 4, 8}) {
        const Outputs got = evaluate(n_threads);
        ASSERT_EQ(got.bytes.size(), ref.bytes.size());
        for (size_t i = 0; i < ref.bytes.size(); i++) {
            EXPECT_EQ(got.bytes[i], ref.bytes[i]) << "output " << i << ", " << n_threads << " threads";
        }
    }
}

} // namespace
