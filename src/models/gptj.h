// GPT-J: model record, loader and forward pass.
#pragma once

#include "ggml.h"
#include "models/family.h"
#include "utils.h"

#include <map>
#include <string>
#include <vector>

struct gptj_layer {
    ggml_tensor *ln_1_weight = nullptr;
    ggml_tensor *ln_1_bias = nullptr;

    ggml_tensor *q_proj_weight = nullptr;
    ggml_tensor *k_proj_weight = nullptr;
    ggml_tensor *v_proj_weight = nullptr;

    ggml_tensor *out_proj_weight = nullptr;

    ggml_tensor *fc_in_weight = nullptr;
    ggml_tensor *fc_in_bias = nullptr;

    ggml_tensor *fc_out_weight = nullptr;
    ggml_tensor *fc_out_bias = nullptr;
};

struct gptj_model {
    int32_t n_vocab = 50400;
    int32_t n_ctx = 2048;
    int32_t n_embd = 4096;
    int32_t n_head = 16;
    int32_t n_layer = 28;
    int32_t n_rot = 64;
    int32_t f16 = 1;

    ggml_tensor *ln_f_weight = nullptr;
    ggml_tensor *ln_f_bias = nullptr;

    ggml_tensor *wte = nullptr;

    ggml_tensor *lm_head_weight = nullptr;
    ggml_tensor *lm_head_bias = nullptr;

    std::vector<gptj_layer> layers;

    ggml_tensor *key_memory = nullptr;
    ggml_tensor *value_memory = nullptr;

    ggml_context *ctx = nullptr;
    std::map<std::string, ggml_tensor *> tensors;
};

// gptj_model_load, gptj_eval, gptj_build (the network for a batch in ctx;
// returns the logits [n_vocab, N]) and gptj_family (the row).
FAMILY_DECLARATIONS(gptj)
