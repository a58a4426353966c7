// Matrix product of 4096 x 4096 weights (F32, F16, Q4_0, Q4_1) against 1 to
// 32 f32 activation columns, through the graph executor on 1, 2 and 4
// threads, at each kernel level (0 plain, 1 AVX2 + F16C, 2 AVX-512).
//
// One graph holds the products of several weight copies, together at least
// 96 MiB, so that the weights come from memory as in a model larger than the
// last-level cache; the time reported is that of one product (the graph's
// time divided by the copies), so the executor's per-call start and join of
// the workers, paid once per forward pass in a model, is spread as it would
// be there (bench_graph measures it on its own). Counters: FLOP/s (2 per
// multiply-add), "weights B/s" (weight bytes read per second) and, for one
// column, "of read BW" — that rate divided by the read bandwidth the probe
// measures for the same thread count in this run; for several columns, "of
// peak" — the FLOP/s divided by the arithmetic peak of separate
// multiplications and additions (arith_probe.h) of that thread count, probed
// in this run.
#include "arith_probe.h"
#include "bandwidth_probe.h"
#include "ggml.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace {

constexpr int K = 4096; // row length
constexpr int M = 4096; // weight rows
constexpr size_t ROTATION_BYTES = (size_t)96 << 20;

void fill_weights(ggml_tensor *w, unsigned seed) {
    std::mt19937 rng(seed);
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

double probe_bandwidth(int threads) {
    static std::map<int, double> measured;
    auto it = measured.find(threads);
    if (it == measured.end()) {
        it = measured.emplace(threads, measure_read_bandwidth((size_t)512 << 20, threads, 5)).first;
    }
    return it->second;
}

double probe_peak(int threads) {
    static std::map<int, double> measured;
    auto it = measured.find(threads);
    if (it == measured.end()) {
        it = measured.emplace(threads, measure_arith_peak(threads, 3)).first;
    }
    return it->second;
}

void BM_mul_mat(benchmark::State &state) {
    const ggml_type type = (ggml_type)state.range(0);
    const int ncols = (int)state.range(1);
    const int nthreads = (int)state.range(2);
    const int level = (int)state.range(3);
    if (ggml_simd_set_level((ggml_simd_level)level) != level) {
        state.SkipWithError("level not supported on this processor");
        return;
    }

    const size_t wbytes = (size_t)M * K * ggml_type_size(type) / ggml_blck_size(type);
    const int copies = (int)((ROTATION_BYTES + wbytes - 1) / wbytes);
    ggml_init_params params = {copies * (wbytes + 4096) + (size_t)K * ncols * 16 + (4 << 20),
                               nullptr};
    ggml_context *ctx = ggml_init(params);

    ggml_tensor *x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, ncols);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int i = 0; i < K * ncols; i++) {
        ((float *)x->data)[i] = u(rng);
    }

    ggml_cgraph graph = {};
    for (int c = 0; c < copies; c++) {
        ggml_tensor *w = ggml_new_tensor_2d(ctx, type, K, M);
        fill_weights(w, 42 + c);
        ggml_tensor *y = ggml_mul_mat(ctx, w, x);
        if (c == 0) {
            graph = ggml_build_forward(y);
        } else {
            ggml_build_forward_expand(&graph, y);
        }
    }
    graph.n_threads = nthreads;
    ggml_graph_compute(ctx, &graph); // creates the work buffer

    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        ggml_graph_compute(ctx, &graph);
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::ClobberMemory();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count() / copies);
    }

    const double flops = 2.0 * M * K * ncols;
    state.counters["FLOP/s"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["weights B/s"] =
        benchmark::Counter((double)wbytes, benchmark::Counter::kIsIterationInvariantRate);
    if (ncols == 1) {
        // the rate counter is finalised later; store the inverse factor
        const double bw = probe_bandwidth(nthreads);
        state.counters["of read BW"] =
            benchmark::Counter((double)wbytes / bw, benchmark::Counter::kIsIterationInvariantRate);
    } else {
        state.counters["of peak"] =
            benchmark::Counter(flops / probe_peak(nthreads), benchmark::Counter::kIsIterationInvariantRate);
    }
    state.SetLabel(std::string(type == GGML_TYPE_F32   ? "f32"
                               : type == GGML_TYPE_F16 ? "f16"
                               : type == GGML_TYPE_Q4_0 ? "q4_0"
                                                        : "q4_1"));
    ggml_free(ctx);
    ggml_simd_set_level(ggml_simd_detect());
}

void shapes(benchmark::internal::Benchmark *b) {
    b->ArgNames({"type", "cols", "threads", "level"});
    for (int type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1}) {
        // the plain kernels on the baseline shapes only: they are slow
        for (int cols : {1, 8}) {
            for (int threads : {1, 4}) {
                b->Args({type, cols, threads, 0});
            }
        }
        for (int level : {1, 2}) {
            for (int cols : {1, 2, 4, 8, 9, 16, 32}) {
                for (int threads : {1, 2, 4}) {
                    b->Args({type, cols, threads, level});
                }
            }
        }
    }
}

BENCHMARK(BM_mul_mat)->Apply(shapes)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
