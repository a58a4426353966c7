// Placeholder bodies; each is replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "ggml-impl.h"

void quantize_row_q4_0(const float *x, void *y, int k) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: quantize_row_q4_0");
}

void quantize_row_q4_1(const float *x, void *y, int k) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: quantize_row_q4_1");
}

void dequantize_row_q4_0(const void *x, float *y, int k) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: dequantize_row_q4_0");
}

void dequantize_row_q4_1(const void *x, float *y, int k) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: dequantize_row_q4_1");
}

void ggml_vec_dot_q4_0(int n, float *s, const void *x, const void *y) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_vec_dot_q4_0");
}

void ggml_vec_dot_q4_1(int n, float *s, const void *x, const void *y) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_vec_dot_q4_1");
}

void ggml_vec_mad_q4_0(int n, float *y, const void *x, float v) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_vec_mad_q4_0");
}

void ggml_vec_mad_q4_1(int n, float *y, const void *x, float v) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_vec_mad_q4_1");
}

