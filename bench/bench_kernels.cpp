// The inner kernels of the matrix product at each kernel level (level 0
// plain, 1 AVX2 + F16C, 2 AVX-512), on operands that stay in the caches:
//  - BM_vec_dot: one f32 or f16 dot product of 4096 elements;
//  - BM_block: 64 weight rows of 4096 elements against cols activation rows,
//    per weight type (the COMPUTE step of one task); counter FLOP/s;
//  - BM_prompt: one task's share of a prompt-batch product of the
//    benchmark GPT-NeoX model on 4 threads: nr weight rows of n elements
//    (256 x 1024: a 1024 x 1024 projection; 1024 x 1024: the 4096-row
//    feed-forward input; 256 x 4096: its output; 32 x 64: the keys of one
//    head, against its queries) against 9 or 32 columns;
//  - BM_from_float: the INIT conversion of one 4096-element activation row
//    to f16, Q4_0 or Q4_1;
//  - BM_to_float: the expansion of one 4096-element f16, Q4_0 or Q4_1 row to
//    f32 (row gathering, the one-column 4-bit products' activation row);
//  - BM_row: the row kernels over 4096 elements: 0 a half-table lookup
//    (GELU), 1 the maximum, 2 the soft-max numerators;
//  - BM_vec_mad: the transposed-orientation accumulation over 4096 outputs.
#include "ggml/cpu_features.h"
#include "ggml/kernels/kernels.h"
#include "ggml/quants.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int K = 4096;

// Row buffers that start on a 64-byte boundary, as the kernels' own buffers
// do: a 512-bit load of a row that crosses cache lines costs two, which a
// 16-byte aligned buffer would charge to the kernels.
template <typename T> struct aligned64 {
    using value_type = T;
    static constexpr std::align_val_t alignment{64};
    aligned64() = default;
    template <typename U> aligned64(const aligned64<U> &) {}
    T *allocate(size_t n) { return (T *)::operator new(n * sizeof(T), alignment); }
    void deallocate(T *p, size_t) { ::operator delete(p, alignment); }
    template <typename U> bool operator==(const aligned64<U> &) const { return true; }
};

template <typename T> using rows = std::vector<T, aligned64<T>>;

const char *type_name(ggml_type t) {
    switch (t) {
    case GGML_TYPE_F32: return "f32";
    case GGML_TYPE_F16: return "f16";
    case GGML_TYPE_Q4_0: return "q4_0";
    case GGML_TYPE_Q4_1: return "q4_1";
    default: return "?";
    }
}

rows<float> random_floats(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    rows<float> v(n);
    for (float &x : v) {
        x = u(rng);
    }
    return v;
}

// Rows of k elements in the type's format, back to back.
rows<uint8_t> rows_of(ggml_type type, int nrows, int k, unsigned seed) {
    const size_t row = (size_t)k * ggml_type_size(type) / ggml_blck_size(type);
    rows<uint8_t> out(row * nrows);
    const rows<float> v = random_floats((size_t)k * nrows, seed);
    for (int r = 0; r < nrows; r++) {
        const float *x = v.data() + (size_t)r * k;
        uint8_t *dst = out.data() + row * r;
        switch (type) {
        case GGML_TYPE_F32: std::memcpy(dst, x, 4 * (size_t)k); break;
        case GGML_TYPE_F16:
            for (int i = 0; i < k; i++) {
                ((ggml_fp16_t *)dst)[i] = ggml_fp32_to_fp16(x[i]);
            }
            break;
        case GGML_TYPE_Q4_0: quantize_row_q4_0(x, dst, k); break;
        default: quantize_row_q4_1(x, dst, k); break;
        }
    }
    return out;
}

bool select(benchmark::State &state, int level) {
    if (ggml_simd_set_level((ggml_simd_level)level) != level) {
        state.SkipWithError("level not supported on this processor");
        return false;
    }
    return true;
}

void init_tables() {
    ggml_init_params p = {1024, nullptr};
    ggml_free(ggml_init(p));
}

