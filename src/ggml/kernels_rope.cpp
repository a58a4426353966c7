// Placeholder bodies; each is replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "ggml-impl.h"

// Passes each function's own name to ggml_assert_fail and reads no argument. All three share the
// binary_kernel signature, so op_table.cpp wraps them in binary, with node->src1 as second operand
// and the node as dst; their rows have the ONE policy.
void ggml_compute_forward_rope(const struct ggml_compute_params *params, const struct ggml_tensor *src0, const struct ggml_tensor *src1, struct ggml_tensor *dst) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward_rope");
}

void ggml_compute_forward_gptneox_rope(const struct ggml_compute_params *params, const struct ggml_tensor *src0, const struct ggml_tensor *src1, struct ggml_tensor *dst) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward_gptneox_rope");
}

void ggml_compute_forward_alibi(const struct ggml_compute_params *params, const struct ggml_tensor *src0, const struct ggml_tensor *src1, struct ggml_tensor *dst) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward_alibi");
}

