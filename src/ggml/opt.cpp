// Placeholder bodies; each is replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "ggml-impl.h"

struct ggml_opt_params ggml_opt_default_params(enum ggml_opt_kind kind) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_opt_default_params");
}

enum ggml_opt_status ggml_opt(struct ggml_context *ctx, struct ggml_opt_params params, struct ggml_tensor *f) {
    ggml_assert_fail(__FILE__, __LINE__, "not implemented: ggml_opt");
}

