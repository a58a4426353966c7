// Internal interface of the tensor library: the arena records, the half
// tables, the compute parameters handed to kernels and the shape predicates
// (the operator kernels are declared in ops/ops.h). Tests may include it;
// callers of the library use ggml.h only.
#pragma once

#include "ggml.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Stops the process on a broken precondition:
// "GGML_ASSERT: <source file>:<line>: <condition>".
[[noreturn]] void ggml_assert_fail(const char *file, int line, const char *cond);

#define GGML_ASSERT(x)                                                                             \
    do {                                                                                           \
        if (!(x)) {                                                                                \
            ggml_assert_fail(__FILE__, __LINE__, #x);                                              \
        }                                                                                          \
    } while (0)

// Bytes added to the shared work buffer per worker thread.
#define GGML_CACHE_LINE 64

// ---------------------------------------------------------------- arena records

struct ggml_object {
    size_t offset; // payload position from the arena start
    size_t size;   // payload bytes

    struct ggml_object *next;

    char padding[8];
};

static_assert(sizeof(struct ggml_object) == 32, "object header must be 32 bytes");

struct ggml_context {
    size_t mem_size;
    void *mem_buffer;
    bool mem_buffer_owned;

    int n_objects;

    struct ggml_object *objects_begin;
    struct ggml_object *objects_end;

    struct ggml_scratch scratch;
    struct ggml_scratch scratch_save;
};

struct ggml_context_slot {
    bool used;
    struct ggml_context context;
};

// The one creation primitive. data given: a view on that storage; otherwise
// the storage comes from the scratch buffer or the arena. Returns nullptr (after
// a message on standard output) when the arena or scratch is exhausted.
struct ggml_tensor *ggml_new_tensor_impl(struct ggml_context *ctx, enum ggml_type type, int n_dims,
                                         const int *ne, void *data);

// ---------------------------------------------------------------- half floats

// Filled by the first ggml_init, indexed by the 16 bits of a half.
extern float table_f32_f16[1 << 16];
extern ggml_fp16_t table_gelu_f16[1 << 16];
extern ggml_fp16_t table_silu_f16[1 << 16];
extern ggml_fp16_t table_exp_f16[1 << 16];

static inline float ggml_lookup_fp16_to_fp32(ggml_fp16_t h) { return table_f32_f16[h]; }

static inline uint32_t ggml_fp32_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

static inline float ggml_bits_fp32(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// Exact half -> float by integer manipulation (used to fill table_f32_f16).
static inline float ggml_compute_fp16_to_fp32(ggml_fp16_t h) {
    const uint32_t w = (uint32_t)h << 16;
    const uint32_t sign = w & UINT32_C(0x80000000);
    const uint32_t two_w = w + w;

    const uint32_t exp_offset = UINT32_C(0xE0) << 23;
    const float exp_scale = ggml_bits_fp32(UINT32_C(0x7800000)); // 2^-112
    const float normalized_value = ggml_bits_fp32((two_w >> 4) + exp_offset) * exp_scale;

    const uint32_t magic_mask = UINT32_C(126) << 23;
    const float magic_bias = 0.5f;
    const float denormalized_value = ggml_bits_fp32((two_w >> 17) | magic_mask) - magic_bias;

    const uint32_t denormalized_cutoff = UINT32_C(1) << 27;
    const uint32_t result =
        sign | (two_w < denormalized_cutoff ? ggml_fp32_bits(denormalized_value)
                                            : ggml_fp32_bits(normalized_value));
    return ggml_bits_fp32(result);
}

// Float -> half, round to nearest with ties to even, overflow to infinity,
// every NaN to the quiet pattern with the input's sign.
static inline ggml_fp16_t ggml_compute_fp32_to_fp16(float f) {
    const float scale_to_inf = ggml_bits_fp32(UINT32_C(0x77800000));  // 2^112
    const float scale_to_zero = ggml_bits_fp32(UINT32_C(0x08800000)); // 2^-110
    float base = (std::fabs(f) * scale_to_inf) * scale_to_zero;

    const uint32_t w = ggml_fp32_bits(f);
    const uint32_t shl1_w = w + w;
    const uint32_t sign = w & UINT32_C(0x80000000);
    uint32_t bias = shl1_w & UINT32_C(0xFF000000);
    if (bias < UINT32_C(0x71000000)) {
        bias = UINT32_C(0x71000000);
    }

    base = ggml_bits_fp32((bias >> 1) + UINT32_C(0x07800000)) + base;
    const uint32_t bits = ggml_fp32_bits(base);
    const uint32_t exp_bits = (bits >> 13) & UINT32_C(0x00007C00);
    const uint32_t mantissa_bits = bits & UINT32_C(0x00000FFF);
    const uint32_t nonsign = exp_bits + mantissa_bits;
    return (ggml_fp16_t)((sign >> 16) | (shl1_w > UINT32_C(0xFF000000) ? UINT16_C(0x7E00) : nonsign));
}

#define GGML_FP16_TO_FP32(x) ggml_lookup_fp16_to_fp32(x)
#define GGML_FP32_TO_FP16(x) ggml_compute_fp32_to_fp16(x)

// ---------------------------------------------------------------- predicates

bool ggml_is_scalar(const struct ggml_tensor *tensor);
bool ggml_is_vector(const struct ggml_tensor *tensor);
bool ggml_is_matrix(const struct ggml_tensor *tensor);
bool ggml_can_mul_mat(const struct ggml_tensor *t0, const struct ggml_tensor *t1);
bool ggml_is_contiguous(const struct ggml_tensor *tensor);
bool ggml_is_padded_1d(const struct ggml_tensor *tensor);
bool ggml_are_same_shape(const struct ggml_tensor *t0, const struct ggml_tensor *t1);
bool ggml_can_repeat(const struct ggml_tensor *t0, const struct ggml_tensor *t1);

// ---------------------------------------------------------------- executor

enum ggml_task_type {
    GGML_TASK_INIT = 0,
    GGML_TASK_COMPUTE = 1,
    GGML_TASK_FINALIZE = 2,
};

struct ggml_compute_params {
    enum ggml_task_type type;

    int ith, nth;

    // work buffer shared by all tasks and nodes of one graph
    size_t wsize;
    void *wdata;
};

// Runs the kernel of node's operator for one task of one phase.
void ggml_compute_forward(struct ggml_compute_params *params, struct ggml_tensor *node);

// ---------------------------------------------------------------- 4-bit block arithmetic

// Dot product of two quantized rows of n elements.
void ggml_vec_dot_q4_0(int n, float *s, const void *x, const void *y);
void ggml_vec_dot_q4_1(int n, float *s, const void *x, const void *y);
// y[i] += v * x[i] for a quantized row x of n elements.
void ggml_vec_mad_q4_0(int n, float *y, const void *x, float v);
void ggml_vec_mad_q4_1(int n, float *y, const void *x, float v);
