// GPT-J: model record, loader and forward pass.
#pragma once

#include "ggml.h"
#include "models/eval_common.h"
#include "models/model_file.h"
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

bool gptj_model_load(const std::string &fname, gptj_model &model, gpt_vocab &vocab, int n_ctx);

bool gptj_eval(const gptj_model &model, int n_threads, int n_past,
               const std::vector<gpt_vocab::id> &embd_inp, std::vector<float> &embd_w,
               size_t &mem_per_token);

// The weight tensors of a model with the record's header values, in creation
// order, each bound to its field of the record.
std::vector<model_tensor_plan> gptj_tensor_plan(gptj_model &model, ggml_type wtype);

// Builds the network for the batch ids at n_past in ctx; returns the logits.
ggml_tensor *gptj_build(const gptj_model &model, ggml_context *ctx, ggml_cgraph *gf,
                        ggml_tensor *ids, int n_past);

// The family's evaluation buffer (for tests and diagnostics).
eval_buffer &gptj_eval_buffer();

// The skeleton's view of the model.
eval_model_dims gptj_eval_dims(const gptj_model &model);

// Nodes and leaves of a pass.
extern const eval_graph_size gptj_graph_size;
