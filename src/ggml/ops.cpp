// Placeholder bodies; each is replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "ggml-impl.h"

struct ggml_tensor *ggml_dup(struct ggml_context *ctx, struct ggml_tensor *a) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_dup");
}

struct ggml_tensor *ggml_dup_inplace(struct ggml_context *ctx, struct ggml_tensor *a) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_dup_inplace");
}

struct ggml_tensor *ggml_dup_impl(struct ggml_context *ctx, struct ggml_tensor *a, bool inplace) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_dup_impl");
}

struct ggml_tensor *ggml_add(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_add");
}

struct ggml_tensor *ggml_add_inplace(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_add_inplace");
}

struct ggml_tensor *ggml_add_impl(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b, bool inplace) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_add_impl");
}

struct ggml_tensor *ggml_sub(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_sub");
}

struct ggml_tensor *ggml_sub_inplace(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_sub_inplace");
}

struct ggml_tensor *ggml_sub_impl(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b, bool inplace) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_sub_impl");
}

struct ggml_tensor *ggml_mul(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_mul");
}

struct ggml_tensor *ggml_mul_inplace(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_mul_inplace");
}

struct ggml_tensor *ggml_mul_impl(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b, bool inplace) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_mul_impl");
}

struct ggml_tensor *ggml_div(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_div");
}

struct ggml_tensor *ggml_div_inplace(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_div_inplace");
}

struct ggml_tensor *ggml_div_impl(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b, bool inplace) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_div_impl");
}

struct ggml_tensor *ggml_sqr(struct ggml_context *ctx, struct ggml_tensor *a) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_sqr");
}

struct ggml_tensor *ggml_sqr_inplace(struct ggml_context *ctx, struct ggml_tensor *a) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_sqr_inplace");
}

struct ggml_tensor *ggml_sqr_impl(struct ggml_context *ctx, struct ggml_tensor *a, bool inplace) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_sqr_impl");
}

struct ggml_tensor *ggml_sqrt(struct ggml_context *ctx, struct ggml_tensor *a) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_sqrt");
}

struct ggml_tensor *ggml_sqrt_inplace(struct ggml_context *ctx, struct ggml_tensor *a) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_sqrt_inplace");
}

struct ggml_tensor *ggml_sqrt_impl(struct ggml_context *ctx, struct ggml_tensor *a, bool inplace) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_sqrt_impl");
}

struct ggml_tensor *ggml_sum(struct ggml_context *ctx, struct ggml_tensor *a) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_sum");
}

struct ggml_tensor *ggml_mean(struct ggml_context *ctx, struct ggml_tensor *a) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_mean");
}

struct ggml_tensor *ggml_repeat(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_repeat");
}

struct ggml_tensor *ggml_abs(struct ggml_context *ctx, struct ggml_tensor *a) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_abs");
}

struct ggml_tensor *ggml_abs_inplace(struct ggml_context *ctx, struct ggml_tensor *a) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_abs_inplace");
}

struct ggml_tensor *ggml_abs_impl(struct ggml_context *ctx, struct ggml_tensor *a, bool inplace) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_abs_impl");
}

struct ggml_tensor *ggml_sgn(struct ggml_context *ctx, struct ggml_tensor *a) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_sgn");
}

struct ggml_tensor *ggml_sgn_inplace(struct ggml_context *ctx, struct ggml_tensor *a) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_sgn_inplace");
}

struct ggml_tensor *ggml_sgn_impl(struct ggml_context *ctx, struct ggml_tensor *a, bool inplace) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_sgn_impl");
}

struct ggml_tensor *ggml_neg(struct ggml_context *ctx, struct ggml_tensor *a) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_neg");
}

struct ggml_tensor *ggml_neg_inplace(struct ggml_context *ctx, struct ggml_tensor *a) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_neg_inplace");
}

struct ggml_tensor *ggml_neg_impl(struct ggml_context *ctx, struct ggml_tensor *a, bool inplace) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_neg_impl");
}

struct ggml_tensor *ggml_step(struct ggml_context *ctx, struct ggml_tensor *a) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_step");
}

struct ggml_tensor *ggml_step_inplace(struct ggml_context *ctx, struct ggml_tensor *a) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_step_inplace");
}

struct ggml_tensor *ggml_step_impl(struct ggml_context *ctx, struct ggml_tensor *a, bool inplace) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_step_impl");
}

struct ggml_tensor *ggml_relu(struct ggml_context *ctx, struct ggml_tensor *a) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_relu");
}

struct ggml_tensor *ggml_relu_inplace(struct ggml_context *ctx, struct ggml_tensor *a) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_relu_inplace");
}

