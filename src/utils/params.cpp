// Placeholder bodies; each is replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "utils.h"

#include <cstdio>
#include <cstdlib>

int32_t gpt_default_n_threads() {
    int32_t n = (int32_t)std::thread::hardware_concurrency();
    if (n < 0) {
        n = 0;
    }
    return n < 4 ? n : 4;
}

bool gpt_params_parse(int argc, char **argv, gpt_params &params) {
    fprintf(stderr, "not implemented: gpt_params_parse\n");
    abort();
}

void gpt_print_usage(int argc, char **argv, const gpt_params &params) {
    fprintf(stderr, "not implemented: gpt_print_usage\n");
    abort();
}

