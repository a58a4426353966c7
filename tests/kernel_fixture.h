// Helpers for calling kernels directly: a context per test, tensors filled
// from lists, and a driver that runs one kernel through its three phases for
// every task in turn (tasks write disjoint rows, so sequential calls stand in
// for the worker threads exactly).
#pragma once

#include "ggml/cpu_features.h"
#include "ggml/ggml-impl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <vector>

namespace kt {

using Kernel = std::function<void(const ggml_compute_params *)>;

inline ggml_compute_params phase(ggml_task_type type, int ith, int nth) {
    ggml_compute_params p;
    p.type = type;
    p.ith = ith;
    p.nth = nth;
    p.wsize = 0;
    p.wdata = nullptr;
    return p;
}

// INIT on task 0, COMPUTE on every task, FINALIZE on every task: what the
// executor does for a node with nth tasks.
inline void run(const Kernel &k, int nth = 1) {
    ggml_compute_params p = phase(GGML_TASK_INIT, 0, nth);
    k(&p);
    for (int i = 0; i < nth; i++) {
        p = phase(GGML_TASK_COMPUTE, i, nth);
        k(&p);
    }
    for (int i = 0; i < nth; i++) {
        p = phase(GGML_TASK_FINALIZE, i, nth);
        k(&p);
    }
}

// Only the COMPUTE phase of task ith.
inline void run_task(const Kernel &k, int ith, int nth) {
    ggml_compute_params p = phase(GGML_TASK_COMPUTE, ith, nth);
    k(&p);
}

inline uint32_t bits(float f) { return ggml_fp32_bits(f); }

// Every kernel level above plain, for tests instantiated once per level.
inline std::vector<ggml_simd_level> vector_levels() {
    std::vector<ggml_simd_level> v;
    for (int l = GGML_SIMD_PLAIN + 1; l < GGML_SIMD_LEVELS; l++) {
        v.push_back((ggml_simd_level)l);
    }
    return v;
}

// Skips the current test, with the reason, when the processor cannot run
// the level.
#define KT_SKIP_UNLESS_LEVEL(level)                                                                \
    do {                                                                                           \
        if (const char *why_ = ggml_simd_missing(level)) {                                         \
            GTEST_SKIP() << "this processor cannot run the " << ggml_simd_level_name(level)        \
                         << " kernels: " << why_;                                                  \
        }                                                                                          \
    } while (0)

struct KernelTest : ::testing::Test {
    ggml_context *ctx = nullptr;

    void SetUp() override {
        ggml_init_params p = {8u << 20, nullptr};
        ctx = ggml_init(p);
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { ggml_free(ctx); }

    ggml_tensor *f32(std::vector<float> v, int ne0, int ne1 = 1, int ne2 = 1, int ne3 = 1) {
        ggml_tensor *t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne0, ne1, ne2, ne3);
        EXPECT_EQ((size_t)ggml_nelements(t), v.size());
        std::memcpy(t->data, v.data(), v.size() * sizeof(float));
        return t;
    }

    ggml_tensor *f16(const std::vector<float> &v, int ne0, int ne1 = 1, int ne2 = 1,
                     int ne3 = 1) {
        ggml_tensor *t = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, ne0, ne1, ne2, ne3);
        EXPECT_EQ((size_t)ggml_nelements(t), v.size());
        ggml_fp16_t *h = (ggml_fp16_t *)t->data;
        for (size_t i = 0; i < v.size(); i++) {
            h[i] = ggml_fp32_to_fp16(v[i]);
        }
        return t;
    }

    ggml_tensor *i32(std::vector<int32_t> v) {
        ggml_tensor *t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, (int)v.size());
        std::memcpy(t->data, v.data(), v.size() * sizeof(int32_t));
        return t;
    }

    // A fresh tensor of the given type and extents, every byte set to 0xA5 so
    // that untouched elements are recognisable.
    ggml_tensor *blank(ggml_type type, int ne0, int ne1 = 1, int ne2 = 1, int ne3 = 1) {
        ggml_tensor *t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
        std::memset(t->data, 0xA5, ggml_nbytes(t));
        return t;
    }

    // A view of t with t's extents and strides on t's storage (what the
    // in-place constructors produce for contiguous operands).
    ggml_tensor *view_of(ggml_tensor *t) {
        ggml_tensor *v = ggml_view_tensor(ctx, t);
        for (int i = 0; i < GGML_MAX_DIMS; i++) {
            v->nb[i] = t->nb[i];
        }
        return v;
    }

    // A two-dimensional view of ne0 x ne1 elements of t whose rows are nb1
    // bytes apart, starting at byte offset offs.
    ggml_tensor *view_2d(ggml_tensor *t, int ne0, int ne1, size_t nb1, size_t offs = 0) {
        ggml_tensor *v = ggml_new_tensor_impl(ctx, t->type, 2, std::vector<int>{ne0, ne1}.data(),
                                              (char *)t->data + offs);
        v->nb[1] = nb1;
        v->nb[2] = v->nb[3] = nb1 * ne1;
        return v;
    }

    // The transpose of a 2-d tensor: dimensions 0 and 1 swapped, strides too.
    ggml_tensor *transposed(ggml_tensor *t) {
        ggml_tensor *v = ggml_view_tensor(ctx, t);
        v->ne[0] = t->ne[1];
        v->ne[1] = t->ne[0];
        v->nb[0] = t->nb[1];
        v->nb[1] = t->nb[0];
        return v;
    }
};

inline std::vector<float> values(const ggml_tensor *t) {
    std::vector<float> v((size_t)ggml_nelements(t));
    std::memcpy(v.data(), t->data, v.size() * sizeof(float));
    return v;
}

inline float at(const ggml_tensor *t, int i0, int i1 = 0, int i2 = 0, int i3 = 0) {
    const char *p = (const char *)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] +
                    i3 * t->nb[3];
    if (t->type == GGML_TYPE_F16) {
        ggml_fp16_t h;
        std::memcpy(&h, p, sizeof h);
        return ggml_fp16_to_fp32(h);
    }
    float f;
    std::memcpy(&f, p, sizeof f);
    return f;
}

// The f32 that reading x through a half table yields, evaluated here with
// the conversions of the public interface.
inline float via_half(float x) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(x)); }

} // namespace kt

// Exact comparison of floats by their bits (distinguishes -0 and NaN payloads).
#define EXPECT_BITS_EQ(a, b) EXPECT_EQ(kt::bits(a), kt::bits(b)) << (a) << " vs " << (b)
