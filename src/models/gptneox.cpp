// GPT-NeoX: separate query, key and value projections with biases, two layer
// norms per block, the split-halves rotary embedding, and a header flag that
// chooses a parallel or a sequential residual arrangement.
#include "models/gptneox.h"

#include "models/eval_common.h"
#include "utils/parse_number.h"
#include "models/model_file.h"

#include <cstdio>

namespace {

// [n_embd, N] -> [4 n_embd, N] -> [n_embd, N]: the block's own norm, then
// the feed-forward network
ggml_tensor *feed_forward(ggml_context *ctx, const model_layer &L, ggml_tensor *x) {
    ggml_tensor *z = layer_norm(ctx, x, L.ffn_norm_w, L.ffn_norm_b);
    z = ggml_gelu(ctx, linear(ctx, L.up_w, L.up_b, z));
    return linear(ctx, L.down_w, L.down_b, z);
}

// A block that is not parallel says so once per layer of every pass.
void residual_lines(const family_model &model) {
    const int32_t parallel = model.hp.use_parallel_residual;
    if (parallel == 1) {
        return;
    }
    FILE *out = model_lines();
    for (int il = 0; il < model.hp.n_layer && out != nullptr; il++) {
        fprintf(out, "use_parallel_residual == %d\n", parallel);
    }
}

ggml_tensor *gptneox_build(const family_model &model, ggml_context *ctx, ggml_cgraph *gf,
                           const eval_batch &batch) {
    const int32_t parallel = model.hp.use_parallel_residual;

    // [n_embd, N] token embeddings, or the residual stream of the record before
    ggml_tensor *H = batch.hidden;
    if (H == nullptr) {
        H = ggml_get_rows(ctx, model.tok_embd, batch.ids);
    }

    for (int il = batch.layer_begin; il < batch.layers_end(); il++) {
        const model_layer &L = model.layers[il];

        // [n_embd, N] normalised input
        ggml_tensor *a = layer_norm(ctx, H, L.attn_norm_w, L.attn_norm_b);

        // [n_embd, N] queries, keys, values, each with its bias
        ggml_tensor *q = linear(ctx, L.q_w, L.q_b, a, BIAS_LAST);
        ggml_tensor *k = linear(ctx, L.k_w, L.k_b, a, BIAS_LAST);
        ggml_tensor *v = linear(ctx, L.v_w, L.v_b, a, BIAS_LAST);

        // [n_embd, N] attention, queries and keys rotated by split halves
        ggml_tensor *o = eval_self_attention(ctx, gf, batch, il, q, k, v, ggml_gptneox_rope,
                                             model.hp.n_rot, false);

        // [n_embd, N] output projection with bias
        ggml_tensor *A = linear(ctx, L.o_w, L.o_b, o);

        if (parallel == 1) {
            // [n_embd, N] the feed-forward network reads the block's input
            H = ggml_add(ctx, H, ggml_add(ctx, A, feed_forward(ctx, L, H)));
        } else if (parallel == 0) {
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
    ggml_tensor *y = layer_norm(ctx, H, model.out_norm_w, model.out_norm_b);
    y = eval_logit_columns(ctx, batch, y);

    // [n_vocab, N or S] output projection, no bias
    return ggml_mul_mat(ctx, model.output, y);
}

bool gptneox_config(family_config &c, model_hparams &h, family_config_facts &facts) {
    bool parallel = true;
    std::string act, rope_type;
    double eps = 1e-5;
    if (!c.count({"vocab_size"}, h.n_vocab) || !c.count({"hidden_size"}, h.n_embd) ||
        !c.count({"num_attention_heads"}, h.n_head) ||
        !c.count({"num_hidden_layers"}, h.n_layer) ||
        !c.flag("use_parallel_residual", true, parallel) ||
        !c.flag("tie_word_embeddings", false, facts.tied) ||
        !c.flag("attention_bias", true, facts.attention_bias) ||
        !c.text("hidden_act", "gelu", act) || !c.number({"layer_norm_eps"}, 1e-5, eps) ||
        !c.text("rope_type", "default", rope_type, true)) {
        return false;
    }
    h.use_parallel_residual = parallel ? 1 : 0;
    if (rope_type != "default") {
        return c.refuse("rope_type '" + gpt_quote_text(rope_type) + "' is not supported");
    }
    if (!family_config_ff_four(c, "intermediate_size", "hidden_size", h)) {
        return false;
    }
    double pct = 0.25;
    if (!c.number({"rotary_pct", "partial_rotary_factor"}, 0.25, pct, true)) {
        return false;
    }
    if (!(pct >= 0.0 && pct <= 1.0)) {
        return c.refuse("rotary_pct is not a number between 0 and 1");
    }
    if (h.n_embd % h.n_head == 0) {
        h.n_rot = (int32_t)((double)(h.n_embd / h.n_head) * pct);
    }
    // every rotary base given, at either level, must be the one the engine computes
    std::vector<std::pair<double, std::string>> bases;
    if (!c.numbers({"rotary_emb_base", "rope_theta"}, bases)) {
        return false;
    }
    for (const auto &b : bases) {
        if (b.first != 10000.0) {
            return c.refuse("rotary base " + b.second + " is not supported (only 10000)");
        }
    }
    if (c.has("rope_scaling")) {
        return c.refuse("rope_scaling is not supported");
    }
    family_note_gelu(act, facts.notes);
    family_note_norm_eps(eps, facts.notes);
    return true;
}

} // namespace

const family &gptneox_family() {
    // the attention projections come fused per head in published checkpoints
    const char *qkv_w = ".attention.query_key_value.weight";
    const char *qkv_b = ".attention.query_key_value.bias";
    static const family row = {
        .name = "gptneox",
        .header = {{"n_vocab", &model_hparams::n_vocab},
                   {"n_embd", &model_hparams::n_embd},
                   {"n_head", &model_hparams::n_head},
                   {"n_layer", &model_hparams::n_layer},
                   {"n_rot", &model_hparams::n_rot},
                   {"use_parallel_residual", &model_hparams::use_parallel_residual},
                   {"f16", &model_hparams::f16}},
        .derive = family_ff_four_embd,
        .tensors = {{"gpt_neox.embed_in.weight", DIM_EMBD, DIM_VOCAB, &family_model::tok_embd},
                    {"gpt_neox.final_layer_norm.weight", DIM_EMBD, DIM_ONE,
                     &family_model::out_norm_w},
                    {"gpt_neox.final_layer_norm.bias", DIM_EMBD, DIM_ONE,
                     &family_model::out_norm_b},
                    {"embed_out.weight", DIM_EMBD, DIM_VOCAB, &family_model::output}},
        .layer_prefix = "gpt_neox.layers.",
        .layer_tensors =
            {{".input_layernorm.weight", DIM_EMBD, DIM_ONE, &model_layer::attn_norm_w},
             {".input_layernorm.bias", DIM_EMBD, DIM_ONE, &model_layer::attn_norm_b},
             {".post_attention_layernorm.weight", DIM_EMBD, DIM_ONE, &model_layer::ffn_norm_w},
             {".post_attention_layernorm.bias", DIM_EMBD, DIM_ONE, &model_layer::ffn_norm_b},
             {".attention.query.weight", DIM_EMBD, DIM_EMBD, &model_layer::q_w,
              {qkv_w, SOURCE_QKV_PART, 0}},
             {".attention.key.weight", DIM_EMBD, DIM_EMBD, &model_layer::k_w,
              {qkv_w, SOURCE_QKV_PART, 1}},
             {".attention.value.weight", DIM_EMBD, DIM_EMBD, &model_layer::v_w,
              {qkv_w, SOURCE_QKV_PART, 2}},
             {".attention.query.bias", DIM_EMBD, DIM_ONE, &model_layer::q_b,
              {qkv_b, SOURCE_QKV_PART, 0, true}},
             {".attention.key.bias", DIM_EMBD, DIM_ONE, &model_layer::k_b,
              {qkv_b, SOURCE_QKV_PART, 1, true}},
             {".attention.value.bias", DIM_EMBD, DIM_ONE, &model_layer::v_b,
              {qkv_b, SOURCE_QKV_PART, 2, true}},
             {".attention.dense.weight", DIM_EMBD, DIM_EMBD, &model_layer::o_w},
             {".attention.dense.bias", DIM_EMBD, DIM_ONE, &model_layer::o_b,
              {nullptr, SOURCE_COPY, 0, true}},
             {".mlp.dense_h_to_4h.weight", DIM_EMBD, DIM_FF, &model_layer::up_w},
             {".mlp.dense_h_to_4h.bias", DIM_FF, DIM_ONE, &model_layer::up_b},
             {".mlp.dense_4h_to_h.weight", DIM_FF, DIM_EMBD, &model_layer::down_w},
             {".mlp.dense_4h_to_h.bias", DIM_EMBD, DIM_ONE, &model_layer::down_b}},
        .estimate_order = {1, 2, 0, 3},
        .objects_fixed = 6,
        .objects_per_layer = 16,
        .eval_name = "gptneox_eval",
        .eval_buffer_size = 268435456,
        .build = gptneox_build,
        .pass_lines = residual_lines,
        .graph_flags = {&model_hparams::use_parallel_residual},
        .tiny = family_tiny(40, 32, 2, 1, 4, 0),
        .bench = family_bench(50304),
        .checkpoint = {.type = "gpt_neox",
                       .read_config = gptneox_config,
                       .layer_prefix = "gpt_neox.layers.",
                       .buffers = {"gpt_neox.rotary_emb.inv_freq"},
                       .layer_buffers = {".attention.bias", ".attention.masked_bias",
                                         ".attention.rotary_emb.inv_freq"}},
    };
    return row;
}

FAMILY_ENTRY_POINTS(gptneox)