void BM_vec_dot(benchmark::State &state) {
    init_tables();
    const ggml_type type = (ggml_type)state.range(0);
    if (!select(state, (int)state.range(1))) {
        return;
    }
    const rows<uint8_t> x = rows_of(type, 1, K, 1), y = rows_of(type, 1, K, 2);
    float s = 0;
    for (auto _ : state) {
        if (type == GGML_TYPE_F32) {
            ggml_vec_dot_f32(K, &s, (const float *)x.data(), (const float *)y.data());
        } else {
            ggml_vec_dot_f16(K, &s, (const ggml_fp16_t *)x.data(), (const ggml_fp16_t *)y.data());
        }
        benchmark::DoNotOptimize(s);
    }
    state.counters["FLOP/s"] =
        benchmark::Counter(2.0 * K, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(type_name(type));
    ggml_simd_set_level(ggml_simd_detect());
}

// The block of nr packed weight rows w against nc packed activation rows x,
// n elements each, results in d.
ggml_mul_mat_block block_of(int n, const rows<uint8_t> &w, int nr,
                            const rows<uint8_t> &x, int nc, rows<float> &d) {
    ggml_mul_mat_block b;
    b.n = n;
    b.nr = nr;
    b.nc = nc;
    b.w = (const char *)w.data();
    b.w_stride = w.size() / nr;
    b.x = (const char *)x.data();
    b.x_stride = x.size() / nc;
    b.d = (char *)d.data();
    b.d_stride = sizeof(float) * nr;
    return b;
}

void BM_block(benchmark::State &state) {
    init_tables();
    const ggml_type type = (ggml_type)state.range(0);
    const int cols = (int)state.range(1);
    if (!select(state, (int)state.range(2))) {
        return;
    }
    constexpr int NR = 64;
    const ggml_type xtype = type == GGML_TYPE_F32 ? GGML_TYPE_F32 : type;
    const rows<uint8_t> w = rows_of(type, NR, K, 3), x = rows_of(xtype, cols, K, 4);
    rows<float> d((size_t)NR * cols);
    const ggml_mul_mat_block b = block_of(K, w, NR, x, cols, d);
    const ggml_type_kernels *k = &ggml_kernels_active()->type[type];
    for (auto _ : state) {
        (cols == 1 ? k->mul_col : k->mul_tile)(&b);
        benchmark::DoNotOptimize(d.data());
        benchmark::ClobberMemory();
    }
    state.counters["FLOP/s"] =
        benchmark::Counter(2.0 * K * NR * cols, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(type_name(type));
    ggml_simd_set_level(ggml_simd_detect());
}

void BM_prompt(benchmark::State &state) {
    init_tables();
    const ggml_type type = (ggml_type)state.range(0);
    const int n = (int)state.range(1), nr = (int)state.range(2), cols = (int)state.range(3);
    if (!select(state, (int)state.range(4))) {
        return;
    }
    const rows<uint8_t> w = rows_of(type, nr, n, 3), x = rows_of(type, cols, n, 4);
    rows<float> d((size_t)nr * cols);
    const ggml_mul_mat_block b = block_of(n, w, nr, x, cols, d);
    const ggml_type_kernels *k = &ggml_kernels_active()->type[type];
    for (auto _ : state) {
        k->mul_tile(&b);
        benchmark::DoNotOptimize(d.data());
        benchmark::ClobberMemory();
    }
    state.counters["FLOP/s"] = benchmark::Counter(2.0 * n * nr * cols,
                                                  benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(type_name(type));
    ggml_simd_set_level(ggml_simd_detect());
}

// The loop of a row benchmark: body() handles one row of K elements per
// iteration at the level selected; counter elements/s.
template <typename Body> void row_loop(benchmark::State &state, const char *label, Body body) {
    for (auto _ : state) {
        body();
        benchmark::ClobberMemory();
    }
    state.counters["elements/s"] =
        benchmark::Counter((double)K, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(label);
    ggml_simd_set_level(ggml_simd_detect());
}

void BM_from_float(benchmark::State &state) {
    init_tables();
    const ggml_type type = (ggml_type)state.range(0);
    if (!select(state, (int)state.range(1))) {
        return;
    }
    const rows<float> x = random_floats(K, 5);
    rows<uint8_t> y(K * 4);
    const ggml_type_kernels *k = &ggml_kernels_active()->type[type];
    row_loop(state, type_name(type), [&] { k->from_float(x.data(), y.data(), K); });
}

void BM_to_float(benchmark::State &state) {
    init_tables();
    const ggml_type type = (ggml_type)state.range(0);
    if (!select(state, (int)state.range(1))) {
        return;
    }
    const rows<uint8_t> x = rows_of(type, 1, K, 5);
    rows<float> y(K);
    const ggml_type_kernels *k = &ggml_kernels_active()->type[type];
    row_loop(state, type_name(type), [&] { k->to_float(x.data(), y.data(), K); });
}

void BM_row(benchmark::State &state) {
    init_tables();
    const int which = (int)state.range(0);
    if (!select(state, (int)state.range(1))) {
        return;
    }
    // scores of a few units, as the soft-max and the activations see them
    rows<float> x = random_floats(K, 8), y(K);
    for (float &v : x) {
        v *= 6.0f;
    }
    const ggml_kernels *k = ggml_kernels_active();
    const char *labels[] = {"table", "max", "soft_max_exp"};
    row_loop(state, labels[which], [&] {
        switch (which) {
        case 0: k->vec_table_f32(K, y.data(), x.data(), table_gelu_f16); break;
        case 1: benchmark::DoNotOptimize(k->vec_max_f32(K, x.data())); break;
        default: k->vec_soft_max_exp(K, y.data(), x.data(), 6.0f); break;
        }
    });
}

void BM_vec_mad(benchmark::State &state) {
    init_tables();
    const ggml_type type = (ggml_type)state.range(0);
    if (!select(state, (int)state.range(1))) {
        return;
    }
    const rows<uint8_t> x = rows_of(type, 1, K, 6);
    rows<uint8_t> y = rows_of(type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32, 1, K, 7);
    const ggml_type_kernels *k = &ggml_kernels_active()->type[type];
    row_loop(state, type_name(type), [&] { k->vec_mad(K, y.data(), x.data(), 0.5f); });
}

const int all_types[] = {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1};

BENCHMARK(BM_vec_dot)
    ->ArgNames({"type", "level"})
    ->ArgsProduct({{GGML_TYPE_F32, GGML_TYPE_F16}, {0, 1, 2}});

BENCHMARK(BM_block)->ArgNames({"type", "cols", "level"})->Apply([](benchmark::internal::Benchmark *b) {
    for (int type : all_types) {
        for (int cols : {1, 2, 3, 4, 8, 32}) {
            for (int level : {0, 1, 2}) {
                if (level == 0 && cols > 8) {
                    continue; // the plain kernels take too long
                }
                b->Args({type, cols, level});
            }
        }
    }
});

BENCHMARK(BM_prompt)
    ->ArgNames({"type", "n", "nr", "cols", "level"})
    ->Apply([](benchmark::internal::Benchmark *b) {
        const int shapes[][2] = {{1024, 256}, {1024, 1024}, {4096, 256}, {64, 32}};
        for (int type : all_types) {
            for (const auto &s : shapes) {
                for (int cols : {9, 32}) {
                    for (int level : {1, 2}) {
                        b->Args({type, s[0], s[1], cols, level});
                    }
                }
            }
        }
    });

BENCHMARK(BM_from_float)
    ->ArgNames({"type", "level"})
    ->ArgsProduct({{GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1}, {0, 1, 2}});

BENCHMARK(BM_to_float)
    ->ArgNames({"type", "level"})
    ->ArgsProduct({{GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1}, {0, 1, 2}});

BENCHMARK(BM_row)->ArgNames({"kernel", "level"})->ArgsProduct({{0, 1, 2}, {0, 1, 2}});

BENCHMARK(BM_vec_mad)->ArgNames({"type", "level"})->ArgsProduct({{all_types[0], all_types[1], all_types[2], all_types[3]}, {0, 1, 2}});

} // namespace

BENCHMARK_MAIN();
