// Placeholder bodies; each is replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "utils.h"

#include <cstdio>
#include <cstdlib>

// Never returns: it writes its name to stderr and aborts the process, leaving dst and hist
// untouched.
size_t ggml_quantize_q4_0(const float *src, void *dst, int n, int k, int qk, int64_t *hist) {
    fprintf(stderr, "not implemented: ggml_quantize_q4_0\n");
    abort();
}

// Ends the process the same way, whatever the arguments.
size_t ggml_quantize_q4_1(const float *src, void *dst, int n, int k, int qk, int64_t *hist) {
    fprintf(stderr, "not implemented: ggml_quantize_q4_1\n");
    abort();
}

