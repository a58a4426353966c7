// Cost of the tensor-library core around the kernels:
//  - BM_build: constructing a layered graph like a forward pass (per layer a
//    dozen constructors, views among them) in a reused arena and expanding
//    it, for 8 to 200 layers (about 100 to 2600 nodes).
//  - BM_rendezvous: running a chain of tiny multi-task matrix products, so
//    that the meetings of the threads dominate; reported per node.
//  - BM_call: one call of the executor on a graph of one view node: the
//    executor's own cost per call (the workers stay up between calls).
//  - BM_wake: one call on a graph of one tiny multi-task product after the
//    workers have gone to sleep (5 ms without a graph): waking them and one
//    meeting.
#include "ggml.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

// A stand-in for one transformer layer: norm, projections, views, masking and
// soft-max, a residual sum.
ggml_tensor *layer(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *one) {
    ggml_tensor *cur = ggml_norm(ctx, x);
    cur = ggml_mul(ctx, ggml_repeat(ctx, one, cur), cur);
    ggml_tensor *q = ggml_mul_mat(ctx, w, cur);
    ggml_tensor *k = ggml_mul_mat(ctx, w, cur);
    ggml_tensor *kq = ggml_mul_mat(ctx, ggml_permute(ctx, k, 0, 1, 2, 3), q);
    kq = ggml_scale(ctx, kq, one);
    kq = ggml_diag_mask_inf(ctx, kq, 0);
    kq = ggml_soft_max(ctx, kq);
    ggml_tensor *v = ggml_transpose(ctx, ggml_mul_mat(ctx, w, cur));
    ggml_tensor *o = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, ggml_cpy(ctx, v, ggml_dup_tensor(ctx, v)), 8, 8), kq);
    o = ggml_gelu(ctx, o);
    return ggml_add(ctx, o, x);
}

void BM_build(benchmark::State &state) {
    const int n_layers = (int)state.range(0);
    std::vector<char> buf(64 << 20);
    int n_nodes = 0;
    for (auto _ : state) {
        ggml_init_params p = {buf.size(), buf.data()};
        ggml_context *ctx = ggml_init(p);
        ggml_tensor *x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 8);
        ggml_tensor *w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 8);
        ggml_tensor *one = ggml_new_f32(ctx, 1.0f);
        for (int l = 0; l < n_layers; l++) {
            x = layer(ctx, x, w, one);
        }
        ggml_cgraph g = {};
        ggml_build_forward_expand(&g, x);
        n_nodes = g.n_nodes;
        benchmark::DoNotOptimize(g.n_nodes);
        ggml_free(ctx);
    }
    state.counters["nodes"] = n_nodes;
}
BENCHMARK(BM_build)->Arg(8)->Arg(32)->Arg(100)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_rendezvous(benchmark::State &state) {
    const int n_threads = (int)state.range(0);
    const int n = 256;
    ggml_init_params p = {16 << 20, nullptr};
    ggml_context *ctx = ggml_init(p);
    ggml_tensor *w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 8);
    ggml_set_zero(w);
    ggml_tensor *h = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 1);
    ggml_set_zero(h);
    for (int i = 0; i < n; i++) {
        h = ggml_mul_mat(ctx, w, h);
    }
    ggml_cgraph g = ggml_build_forward(h);
    g.n_threads = n_threads;
    for (auto _ : state) {
        ggml_graph_compute(ctx, &g);
    }
    state.SetItemsProcessed(state.iterations() * n);
    ggml_free(ctx);
}
BENCHMARK(BM_rendezvous)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_call(benchmark::State &state) {
    const int n_threads = (int)state.range(0);
    ggml_init_params p = {1 << 20, nullptr};
    ggml_context *ctx = ggml_init(p);
    ggml_tensor *a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 8);
    ggml_cgraph g = ggml_build_forward(ggml_transpose(ctx, a));
    g.n_threads = n_threads;
    for (auto _ : state) {
        ggml_graph_compute(ctx, &g);
    }
    ggml_free(ctx);
}
BENCHMARK(BM_call)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_wake(benchmark::State &state) {
    const int n_threads = (int)state.range(0);
    ggml_init_params p = {1 << 20, nullptr};
    ggml_context *ctx = ggml_init(p);
    ggml_tensor *w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 8);
    ggml_tensor *h = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 1);
    ggml_set_zero(w);
    ggml_set_zero(h);
    ggml_cgraph g = ggml_build_forward(ggml_mul_mat(ctx, w, h));
    g.n_threads = n_threads;
    ggml_graph_compute(ctx, &g);
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        state.ResumeTiming();
        ggml_graph_compute(ctx, &g);
    }
    ggml_free(ctx);
}
BENCHMARK(BM_wake)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
