// Placeholder bodies; each is replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "ggml-impl.h"

struct ggml_cgraph ggml_build_backward(struct ggml_context *ctx, struct ggml_cgraph *gf, bool keep) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_build_backward");
}

