// The operator kernels, one per operator code that computes (the operator
// table in op_table.cpp names which). Each takes the compute parameters, its
// operands and the node, and returns at once in a phase in which it has
// nothing to do. Tests may call them directly.
#pragma once

#include "ggml/ggml-impl.h"

// Computes graph nodes one operator at a time, each call doing the share of work that its
// parameters give to one task. Normalisation, table activations and soft-max split their rows by
// ith and nth, while the causal mask, the rotary embeddings and ALiBi walk the whole tensor and
// must run as a single task. Settings such as a past length, rotary width or epsilon travel as the
// data of an extra operand tensor. The rotary and ALiBi kernels write through src0 and ignore dst,
// so repeating a call applies the change again.
void ggml_compute_forward_dup(const struct ggml_compute_params *params,
                              const struct ggml_tensor *src0, struct ggml_tensor *dst);
void ggml_compute_forward_add(const struct ggml_compute_params *params,
                              const struct ggml_tensor *src0, const struct ggml_tensor *src1,
                              struct ggml_tensor *dst);
void ggml_compute_forward_sub(const struct ggml_compute_params *params,
                              const struct ggml_tensor *src0, const struct ggml_tensor *src1,
                              struct ggml_tensor *dst);
void ggml_compute_forward_mul(const struct ggml_compute_params *params,
                              const struct ggml_tensor *src0, const struct ggml_tensor *src1,
                              struct ggml_tensor *dst);
void ggml_compute_forward_div(const struct ggml_compute_params *params,
                              const struct ggml_tensor *src0, const struct ggml_tensor *src1,
                              struct ggml_tensor *dst);
void ggml_compute_forward_sqr(const struct ggml_compute_params *params,
                              const struct ggml_tensor *src0, struct ggml_tensor *dst);
void ggml_compute_forward_sqrt(const struct ggml_compute_params *params,
                               const struct ggml_tensor *src0, struct ggml_tensor *dst);
void ggml_compute_forward_sum(const struct ggml_compute_params *params,
                              const struct ggml_tensor *src0, struct ggml_tensor *dst);
void ggml_compute_forward_mean(const struct ggml_compute_params *params,
                               const struct ggml_tensor *src0, struct ggml_tensor *dst);
void ggml_compute_forward_repeat(const struct ggml_compute_params *params,
                                 const struct ggml_tensor *src0, struct ggml_tensor *dst);
void ggml_compute_forward_abs(const struct ggml_compute_params *params,
                              const struct ggml_tensor *src0, struct ggml_tensor *dst);
void ggml_compute_forward_sgn(const struct ggml_compute_params *params,
                              const struct ggml_tensor *src0, struct ggml_tensor *dst);
void ggml_compute_forward_neg(const struct ggml_compute_params *params,
                              const struct ggml_tensor *src0, struct ggml_tensor *dst);
void ggml_compute_forward_step(const struct ggml_compute_params *params,
                               const struct ggml_tensor *src0, struct ggml_tensor *dst);
void ggml_compute_forward_relu(const struct ggml_compute_params *params,
                               const struct ggml_tensor *src0, struct ggml_tensor *dst);
// Inputs that round to the same half share one result: 1.0001 becomes 1.0 before the lookup. Both
// tensors must be contiguous because rows are addressed by a flat index over all higher
// dimensions.
void ggml_compute_forward_gelu(const struct ggml_compute_params *params,
                               const struct ggml_tensor *src0, struct ggml_tensor *dst);
void ggml_compute_forward_silu(const struct ggml_compute_params *params,
                               const struct ggml_tensor *src0, struct ggml_tensor *dst);
// Rows are found through the strides, so src0 may have gaps between rows, but the elements within
// a row must be packed.
void ggml_compute_forward_norm(const struct ggml_compute_params *params,
                               const struct ggml_tensor *src0, struct ggml_tensor *dst);
// The epsilon is read before the phase test, so src1 must hold its value even in a phase that does
// no work.
void ggml_compute_forward_rms_norm(const struct ggml_compute_params *params,
                                   const struct ggml_tensor *src0, const struct ggml_tensor *src1,
                                   struct ggml_tensor *dst);
void ggml_compute_forward_mul_mat(const struct ggml_compute_params *params,
                                  const struct ggml_tensor *src0, const struct ggml_tensor *src1,
                                  struct ggml_tensor *dst);
