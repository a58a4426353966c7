// Placeholder bodies; each is replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "utils.h"

#include <cstdio>
#include <cstdlib>

std::vector<gpt_vocab::id> gpt_tokenize(const gpt_vocab &vocab, const std::string &text) {
    fprintf(stderr, "not implemented: gpt_tokenize\n");
    abort();
}

std::vector<gpt_vocab::id> bloom_tokenize(const gpt_vocab &vocab, const std::string &text, bool bos) {
    fprintf(stderr, "not implemented: bloom_tokenize\n");
    abort();
}

std::string gpt_random_prompt(std::mt19937 &rng) {
    fprintf(stderr, "not implemented: gpt_random_prompt\n");
    abort();
}

