// Placeholder bodies; each is replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "ggml-impl.h"

// Reports the function's own name through ggml_assert_fail for two convolutions and two fused
// operators. The convolutions fit the binary adapter; the other two take more operands than that,
// so op_table.cpp unpacks node->opt for them in its own adapters.
void ggml_compute_forward_conv_1d_1s(const struct ggml_compute_params *params, const struct ggml_tensor *src0, const struct ggml_tensor *src1, struct ggml_tensor *dst) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward_conv_1d_1s");
}

void ggml_compute_forward_conv_1d_2s(const struct ggml_compute_params *params, const struct ggml_tensor *src0, const struct ggml_tensor *src1, struct ggml_tensor *dst) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward_conv_1d_2s");
}

// The adapter takes v from opt[0] and has already checked that the flag behind masked is 0 or 1.
void ggml_compute_forward_flash_attn(const struct ggml_compute_params *params, const struct ggml_tensor *q, const struct ggml_tensor *k, const struct ggml_tensor *v, bool masked, struct ggml_tensor *dst) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward_flash_attn");
}

void ggml_compute_forward_flash_ff(const struct ggml_compute_params *params, const struct ggml_tensor *a, const struct ggml_tensor *b0, const struct ggml_tensor *b1, const struct ggml_tensor *c0, const struct ggml_tensor *c1, struct ggml_tensor *dst) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward_flash_ff");
}

