// GPT-J: a parallel block (one layer norm feeds both the attention and the
// feed-forward network) with rotary embeddings of the first n_rot dimensions
// of every query and key head.
#include "models/gptj.h"

#include "models/eval_common.h"

ggml_tensor *gptj_build(const gptj_model &model, ggml_context *ctx, ggml_cgraph *gf,
                        const eval_batch &batch) {
    // [n_embd, N] token embeddings, or the residual stream of the record before
    ggml_tensor *H = batch.hidden;
    if (H == nullptr) {
        H = ggml_get_rows(ctx, model.wte, batch.ids);
    }

    for (int il = batch.layer_begin; il < batch.layers_end(); il++) {
        const gptj_layer &L = model.layers[il];

        // [n_embd, N] normalised input of both branches
        ggml_tensor *a = layer_norm(ctx, H, L.ln_1_weight, L.ln_1_bias);

        // [n_embd, N] queries, keys, values
        ggml_tensor *q = ggml_mul_mat(ctx, L.q_proj_weight, a);
        ggml_tensor *k = ggml_mul_mat(ctx, L.k_proj_weight, a);
        ggml_tensor *v = ggml_mul_mat(ctx, L.v_proj_weight, a);

        // [n_embd, N] attention, queries and keys rotated by adjacent pairs
        ggml_tensor *o = eval_self_attention(ctx, gf, batch, il, q, k, v, ggml_rope, model.n_rot,
                                             false);

        // [n_embd, N] output projection, no bias
        ggml_tensor *A = ggml_mul_mat(ctx, L.out_proj_weight, o);

        // [4 n_embd, N] -> [n_embd, N] feed-forward on the normalised input
        ggml_tensor *F = ggml_gelu(ctx, linear(ctx, L.fc_in_weight, L.fc_in_bias, a));
        F = linear(ctx, L.fc_out_weight, L.fc_out_bias, F);

        // [n_embd, N] both branches join the residual stream
        H = ggml_add(ctx, ggml_add(ctx, F, A), H);
    }
    if (!batch.ends_pass()) {
        return H;
    }

    // [n_embd, N] final norm; [n_embd, S] each sequence's last column when several
    ggml_tensor *y = layer_norm(ctx, H, model.ln_f_weight, model.ln_f_bias);
    y = eval_logit_columns(ctx, batch, y);

    // [n_vocab, N or S] output projection with bias
    return linear(ctx, model.lm_head_weight, model.lm_head_bias, y);
}

const family &gptj_family() {
    // the pass's buffer: eval_name, size in bytes, data, once
    static eval_buffer buf = {"gptj_eval", 268435456, nullptr, {}};
    static const family row = {
        "gptj",
        {{"n_vocab", &model_hparams::n_vocab},
         {"n_embd", &model_hparams::n_embd},
         {"n_head", &model_hparams::n_head},
         {"n_layer", &model_hparams::n_layer},
         {"n_rot", &model_hparams::n_rot},
         {"f16", &model_hparams::f16}},
        true,  // counted_vocab
        false,  // single_part
        family_ff_four_embd,
        {},  // derived_lines
        {{"transformer.wte.weight", DIM_EMBD, DIM_VOCAB, family_slot<&gptj_model::wte>},
         {"transformer.ln_f.weight", DIM_EMBD, DIM_ONE, family_slot<&gptj_model::ln_f_weight>},
         {"transformer.ln_f.bias", DIM_EMBD, DIM_ONE, family_slot<&gptj_model::ln_f_bias>},
         {"lm_head.weight", DIM_EMBD, DIM_VOCAB, family_slot<&gptj_model::lm_head_weight>},
         {"lm_head.bias", DIM_VOCAB, DIM_ONE, family_slot<&gptj_model::lm_head_bias>}},
        "transformer.h.",  // layer_prefix
        {{".ln_1.weight", DIM_EMBD, DIM_ONE, family_slot<&gptj_layer::ln_1_weight>},
         {".ln_1.bias", DIM_EMBD, DIM_ONE, family_slot<&gptj_layer::ln_1_bias>},
         {".attn.q_proj.weight", DIM_EMBD, DIM_EMBD, family_slot<&gptj_layer::q_proj_weight>},
         {".attn.k_proj.weight", DIM_EMBD, DIM_EMBD, family_slot<&gptj_layer::k_proj_weight>},
         {".attn.v_proj.weight", DIM_EMBD, DIM_EMBD, family_slot<&gptj_layer::v_proj_weight>},
         {".attn.out_proj.weight", DIM_EMBD, DIM_EMBD, family_slot<&gptj_layer::out_proj_weight>},
         {".mlp.fc_in.weight", DIM_EMBD, DIM_FF, family_slot<&gptj_layer::fc_in_weight>},
         {".mlp.fc_in.bias", DIM_FF, DIM_ONE, family_slot<&gptj_layer::fc_in_bias>},
         {".mlp.fc_out.weight", DIM_FF, DIM_EMBD, family_slot<&gptj_layer::fc_out_weight>},
         {".mlp.fc_out.bias", DIM_EMBD, DIM_ONE, family_slot<&gptj_layer::fc_out_bias>}},
        0,  // embedding (index in tensors)
        3,  // output (index in tensors)
        {1, 2, 0, 3, 4},  // estimate_order (indices in tensors)
        5,  // objects_fixed
        10,  // objects_per_layer
        &buf,
        family_build_of<gptj_model, gptj_build>,
        nullptr,  // pass_lines
        {},  // graph_flags
        family_record_ops_of<gptj_model>(),
        family_tiny(40, 32, 2, 1, 4, 0),  // tiny: n_vocab, n_embd, n_head, n_layer, n_rot, n_mult
        "gptj",  // checkpoint_type
        "transformer.h.",  // checkpoint_layer_prefix
        nullptr,  // checkpoint_dropped_prefix
        {},  // checkpoint_buffers
        {".attn.bias", ".attn.masked_bias", ".attn.embed_positions"},  // checkpoint_layer_buffers
        nullptr,  // checkpoint_tied_duplicate
    };
    return row;
}

FAMILY_ENTRY_POINTS(gptj)
