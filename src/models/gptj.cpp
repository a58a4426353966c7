// GPT-J: a parallel block (one layer norm feeds both the attention and the
// feed-forward network) with rotary embeddings of the first n_rot dimensions
// of every query and key head.
#include "models/gptj.h"

#include "models/eval_common.h"

namespace {

ggml_tensor *gptj_build(const family_model &model, ggml_context *ctx, ggml_cgraph *gf,
                        const eval_batch &batch) {
    // [n_embd, N] token embeddings, or the residual stream of the record before
    ggml_tensor *H = batch.hidden;
    if (H == nullptr) {
        H = ggml_get_rows(ctx, model.tok_embd, batch.ids);
    }

    for (int il = batch.layer_begin; il < batch.layers_end(); il++) {
        const model_layer &L = model.layers[il];

        // [n_embd, N] normalised input of both branches
        ggml_tensor *a = layer_norm(ctx, H, L.attn_norm_w, L.attn_norm_b);

        // [n_embd, N] queries, keys, values
        ggml_tensor *q = ggml_mul_mat(ctx, L.q_w, a);
        ggml_tensor *k = ggml_mul_mat(ctx, L.k_w, a);
        ggml_tensor *v = ggml_mul_mat(ctx, L.v_w, a);

        // [n_embd, N] attention, queries and keys rotated by adjacent pairs
        ggml_tensor *o = eval_self_attention(ctx, gf, batch, il, q, k, v, ggml_rope,
                                             model.hp.n_rot, false);

        // [n_embd, N] output projection, no bias
        ggml_tensor *A = ggml_mul_mat(ctx, L.o_w, o);

        // [4 n_embd, N] -> [n_embd, N] feed-forward on the normalised input
        ggml_tensor *F = ggml_gelu(ctx, linear(ctx, L.up_w, L.up_b, a));
        F = linear(ctx, L.down_w, L.down_b, F);

        // [n_embd, N] both branches join the residual stream
        H = ggml_add(ctx, ggml_add(ctx, F, A), H);
    }
    if (!batch.ends_pass()) {
        return H;
    }

    // [n_embd, N] final norm; [n_embd, S] each sequence's last column when several
    ggml_tensor *y = layer_norm(ctx, H, model.out_norm_w, model.out_norm_b);
    y = eval_logit_columns(ctx, batch, y);

    // [n_vocab, N or S] output projection with bias
    return linear(ctx, model.output, model.output_b, y);
}

bool gptj_config(family_config &c, model_hparams &h, family_config_facts &facts) {
    std::string act;
    double eps = 1e-5;
    if (!c.count({"vocab_size"}, h.n_vocab) || !c.count({"n_embd", "hidden_size"}, h.n_embd) ||
        !c.count({"n_head", "num_attention_heads"}, h.n_head) ||
        !c.count({"n_layer", "num_hidden_layers"}, h.n_layer) ||
        !c.flag("tie_word_embeddings", false, facts.tied) ||
        !c.text("activation_function", "gelu_new", act) ||
        !c.number({"layer_norm_epsilon"}, 1e-5, eps)) {
        return false;
    }
    if (h.n_embd % h.n_head == 0 && !c.count({"rotary_dim"}, h.n_rot, false, h.n_embd / h.n_head)) {
        return false;
    }
    if (!family_config_ff_four(c, "n_inner", "n_embd", h)) {
        return false;
    }
    family_note_gelu(act, facts.notes);
    family_note_norm_eps(eps, facts.notes);
    return true;
}

} // namespace

const family &gptj_family() {
    static const family row = {
        .name = "gptj",
        .header = {{"n_vocab", &model_hparams::n_vocab},
                   {"n_embd", &model_hparams::n_embd},
                   {"n_head", &model_hparams::n_head},
                   {"n_layer", &model_hparams::n_layer},
                   {"n_rot", &model_hparams::n_rot},
                   {"f16", &model_hparams::f16}},
        .counted_vocab = true,
        .derive = family_ff_four_embd,
        .tensors = {{"transformer.wte.weight", DIM_EMBD, DIM_VOCAB, &family_model::tok_embd},
                    {"transformer.ln_f.weight", DIM_EMBD, DIM_ONE, &family_model::out_norm_w},
                    {"transformer.ln_f.bias", DIM_EMBD, DIM_ONE, &family_model::out_norm_b},
                    {"lm_head.weight", DIM_EMBD, DIM_VOCAB, &family_model::output},
                    {"lm_head.bias", DIM_VOCAB, DIM_ONE, &family_model::output_b}},
        .layer_prefix = "transformer.h.",
        .layer_tensors =
            {{".ln_1.weight", DIM_EMBD, DIM_ONE, &model_layer::attn_norm_w},
             {".ln_1.bias", DIM_EMBD, DIM_ONE, &model_layer::attn_norm_b},
             {".attn.q_proj.weight", DIM_EMBD, DIM_EMBD, &model_layer::q_w},
             {".attn.k_proj.weight", DIM_EMBD, DIM_EMBD, &model_layer::k_w},
             {".attn.v_proj.weight", DIM_EMBD, DIM_EMBD, &model_layer::v_w},
             {".attn.out_proj.weight", DIM_EMBD, DIM_EMBD, &model_layer::o_w},
             {".mlp.fc_in.weight", DIM_EMBD, DIM_FF, &model_layer::up_w},
             {".mlp.fc_in.bias", DIM_FF, DIM_ONE, &model_layer::up_b},
             {".mlp.fc_out.weight", DIM_FF, DIM_EMBD, &model_layer::down_w},
             {".mlp.fc_out.bias", DIM_EMBD, DIM_ONE, &model_layer::down_b}},
        .estimate_order = {1, 2, 0, 3, 4},
        .objects_fixed = 5,
        .objects_per_layer = 10,
        .eval_name = "gptj_eval",
        .eval_buffer_size = 268435456,
        .build = gptj_build,
        .tiny = family_tiny(40, 32, 2, 1, 4, 0),
        .bench = family_bench(50400),
        .checkpoint = {.type = "gptj",
                       .read_config = gptj_config,
                       .layer_prefix = "transformer.h.",
                       .layer_buffers = {".attn.bias", ".attn.masked_bias",
                                         ".attn.embed_positions"}},
    };
    return row;
}

FAMILY_ENTRY_POINTS(gptj)
