// Placeholder bodies; each is replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "ggml-impl.h"

void ggml_build_forward_expand(struct ggml_cgraph *cgraph, struct ggml_tensor *tensor) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_build_forward_expand");
}

struct ggml_cgraph ggml_build_forward(struct ggml_tensor *tensor) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_build_forward");
}

void ggml_graph_reset(struct ggml_cgraph *cgraph) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_graph_reset");
}

void ggml_graph_print(const struct ggml_cgraph *cgraph) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_graph_print");
}

void ggml_graph_dump_dot(const struct ggml_cgraph *gb, const struct ggml_cgraph *gf, const char *filename) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_graph_dump_dot");
}

