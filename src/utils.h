// Utilities around the engine: run parameters and the option parser, prompt
// ids, the sampler, the JSON vocabulary reader, the text tokenizers and the
// random prompt (the whole-matrix 4-bit quantizers are the tensor library's,
// in ggml.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

// ---------------------------------------------------------------- run parameters

int32_t gpt_default_n_threads();

struct gpt_params {
    int32_t seed = -1; // negative: taken from the clock
    int32_t n_threads = gpt_default_n_threads();
    int32_t n_predict = 128;

    // sampling
    int32_t repeat_last_n = 64;
    int32_t top_k = 40;
    float top_p = 0.95f;
    float temp = 0.80f;
    float repeat_penalty = 1.30f;

    int32_t n_batch = 8;

    std::string model = "models/lamma-7B/ggml-model.bin";
    std::string prompt;
};

// Reads the options (from argv[2] on) into params. Help and unknown options
// end the process.
bool gpt_params_parse(int argc, char **argv, gpt_params &params);

// Writes the help text, with the current values as defaults, to standard error.
void gpt_print_usage(int argc, char **argv, const gpt_params &params);

std::string gpt_random_prompt(std::mt19937 &rng);

// ---------------------------------------------------------------- vocabulary

struct gpt_vocab {
    using id = int32_t;
    using token = std::string;

    std::map<token, id> token_to_id;
    std::map<id, token> id_to_token;
};

void replace(std::string &str, const std::string &needle, const std::string &replacement);

// Reads a flat JSON object of string keys and integer values.
std::map<std::string, int32_t> json_parse(const std::string &fname);

bool gpt_vocab_init(const std::string &fname, gpt_vocab &vocab);

// ---------------------------------------------------------------- tokenizers

// Prompt ids written as decimal numbers separated by single spaces.
std::vector<gpt_vocab::id> whitespace_tokenize(const std::string &text);

std::vector<gpt_vocab::id> gpt_tokenize(const gpt_vocab &vocab, const std::string &text);

std::vector<gpt_vocab::id> bloom_tokenize(const gpt_vocab &vocab, const std::string &text,
                                          bool bos);

// ---------------------------------------------------------------- sampler

void sample_top_k(std::vector<std::pair<double, gpt_vocab::id>> &logits_id, int top_k);

gpt_vocab::id sample_top_p_top_k_repeat_penalty(const gpt_vocab &vocab, const float *logits,
                                                std::vector<gpt_vocab::id> &last_n_tokens,
                                                double repeat_penalty, int top_k, double top_p,
                                                double temp, std::mt19937 &rng);

// The same over the n_vocab logits of a model (the vocabulary's size).
gpt_vocab::id sample_top_p_top_k_repeat_penalty(int n_vocab, const float *logits,
                                                std::vector<gpt_vocab::id> &last_n_tokens,
                                                double repeat_penalty, int top_k, double top_p,
                                                double temp, std::mt19937 &rng);

// A sampler's lists, kept from one draw to the next: the draws of one
// sampler allocate nothing after the first (the calls above make theirs
// afresh).
struct sampler_buffers {
    std::vector<std::pair<double, gpt_vocab::id>> candidates;
    std::vector<double> probs;
    std::vector<double> cumulative;
    std::vector<unsigned char> recent; // marks of the window's ids, all clear between draws
};

// The same draw in the sampler's own lists.
gpt_vocab::id sample_top_p_top_k_repeat_penalty(int n_vocab, const float *logits,
                                                std::vector<gpt_vocab::id> &last_n_tokens,
                                                double repeat_penalty, int top_k, double top_p,
                                                double temp, std::mt19937 &rng,
                                                sampler_buffers &buffers);
