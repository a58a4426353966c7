// Matrix product of a 4096 x 4096 weight matrix (F32, F16, Q4_0, Q4_1)
// against 1 and 8 f32 activation columns, through the graph executor on 1
// and 4 threads. Counters: FLOP/s (2 per multiply-add) and bytes of weights
// read per second.
#include "ggml/ggml-impl.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int K = 4096; // row length
constexpr int M = 4096; // weight rows

void fill_weights(ggml_tensor *w) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> row(K);
    for (int r = 0; r < M; r++) {
        for (float &v : row) {
            v = u(rng);
        }
        char *dst = (char *)w->data + (size_t)r * w->nb[1];
        switch (w->type) {
        case GGML_TYPE_F32: std::memcpy(dst, row.data(), sizeof(float) * K); break;
        case GGML_TYPE_F16:
            for (int i = 0; i < K; i++) {
                ((ggml_fp16_t *)dst)[i] = ggml_fp32_to_fp16(row[i]);
            }
            break;
        case GGML_TYPE_Q4_0: quantize_row_q4_0(row.data(), dst, K); break;
        case GGML_TYPE_Q4_1: quantize_row_q4_1(row.data(), dst, K); break;
        default: abort();
        }
    }
}

void BM_mul_mat(benchmark::State &state) {
    const ggml_type type = (ggml_type)state.range(0);
    const int ncols = (int)state.range(1);
    const int nthreads = (int)state.range(2);

    const size_t wbytes = (size_t)M * K * ggml_type_size(type) / ggml_blck_size(type);
    ggml_init_params params = {wbytes + (size_t)K * ncols * 8 + (1 << 20), nullptr};
    ggml_context *ctx = ggml_init(params);

    ggml_tensor *w = ggml_new_tensor_2d(ctx, type, K, M);
    fill_weights(w);
    ggml_tensor *x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, ncols);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int i = 0; i < K * ncols; i++) {
        ((float *)x->data)[i] = u(rng);
    }

    ggml_tensor *y = ggml_mul_mat(ctx, w, x);
    ggml_cgraph gf = ggml_build_forward(y);
    gf.n_threads = nthreads;

    for (auto _ : state) {
        ggml_graph_compute(ctx, &gf);
        benchmark::DoNotOptimize(y->data);
        benchmark::ClobberMemory();
    }

    const double flops = 2.0 * M * K * ncols;
    state.counters["FLOP/s"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["weights B/s"] =
        benchmark::Counter((double)wbytes, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(std::string(type == GGML_TYPE_F32   ? "f32"
                               : type == GGML_TYPE_F16 ? "f16"
                               : type == GGML_TYPE_Q4_0 ? "q4_0"
                                                        : "q4_1"));
    ggml_free(ctx);
}

void shapes(benchmark::internal::Benchmark *b) {
    b->ArgNames({"type", "cols", "threads"});
    for (int type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1}) {
        for (int cols : {1, 8}) {
            for (int threads : {1, 4}) {
                b->Args({type, cols, threads});
            }
        }
    }
}

BENCHMARK(BM_mul_mat)->Apply(shapes)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
