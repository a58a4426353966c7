// GPT-NeoX: separate query, key and value projections with biases, two layer
// norms per block, the split-halves rotary embedding, and a header flag that
// chooses a parallel or a sequential residual arrangement.
#include "models/gptneox.h"

#include "models/eval_common.h"
#include "models/model_file.h"

#include <cstdio>

namespace {

// [n_embd, N] -> [4 n_embd, N] -> [n_embd, N]: the block's own norm, then
// the feed-forward network
ggml_tensor *feed_forward(ggml_context *ctx, const gptneox_layer &L, ggml_tensor *x) {
    ggml_tensor *z =
        layer_norm(ctx, x, L.post_attention_layernorm_weight, L.post_attention_layernorm_bias);
    z = ggml_gelu(ctx, linear(ctx, L.dense_h_to_4h_weight, L.dense_h_to_4h_bias, z));
    return linear(ctx, L.dense_4h_to_h_weight, L.dense_4h_to_h_bias, z);
}

// A block that is not parallel says so once per layer of every pass.
void residual_lines(const void *record) {
    const gptneox_model &model = *static_cast<const gptneox_model *>(record);
    if (model.use_parallel_residual == 1) {
        return;
    }
    FILE *out = model_lines();
    for (int il = 0; il < model.n_layer && out != nullptr; il++) {
        fprintf(out, "use_parallel_residual == %d\n", model.use_parallel_residual);
    }
}

} // namespace

ggml_tensor *gptneox_build(const gptneox_model &model, ggml_context *ctx, ggml_cgraph *gf,
                           const eval_batch &batch) {
    // [n_embd, N] token embeddings, or the residual stream of the record before
    ggml_tensor *H = batch.hidden;
    if (H == nullptr) {
        H = ggml_get_rows(ctx, model.embed_in, batch.ids);
    }

    for (int il = batch.layer_begin; il < batch.layers_end(); il++) {
        const gptneox_layer &L = model.layers[il];

        // [n_embd, N] normalised input
        ggml_tensor *a = layer_norm(ctx, H, L.input_layernorm_weight, L.input_layernorm_bias);

        // [n_embd, N] queries, keys, values, each with its bias
        ggml_tensor *q = linear(ctx, L.query_weight, L.query_bias, a, BIAS_LAST);
        ggml_tensor *k = linear(ctx, L.key_weight, L.key_bias, a, BIAS_LAST);
        ggml_tensor *v = linear(ctx, L.value_weight, L.value_bias, a, BIAS_LAST);

        // [n_embd, N] attention, queries and keys rotated by split halves
        ggml_tensor *o = eval_self_attention(ctx, gf, batch, il, q, k, v, ggml_gptneox_rope,
                                             model.n_rot, false);

        // [n_embd, N] output projection with bias
        ggml_tensor *A = linear(ctx, L.dense_weight, L.dense_bias, o);

        if (model.use_parallel_residual == 1) {
            // [n_embd, N] the feed-forward network reads the block's input
            H = ggml_add(ctx, H, ggml_add(ctx, A, feed_forward(ctx, L, H)));
        } else if (model.use_parallel_residual == 0) {
            // [n_embd, N] it reads the attention's residual sum
            ggml_tensor *R = ggml_add(ctx, A, H);
            H = ggml_add(ctx, feed_forward(ctx, L, R), R);
        }
        // any other value: the block adds nothing; its keys and values are stored
    }
    if (!batch.ends_pass()) {
        return H;
    }

    // [n_embd, N] final norm; [n_embd, S] each sequence's last column when several
    ggml_tensor *y = layer_norm(ctx, H, model.final_layer_norm_weight, model.final_layer_norm_bias);
    y = eval_logit_columns(ctx, batch, y);

    // [n_vocab, N or S] output projection, no bias
    return ggml_mul_mat(ctx, model.embed_out, y);
}

