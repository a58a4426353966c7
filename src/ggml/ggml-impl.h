// Internal interface of the tensor library: the arena records, the half
// tables, the compute parameters handed to kernels and the shape predicates
// (the operator kernels are declared in ops/ops.h). Tests may include it;
// callers of the library use ggml.h only.
#pragma once

#include "ggml.h"
#include "ggml/half.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Stops the process on a broken precondition:
// "GGML_ASSERT: <source file>:<line>: <condition>".
[[noreturn]] void ggml_assert_fail(const char *file, int line, const char *cond);

// Does not depend on NDEBUG, so the check stays in release builds and its condition is evaluated
// exactly once. The do/while form makes the macro a single statement, usable in an if/else without
// braces.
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
    // Counted from the start of the arena and past this header; ggml_new_tensor_impl puts the
    // tensor record there.
    size_t offset; // payload position from the arena start
    // Includes the tensor record, plus the data when that is in the arena too. offset + size is
    // where the next header goes.
    size_t size;   // payload bytes

    // Null in the newest object.
    struct ggml_object *next;

    // Fills the header up to 32 bytes where size_t and pointers take 8 bytes each: 8 + 8 + 8 + 8.
    char padding[8];
};

// The header size is part of every record's position, so a change here would shift the alignment
// of records and payloads. A new field has to take its room from the padding.
static_assert(sizeof(struct ggml_object) == 32, "object header must be 32 bytes");

struct ggml_context {
    size_t mem_size;
    void *mem_buffer;
    // True only when ggml_init allocated mem_buffer, in which case ggml_free releases it.
    bool mem_buffer_owned;

    int n_objects;

    // Both ends are null in an empty context and are set together by the first tensor.
    struct ggml_object *objects_begin;
    struct ggml_object *objects_end;

    // While its data pointer is set, new payloads are taken from it by advancing offs; headers and
    // records still go into the arena.
    struct ggml_scratch scratch;
    struct ggml_scratch scratch_save;

    // measuring (ggml_init_params.no_alloc): the blocks that hold the records
    bool no_alloc;
    struct ggml_measure_block *measure_blocks;
};

// The context is embedded, not pointed to, so the pointer given to callers is an address inside
// the slot and ggml_free can find the slot from it.
struct ggml_context_slot {
    bool used;
    struct ggml_context context;
};

// The one creation primitive. data given: a view on that storage; otherwise
// the storage comes from the scratch buffer or the arena. Returns nullptr (after
// a message on standard output) when the arena or scratch is exhausted.
struct ggml_tensor *ggml_new_tensor_impl(struct ggml_context *ctx, enum ggml_type type, int n_dims,
                                         const int *ne, void *data);

// A tensor of ne0 elements for an operator's parameters (or a scalar value):
// fresh, and with its data in a measuring context too, so that the
// constructors can write it.
struct ggml_tensor *ggml_new_params_impl(struct ggml_context *ctx, enum ggml_type type, int ne0);

// A view on src's storage from byte offset on: ggml_new_tensor_impl with that
// data, and in a measuring context, where src may have no storage, a view of
// none.
struct ggml_tensor *ggml_new_view_impl(struct ggml_context *ctx, enum ggml_type type, int n_dims,
                                       const int *ne, const struct ggml_tensor *src,
                                       size_t offset);

// ---------------------------------------------------------------- half floats

// Filled by the first ggml_init, indexed by the 16 bits of a half.
extern float table_f32_f16[1 << 16];
// Both index and entry are halves. A float argument has to be rounded to a half to index the
// table, and the entry widened again to get a float.
extern ggml_fp16_t table_gelu_f16[1 << 16];
extern ggml_fp16_t table_silu_f16[1 << 16];
// Results of 65520 or more do not fit a half and are stored as infinity, as for x = 12, whose
// exponential is about 162755. Very small results become 0, as for x = -20.
extern ggml_fp16_t table_exp_f16[1 << 16];

static inline float ggml_lookup_fp16_to_fp32(ggml_fp16_t h) { return table_f32_f16[h]; }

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
    // The phases of one node, in the order they run. A kernel is entered separately for each phase
    // and tells them apart by the type in its parameters.
    GGML_TASK_INIT = 0,
    GGML_TASK_COMPUTE = 1,
    // Work here that depends on other tasks' results needs them all to have finished COMPUTE;
    // ggml_finalize_needs_meeting tells the executor whether to wait.
    GGML_TASK_FINALIZE = 2,
};

struct ggml_compute_params {
    enum ggml_task_type type;

    // This task's index and the number of tasks the node is split into.
    int ith, nth;

    // work buffer shared by all tasks and nodes of one graph
    size_t wsize;
    // ggml_graph_plan sizes it for the neediest node, not for the sum of all, so a node must not
    // count on what an earlier one left there.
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
// Adds to y in place, so y must hold valid values before the call.
void ggml_vec_mad_q4_1(int n, float *y, const void *x, float v);
