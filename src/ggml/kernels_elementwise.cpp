// Placeholder bodies; each is replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "ggml-impl.h"

// Hands its own file, line and name to ggml_assert_fail in every function, without reading an
// operand or writing dst. What the rest of the program depends on here is the signatures:
// op_table.cpp passes each function as a template argument to unary or binary, so its parameter
// list has to match unary_kernel or binary_kernel exactly. Through those adapters src0 and src1
// are the node's operands and dst is the node itself. The DUP and CPY rows both bind the first
// function, so a change to it reaches two operators.
void ggml_compute_forward_dup(const struct ggml_compute_params *params, const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    // The name is a literal typed by hand, so a renamed or copied function needs its text changed
    // as well; __FILE__ and __LINE__ follow the call on their own.
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward_dup");
}

void ggml_compute_forward_add(const struct ggml_compute_params *params, const struct ggml_tensor *src0, const struct ggml_tensor *src1, struct ggml_tensor *dst) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward_add");
}

// Operand order counts here and in div, unlike in add and mul: binary passes node->src0 first and
// node->src1 second, in line with the table symbols x-y and x/y.
void ggml_compute_forward_sub(const struct ggml_compute_params *params, const struct ggml_tensor *src0, const struct ggml_tensor *src1, struct ggml_tensor *dst) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward_sub");
}

void ggml_compute_forward_mul(const struct ggml_compute_params *params, const struct ggml_tensor *src0, const struct ggml_tensor *src1, struct ggml_tensor *dst) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward_mul");
}

void ggml_compute_forward_div(const struct ggml_compute_params *params, const struct ggml_tensor *src0, const struct ggml_tensor *src1, struct ggml_tensor *dst) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward_div");
}

void ggml_compute_forward_sqr(const struct ggml_compute_params *params, const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward_sqr");
}

void ggml_compute_forward_sqrt(const struct ggml_compute_params *params, const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward_sqrt");
}

// The table row has the ONE policy, as has the row of mean, while the element-by-element
// neighbours such as sqr and abs have ROWS. Changing how the work is divided means changing the
// row together with the kernel.
void ggml_compute_forward_sum(const struct ggml_compute_params *params, const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward_sum");
}

void ggml_compute_forward_mean(const struct ggml_compute_params *params, const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward_mean");
}

// The table row is the only one to spell out the last field, headed "src1 shape only", as true.
// That fits the unary adapter, which does not forward src1: dst is the one argument here that
// carries the shape of the result.
void ggml_compute_forward_repeat(const struct ggml_compute_params *params, const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward_repeat");
}

void ggml_compute_forward_abs(const struct ggml_compute_params *params, const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward_abs");
}

void ggml_compute_forward_sgn(const struct ggml_compute_params *params, const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward_sgn");
}

void ggml_compute_forward_neg(const struct ggml_compute_params *params, const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward_neg");
}

void ggml_compute_forward_step(const struct ggml_compute_params *params, const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward_step");
}

void ggml_compute_forward_relu(const struct ggml_compute_params *params, const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward_relu");
}

void ggml_compute_forward_gelu(const struct ggml_compute_params *params, const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward_gelu");
}

void ggml_compute_forward_silu(const struct ggml_compute_params *params, const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward_silu");
}

void ggml_compute_forward_norm(const struct ggml_compute_params *params, const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward_norm");
}

// Bound through binary, so the second operand arrives as a tensor in src1; the binary_kernel
// signature leaves no place for a plain float argument.
void ggml_compute_forward_scale(const struct ggml_compute_params *params, const struct ggml_tensor *src0, const struct ggml_tensor *src1, struct ggml_tensor *dst) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward_scale");
}

// Takes two operands like add, yet its row has the ONE policy instead of ROWS.
void ggml_compute_forward_get_rows(const struct ggml_compute_params *params, const struct ggml_tensor *src0, const struct ggml_tensor *src1, struct ggml_tensor *dst) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward_get_rows");
}

void ggml_compute_forward_diag_mask_inf(const struct ggml_compute_params *params, const struct ggml_tensor *src0, const struct ggml_tensor *src1, struct ggml_tensor *dst) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward_diag_mask_inf");
}

void ggml_compute_forward_soft_max(const struct ggml_compute_params *params, const struct ggml_tensor *src0, struct ggml_tensor *dst) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward_soft_max");
}

