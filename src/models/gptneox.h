// GPT-NeoX: model record, loader and forward pass.
#pragma once

#include "ggml.h"
#include "models/family.h"
#include "utils.h"

#include <map>
#include <string>
#include <vector>

// Holds the hyperparameters and tensor pointers of a GPT-NeoX model. Loading fills the scalar
// fields from the file header, creates the tensors in one ggml context and finds them by name when
// their data is read. The forward pass then walks the layers by index and takes each block's
// norms, projections and biases from its entry.
struct gptneox_layer {
    ggml_tensor *input_layernorm_weight = nullptr;
    ggml_tensor *input_layernorm_bias = nullptr;

    ggml_tensor *post_attention_layernorm_weight = nullptr;
    ggml_tensor *post_attention_layernorm_bias = nullptr;

    ggml_tensor *query_weight = nullptr;
    ggml_tensor *key_weight = nullptr;
    ggml_tensor *value_weight = nullptr;

    ggml_tensor *query_bias = nullptr;
    ggml_tensor *key_bias = nullptr;
    ggml_tensor *value_bias = nullptr;

    ggml_tensor *dense_weight = nullptr;
    ggml_tensor *dense_bias = nullptr;

    ggml_tensor *dense_h_to_4h_weight = nullptr;
    ggml_tensor *dense_h_to_4h_bias = nullptr;

    ggml_tensor *dense_4h_to_h_weight = nullptr;
    ggml_tensor *dense_4h_to_h_bias = nullptr;
};

struct gptneox_model {
    int32_t n_vocab = 50400;
    int32_t n_ctx = 2048;
    int32_t n_embd = 4096;
    int32_t n_head = 16;
    int32_t n_layer = 28;
    int32_t n_rot = 64;
    // 1 feeds the block's input to attention and feed-forward alike; 0 feeds the feed-forward
    // network the attention's residual sum.
    int32_t use_parallel_residual = 1;
    int32_t f16 = 1;

    ggml_tensor *final_layer_norm_weight = nullptr;
    ggml_tensor *final_layer_norm_bias = nullptr;

    ggml_tensor *embed_in = nullptr;
    ggml_tensor *embed_out = nullptr;

    std::vector<gptneox_layer> layers;

    ggml_tensor *key_memory = nullptr;
    ggml_tensor *value_memory = nullptr;

    // Arena that model_load creates; the tensor pointers stay valid only as long as it does.
    ggml_context *ctx = nullptr;
    std::map<std::string, ggml_tensor *> tensors;
};

// gptneox_model_load, gptneox_eval, gptneox_build (the network for a batch in ctx;
// returns the logits [n_vocab, N]) and gptneox_family (the row).
FAMILY_DECLARATIONS(gptneox)