void ggml_compute_forward_scale(const struct ggml_compute_params *params,
                                const struct ggml_tensor *src0, const struct ggml_tensor *src1,
                                struct ggml_tensor *dst);
void ggml_compute_forward_get_rows(const struct ggml_compute_params *params,
                                   const struct ggml_tensor *src0, const struct ggml_tensor *src1,
                                   struct ggml_tensor *dst);
// With n_past 2 and rows of 5, row 0 loses columns 3 and 4, row 1 loses column 4 and later rows
// keep everything. Unmasked entries are not copied, so dst must already hold the scores. Matrices
// are stepped by nb[2] alone across both outer dimensions, which needs them evenly spaced.
void ggml_compute_forward_diag_mask_inf(const struct ggml_compute_params *params,
                                        const struct ggml_tensor *src0,
                                        const struct ggml_tensor *src1, struct ggml_tensor *dst);
// Subtracting the row maximum first keeps the exponentials from overflowing: a row of 1000, 1000
// gives 1 and 1, sum 2, and is scaled to 0.5 each. Entries masked to minus infinity get weight 0
// as long as the row has a finite maximum.
void ggml_compute_forward_soft_max(const struct ggml_compute_params *params,
                                   const struct ggml_tensor *src0, struct ggml_tensor *dst);
// Mode 0 rotates every matrix i2 at position n_past + i2; any other mode starts at i2 = n_past and
// uses i2 itself. With n_past 4 and 6 matrices, that is positions 4 to 9 against only matrices 4
// and 5.
void ggml_compute_forward_rope(const struct ggml_compute_params *params,
                               const struct ggml_tensor *src0, const struct ggml_tensor *src1,
                               struct ggml_tensor *dst);
// Takes the same settings and position rule as the adjacent-pair version. With n_rot 8 and a row
// of 6, the half is 4, so elements 0 and 4, then 1 and 5, are rotated, and 2 and 3 stay as they
// were.
void ggml_compute_forward_gptneox_rope(const struct ggml_compute_params *params,
                                       const struct ggml_tensor *src0,
                                       const struct ggml_tensor *src1, struct ggml_tensor *dst);
// Adds slope * column to each score, with n_head taken from the second int32 of src1. For 8 heads
// the slopes run 1/2, 1/4 down to 1/256. For 12 the first 8 are the same, and the rest take odd
// powers of 2^-0.5, starting near 0.707 and 0.354.
void ggml_compute_forward_alibi(const struct ggml_compute_params *params,
                                const struct ggml_tensor *src0, const struct ggml_tensor *src1,
                                struct ggml_tensor *dst);
void ggml_compute_forward_conv_1d_1s(const struct ggml_compute_params *params,
                                     const struct ggml_tensor *src0,
                                     const struct ggml_tensor *src1, struct ggml_tensor *dst);
void ggml_compute_forward_conv_1d_2s(const struct ggml_compute_params *params,
                                     const struct ggml_tensor *src0,
                                     const struct ggml_tensor *src1, struct ggml_tensor *dst);
void ggml_compute_forward_flash_attn(const struct ggml_compute_params *params,
                                     const struct ggml_tensor *q, const struct ggml_tensor *k,
                                     const struct ggml_tensor *v, bool masked,
                                     struct ggml_tensor *dst);
// The sequences of an attention node: src1 holds a ggml_attention_args and
// then n_seqs ggml_attention_seq records.
struct ggml_attention_args {
    float scale;
    int32_t alibi;
    int32_t n_seqs;
    // Counts towards the 16-byte header that precedes the sequence records, so removing it would
    // shift where they start for both writer and reader.
    int32_t unused;
};
// Work buffer bytes of an attention node on nth tasks, and whether its
// FINALIZE meets (it does when a sequence's key positions are split).
size_t ggml_attention_work_size(const struct ggml_tensor *node, int nth);
bool ggml_attention_finalize_meets(const struct ggml_tensor *node);
void ggml_compute_forward_attention(const struct ggml_compute_params *params,
                                    const struct ggml_tensor *q, const struct ggml_tensor *args,
                                    struct ggml_tensor *dst);

void ggml_compute_forward_flash_ff(const struct ggml_compute_params *params,
                                   const struct ggml_tensor *a, const struct ggml_tensor *b0,
                                   const struct ggml_tensor *b1, const struct ggml_tensor *c0,
                                   const struct ggml_tensor *c1, struct ggml_tensor *dst);
