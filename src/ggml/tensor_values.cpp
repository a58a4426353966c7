// Placeholder bodies; each is replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "ggml-impl.h"

struct ggml_tensor *ggml_new_i32(struct ggml_context *ctx, int32_t value) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_new_i32");
}

struct ggml_tensor *ggml_new_f32(struct ggml_context *ctx, float value) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_new_f32");
}

struct ggml_tensor *ggml_set_zero(struct ggml_tensor *tensor) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_set_zero");
}

struct ggml_tensor *ggml_set_i32(struct ggml_tensor *tensor, int32_t value) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_set_i32");
}

struct ggml_tensor *ggml_set_f32(struct ggml_tensor *tensor, float value) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_set_f32");
}

int32_t ggml_get_i32_1d(const struct ggml_tensor *tensor, int i) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_get_i32_1d");
}

void ggml_set_i32_1d(const struct ggml_tensor *tensor, int i, int32_t value) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_set_i32_1d");
}

float ggml_get_f32_1d(const struct ggml_tensor *tensor, int i) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_get_f32_1d");
}

void ggml_set_f32_1d(const struct ggml_tensor *tensor, int i, float value) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_set_f32_1d");
}

void *ggml_get_data(const struct ggml_tensor *tensor) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_get_data");
}

float *ggml_get_data_f32(const struct ggml_tensor *tensor) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_get_data_f32");
}

struct ggml_tensor *ggml_get_rows(struct ggml_context *ctx, struct ggml_tensor *a, struct ggml_tensor *b) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_get_rows");
}

