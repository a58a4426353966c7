// Placeholder bodies; each is replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "utils.h"

#include <cstdio>
#include <cstdlib>

std::vector<gpt_vocab::id> whitespace_tokenize(const std::string &text) {
    fprintf(stderr, "not implemented: whitespace_tokenize\n");
    abort();
}