const family &gptneox_family() {
    // the pass's buffer: eval_name, size in bytes, data, once
    static eval_buffer buf = {"gptneox_eval", 268435456, nullptr, {}};
    // the attention projections come fused per head in published checkpoints
    const char *qkv_w = ".attention.query_key_value.weight";
    const char *qkv_b = ".attention.query_key_value.bias";
    static const family row = {
        "gptneox",
        {{"n_vocab", &model_hparams::n_vocab},
         {"n_embd", &model_hparams::n_embd},
         {"n_head", &model_hparams::n_head},
         {"n_layer", &model_hparams::n_layer},
         {"n_rot", &model_hparams::n_rot},
         {"use_parallel_residual", &model_hparams::use_parallel_residual},
         {"f16", &model_hparams::f16}},
        false,  // counted_vocab
        false,  // single_part
        family_ff_four_embd,
        {},  // derived_lines
        {{"gpt_neox.embed_in.weight", DIM_EMBD, DIM_VOCAB, family_slot<&gptneox_model::embed_in>},
         {"gpt_neox.final_layer_norm.weight", DIM_EMBD, DIM_ONE,
          family_slot<&gptneox_model::final_layer_norm_weight>},
         {"gpt_neox.final_layer_norm.bias", DIM_EMBD, DIM_ONE,
          family_slot<&gptneox_model::final_layer_norm_bias>},
         {"embed_out.weight", DIM_EMBD, DIM_VOCAB, family_slot<&gptneox_model::embed_out>}},
        "gpt_neox.layers.",  // layer_prefix
        {{".input_layernorm.weight", DIM_EMBD, DIM_ONE,
          family_slot<&gptneox_layer::input_layernorm_weight>},
         {".input_layernorm.bias", DIM_EMBD, DIM_ONE,
          family_slot<&gptneox_layer::input_layernorm_bias>},
         {".post_attention_layernorm.weight", DIM_EMBD, DIM_ONE,
          family_slot<&gptneox_layer::post_attention_layernorm_weight>},
         {".post_attention_layernorm.bias", DIM_EMBD, DIM_ONE,
          family_slot<&gptneox_layer::post_attention_layernorm_bias>},
         {".attention.query.weight", DIM_EMBD, DIM_EMBD, family_slot<&gptneox_layer::query_weight>,
          {qkv_w, SOURCE_QKV_PART, 0}},
         {".attention.key.weight", DIM_EMBD, DIM_EMBD, family_slot<&gptneox_layer::key_weight>,
          {qkv_w, SOURCE_QKV_PART, 1}},
         {".attention.value.weight", DIM_EMBD, DIM_EMBD, family_slot<&gptneox_layer::value_weight>,
          {qkv_w, SOURCE_QKV_PART, 2}},
         {".attention.query.bias", DIM_EMBD, DIM_ONE, family_slot<&gptneox_layer::query_bias>,
          {qkv_b, SOURCE_QKV_PART, 0, true}},
         {".attention.key.bias", DIM_EMBD, DIM_ONE, family_slot<&gptneox_layer::key_bias>,
          {qkv_b, SOURCE_QKV_PART, 1, true}},
         {".attention.value.bias", DIM_EMBD, DIM_ONE, family_slot<&gptneox_layer::value_bias>,
          {qkv_b, SOURCE_QKV_PART, 2, true}},
         {".attention.dense.weight", DIM_EMBD, DIM_EMBD, family_slot<&gptneox_layer::dense_weight>},
         {".attention.dense.bias", DIM_EMBD, DIM_ONE, family_slot<&gptneox_layer::dense_bias>,
          {nullptr, SOURCE_COPY, 0, true}},
         {".mlp.dense_h_to_4h.weight", DIM_EMBD, DIM_FF,
          family_slot<&gptneox_layer::dense_h_to_4h_weight>},
         {".mlp.dense_h_to_4h.bias", DIM_FF, DIM_ONE,
          family_slot<&gptneox_layer::dense_h_to_4h_bias>},
         {".mlp.dense_4h_to_h.weight", DIM_FF, DIM_EMBD,
          family_slot<&gptneox_layer::dense_4h_to_h_weight>},
         {".mlp.dense_4h_to_h.bias", DIM_EMBD, DIM_ONE,
          family_slot<&gptneox_layer::dense_4h_to_h_bias>}},
        0,  // embedding (index in tensors)
        3,  // output (index in tensors)
        {1, 2, 0, 3},  // estimate_order (indices in tensors)
        6,  // objects_fixed
        16,  // objects_per_layer
        &buf,
        family_build_of<gptneox_model, gptneox_build>,
        residual_lines,  // pass_lines
        {&model_hparams::use_parallel_residual},  // graph_flags
        family_record_ops_of<gptneox_model>(),
        family_tiny(40, 32, 2, 1, 4, 0),  // tiny: n_vocab, n_embd, n_head, n_layer, n_rot, n_mult
        "gpt_neox",  // checkpoint_type
        "gpt_neox.layers.",  // checkpoint_layer_prefix
        nullptr,  // checkpoint_dropped_prefix
        {"gpt_neox.rotary_emb.inv_freq"},  // checkpoint_buffers
        {".attention.bias", ".attention.masked_bias", ".attention.rotary_emb.inv_freq"},
        nullptr,  // checkpoint_tied_duplicate
    };
    return row;
}

FAMILY_ENTRY_POINTS(gptneox)
