// Placeholder bodies; each is replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "utils.h"

#include <cstdio>
#include <cstdlib>

void replace(std::string &str, const std::string &needle, const std::string &replacement) {
    fprintf(stderr, "not implemented: replace\n");
    abort();
}

std::map<std::string, int32_t> json_parse(const std::string &fname) {
    fprintf(stderr, "not implemented: json_parse\n");
    abort();
}

bool gpt_vocab_init(const std::string &fname, gpt_vocab &vocab) {
    fprintf(stderr, "not implemented: gpt_vocab_init\n");
    abort();
}

