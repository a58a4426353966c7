// Internal helpers of the fused kernels (convolutions, fused attention and
// feed-forward), shared with their tests.
#pragma once

#include "ggml/ggml-impl.h"

// Two f16 dot products over n elements that share the operand y:
// *s0 = x0 . y and *s1 = x1 . y. Each result is bit-identical to
// ggml_vec_dot_f16 of the same operands (same accumulator layout, same
// reduction tree, same double-precision tail); y is widened only once.
void ggml_vec_dot_f16_pair(int n, float *s0, float *s1, const ggml_fp16_t *x0,
                           const ggml_fp16_t *x1, const ggml_fp16_t *y);
