// Placeholder bodies; each is replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "ggml-impl.h"

void ggml_graph_compute(struct ggml_context *ctx, struct ggml_cgraph *cgraph) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_graph_compute");
}

void ggml_compute_forward(struct ggml_compute_params *params, struct ggml_tensor *node) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_compute_forward");
}

