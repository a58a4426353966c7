// Placeholder bodies; each is replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "utils.h"

#include <cstdio>
#include <cstdlib>

void sample_top_k(std::vector<std::pair<double, gpt_vocab::id>> &logits_id, int top_k) {
    fprintf(stderr, "not implemented: sample_top_k\n");
    abort();
}

gpt_vocab::id sample_top_p_top_k_repeat_penalty(const gpt_vocab &vocab, const float *logits, std::vector<gpt_vocab::id> &last_n_tokens, double repeat_penalty, int top_k, double top_p, double temp, std::mt19937 &rng) {
    fprintf(stderr, "not implemented: sample_top_p_top_k_repeat_penalty\n");
    abort();
}

