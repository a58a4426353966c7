// BLOOM: model record, loader and forward pass.
#pragma once

#include "ggml.h"
#include "models/family.h"
#include "utils.h"

#include <map>
#include <string>
#include <vector>

// Plain records of tensor pointers, null until set. Neither struct has a destructor or copy logic,
// so a copied model shares its weights and key/value memory with the original.
struct bloom_layer {
    ggml_tensor *attention_norm_weight = nullptr;
    ggml_tensor *attention_norm_bias = nullptr;

    ggml_tensor *query_key_value_weight = nullptr;
    ggml_tensor *query_key_value_bias = nullptr;

    ggml_tensor *wo_weight = nullptr;
    ggml_tensor *wo_bias = nullptr;

    ggml_tensor *ffn_norm_weight = nullptr;
    ggml_tensor *ffn_norm_bias = nullptr;

    ggml_tensor *w1_weight = nullptr;
    ggml_tensor *w1_bias = nullptr;

    ggml_tensor *w2_weight = nullptr;
    ggml_tensor *w2_bias = nullptr;
};

struct bloom_model {
    int32_t n_vocab = 32000;
    // Rows per layer in the key/value memory; family_eval rejects a batch unless n_past + N <=
    // n_ctx, so at 512 three tokens fit at n_past 509 but not at 510.
    int32_t n_ctx = 512;
    int32_t n_embd = 4096;
    int32_t n_mult = 256;
    // Has to divide n_embd, as attention reshapes rows to n_embd / n_head by n_head: here 4096 /
    // 32 = 128.
    int32_t n_head = 32;
    int32_t n_layer = 32;
    int32_t f16 = 1;

    ggml_tensor *tok_embeddings = nullptr;

    ggml_tensor *norm_weight = nullptr;
    ggml_tensor *norm_bias = nullptr;

    ggml_tensor *output_norm_weight = nullptr;
    ggml_tensor *output_norm_bias = nullptr;

    ggml_tensor *output = nullptr;

    std::vector<bloom_layer> layers;

    // Used for sequences that bring no memory of their own. Layer il starts at row il * n_ctx,
    // each row n_embd wide.
    ggml_tensor *key_memory = nullptr;
    ggml_tensor *value_memory = nullptr;

    ggml_context *ctx = nullptr;
    std::map<std::string, ggml_tensor *> tensors;
};

// bloom_model_load, bloom_eval, bloom_build (the network for a batch in ctx;
// returns the logits [n_vocab, N]) and bloom_family (the row).
FAMILY_DECLARATIONS(bloom)