struct ggml_tensor *ggml_relu_impl(struct ggml_context *ctx, struct ggml_tensor *a, bool inplace) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_relu_impl");
}

struct ggml_tensor *ggml_gelu(struct ggml_context *ctx, struct ggml_tensor *a) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_gelu");
}

struct ggml_tensor *ggml_gelu_inplace(struct ggml_context *ctx, struct ggml_tensor *a) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_gelu_inplace");
}

struct ggml_tensor *ggml_gelu_impl(struct ggml_context *ctx, struct ggml_tensor *a, bool inplace) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_gelu_impl");
}

struct ggml_tensor *ggml_silu(struct ggml_context *ctx, struct ggml_tensor *a) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_silu");
}

struct ggml_tensor *ggml_silu_inplace(struct ggml_context *ctx, struct ggml_tensor *a) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_silu_inplace");
}

struct ggml_tensor *ggml_silu_impl(struct ggml_context *ctx, struct ggml_tensor *a, bool inplace) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_silu_impl");
}

struct ggml_tensor *ggml_norm(struct ggml_context *ctx, struct ggml_tensor *a) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_norm");
}

struct ggml_tensor *ggml_norm_inplace(struct ggml_context *ctx, struct ggml_tensor *a) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_norm_inplace");
}

struct ggml_tensor *ggml_norm_impl(struct ggml_context *ctx, struct ggml_tensor *a, bool inplace) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_norm_impl");
}

struct ggml_tensor *ggml_mul_mat(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_mul_mat");
}

struct ggml_tensor *ggml_scale(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_scale");
}

struct ggml_tensor *ggml_scale_inplace(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_scale_inplace");
}

struct ggml_tensor *ggml_scale_impl(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b, bool inplace) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_scale_impl");
}

struct ggml_tensor *ggml_cpy(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_cpy");
}

struct ggml_tensor *ggml_cpy_inplace(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_cpy_inplace");
}

struct ggml_tensor *ggml_cpy_impl(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b, bool inplace) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_cpy_impl");
}

struct ggml_tensor *ggml_reshape(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_reshape");
}

struct ggml_tensor *ggml_reshape_2d(struct ggml_context *ctx, struct ggml_tensor *a, int ne0, int ne1) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_reshape_2d");
}

struct ggml_tensor *ggml_reshape_3d(struct ggml_context *ctx, struct ggml_tensor *a, int ne0, int ne1, int ne2) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_reshape_3d");
}

struct ggml_tensor *ggml_view_1d(struct ggml_context *ctx, struct ggml_tensor *a, int ne0, size_t offset) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_view_1d");
}

struct ggml_tensor *ggml_view_2d(struct ggml_context *ctx, struct ggml_tensor *a, int ne0, int ne1, size_t nb1, size_t offset) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_view_2d");
}

struct ggml_tensor *ggml_permute(struct ggml_context *ctx, struct ggml_tensor *a, int axis0, int axis1, int axis2, int axis3) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_permute");
}

struct ggml_tensor *ggml_transpose(struct ggml_context *ctx, struct ggml_tensor *a) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_transpose");
}

struct ggml_tensor *ggml_diag_mask_inf(struct ggml_context *ctx, struct ggml_tensor *a, int n_past) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_diag_mask_inf");
}

struct ggml_tensor *ggml_soft_max(struct ggml_context *ctx, struct ggml_tensor *a) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_soft_max");
}

struct ggml_tensor *ggml_rope(struct ggml_context *ctx, struct ggml_tensor *a, int n_past, int n_rot, int mode) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_rope");
}

struct ggml_tensor *ggml_gptneox_rope(struct ggml_context *ctx, struct ggml_tensor *a, int n_past, int n_rot, int mode) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_gptneox_rope");
}

struct ggml_tensor *ggml_alibi(struct ggml_context *ctx, struct ggml_tensor *a, int n_past, int n_head) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_alibi");
}

struct ggml_tensor *ggml_conv_1d_1s(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_conv_1d_1s");
}

struct ggml_tensor *ggml_conv_1d_2s(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_conv_1d_2s");
}

struct ggml_tensor *ggml_flash_attn(struct ggml_context *ctx, struct ggml_tensor *q, struct ggml_tensor *k, struct ggml_tensor *v, bool masked) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_flash_attn");
}

struct ggml_tensor *ggml_flash_ff(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b0, struct ggml_tensor *b1, struct ggml_tensor *c0, struct ggml_tensor *c1) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_flash_ff");
}

void ggml_set_param(struct ggml_context *ctx, struct ggml_tensor *tensor) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_set_param");
}

