// Placeholder bodies; each is replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "ggml-impl.h"

void ggml_vec_dot_f32(int n, float *s, const float *x, const float *y) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_vec_dot_f32");
}

void ggml_vec_dot_f16(int n, float *s, const ggml_fp16_t *x, const ggml_fp16_t *y) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_vec_dot_f16");
}

