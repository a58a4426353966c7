// BLOOM: a layer norm on the token embeddings, a fused query/key/value
// projection split by views, an ALiBi bias on the attention scores instead of
// rotary embeddings, a feed-forward width derived from n_mult and a sequential
// residual arrangement.
#include "models/bloom.h"

#include "models/eval_common.h"

#include <climits>

namespace {

// 4 n_embd rounded up to a multiple of n_mult, with the truncating 32-bit
// arithmetic of the format but without its overflow.
bool bloom_derive(model_hparams &hp, std::string &why) {
    hp.n_ff = 0;
    if (hp.n_mult < 1) {
        why = "bad n_mult " + std::to_string(hp.n_mult);
        return false;
    }
    const int64_t sum = 4 * (int64_t)hp.n_embd + hp.n_mult - 1;
    const int64_t v = (sum / hp.n_mult) * hp.n_mult;
    if (sum > INT32_MAX || v > INT32_MAX || v < INT32_MIN) {
        why = "model dimensions too large";
        return false;
    }
    hp.n_ff = (int32_t)v;
    return true;
}

ggml_tensor *bloom_build(const family_model &model, ggml_context *ctx, ggml_cgraph *gf,
                         const eval_batch &batch) {
    const int n_embd = model.hp.n_embd;

    // [n_embd, N] token embeddings with their own norm, or the residual stream
    // of the record before
    ggml_tensor *H = batch.hidden;
    if (H == nullptr) {
        H = ggml_get_rows(ctx, model.tok_embd, batch.ids);
        H = layer_norm(ctx, H, model.embd_norm_w, model.embd_norm_b, BIAS_FIRST);
    }

    for (int il = batch.layer_begin; il < batch.layers_end(); il++) {
        const model_layer &L = model.layers[il];

        // [n_embd, N] normalised input
        ggml_tensor *a = layer_norm(ctx, H, L.attn_norm_w, L.attn_norm_b, BIAS_FIRST);

        // [3 n_embd, N] fused projection: query, key and value in this order
        ggml_tensor *qkv = linear(ctx, L.qkv_w, L.qkv_b, a);

        // [n_embd, N] each, views that keep the row stride of qkv
        const size_t part = sizeof(float) * (size_t)n_embd;
        const int N = batch.n_tokens;
        ggml_tensor *q = ggml_view_2d(ctx, qkv, n_embd, N, qkv->nb[1], 0 * part);
        ggml_tensor *k = ggml_view_2d(ctx, qkv, n_embd, N, qkv->nb[1], 1 * part);
        ggml_tensor *v = ggml_view_2d(ctx, qkv, n_embd, N, qkv->nb[1], 2 * part);

        // [n_embd, N] attention with the ALiBi bias, keys as stored
        ggml_tensor *o = eval_self_attention(ctx, gf, batch, il, q, k, v, nullptr, 0, true);

        // [n_embd, N] output projection with bias, added to the block's input
        ggml_tensor *R = ggml_add(ctx, linear(ctx, L.o_w, L.o_b, o), H);

        // [n_ff, N] -> [n_embd, N] feed-forward on the block's own norm
        ggml_tensor *z = layer_norm(ctx, R, L.ffn_norm_w, L.ffn_norm_b, BIAS_FIRST);
        z = ggml_gelu(ctx, linear(ctx, L.up_w, L.up_b, z));
        z = linear(ctx, L.down_w, L.down_b, z);

        // [n_embd, N] sequential residual
        H = ggml_add(ctx, z, R);
    }
    if (!batch.ends_pass()) {
        return H;
    }

    // [n_embd, N] final norm; [n_embd, S] each sequence's last column when several
    ggml_tensor *y = layer_norm(ctx, H, model.out_norm_w, model.out_norm_b, BIAS_FIRST);
    y = eval_logit_columns(ctx, batch, y);

    // [n_vocab, N or S] output projection, no bias
    return ggml_mul_mat(ctx, model.output, y);
}

bool bloom_config(family_config &c, model_hparams &h, family_config_facts &facts) {
    bool post_ln = false;
    double eps = 1e-5;
    if (!c.count({"vocab_size"}, h.n_vocab) || !c.count({"hidden_size", "n_embed"}, h.n_embd) ||
        !c.count({"n_head", "num_attention_heads"}, h.n_head) ||
        !c.count({"n_layer", "num_hidden_layers"}, h.n_layer) ||
        !c.flag("apply_residual_connection_post_layernorm", false, post_ln) ||
        !c.number({"layer_norm_epsilon"}, 1e-5, eps)) {
        return false;
    }
    if (post_ln) {
        return c.refuse("apply_residual_connection_post_layernorm is not supported");
    }
    facts.tied = true;
    // any divisor of 4 * n_embd keeps the feed-forward width at 4 * n_embd
    const int64_t ff = 4 * (int64_t)h.n_embd;
    h.n_mult = 256;
    while (ff % h.n_mult != 0) {
        h.n_mult /= 2;
    }
    family_note_norm_eps(eps, facts.notes);
    return true;
}

} // namespace

const family &bloom_family() {
    static const family row = {
        .name = "bloom",
        .header = {{"n_vocab", &model_hparams::n_vocab},
                   {"n_embd", &model_hparams::n_embd},
                   {"n_mult", &model_hparams::n_mult},
                   {"n_head", &model_hparams::n_head},
                   {"n_layer", &model_hparams::n_layer},
                   {"f16", &model_hparams::f16}},
        .single_part = true,
        .derive = bloom_derive,
        .derived_lines = {{"n_ff", &model_hparams::n_ff}},
        .tensors = {{"tok_embeddings.weight", DIM_EMBD, DIM_VOCAB, &family_model::tok_embd,
                     {"word_embeddings.weight"}},
                    {"norm.weight", DIM_EMBD, DIM_ONE, &family_model::embd_norm_w,
                     {"word_embeddings_layernorm.weight"}},
                    {"norm.bias", DIM_EMBD, DIM_ONE, &family_model::embd_norm_b,
                     {"word_embeddings_layernorm.bias"}},
                    {"output_norm.weight", DIM_EMBD, DIM_ONE, &family_model::out_norm_w,
                     {"ln_f.weight"}},
                    {"output_norm.bias", DIM_EMBD, DIM_ONE, &family_model::out_norm_b,
                     {"ln_f.bias"}},
                    // the output projection is the token embedding
                    {"output.weight", DIM_EMBD, DIM_VOCAB, &family_model::output,
                     {"word_embeddings.weight"}}},
        .layer_prefix = "layers.",
        .layer_tensors =
            {{".attention_norm.weight", DIM_EMBD, DIM_ONE, &model_layer::attn_norm_w,
              {".input_layernorm.weight"}},
             {".attention_norm.bias", DIM_EMBD, DIM_ONE, &model_layer::attn_norm_b,
              {".input_layernorm.bias"}},
             {".attention.query_key_value.weight", DIM_EMBD, DIM_QKV, &model_layer::qkv_w,
              {".self_attention.query_key_value.weight", SOURCE_QKV_BLOCKS}},
             {".attention.query_key_value.bias", DIM_QKV, DIM_ONE, &model_layer::qkv_b,
              {".self_attention.query_key_value.bias", SOURCE_QKV_BLOCKS}},
             {".attention.wo.weight", DIM_EMBD, DIM_EMBD, &model_layer::o_w,
              {".self_attention.dense.weight"}},
             {".attention.wo.bias", DIM_EMBD, DIM_ONE, &model_layer::o_b,
              {".self_attention.dense.bias"}},
             {".ffn_norm.weight", DIM_EMBD, DIM_ONE, &model_layer::ffn_norm_w,
              {".post_attention_layernorm.weight"}},
             {".ffn_norm.bias", DIM_EMBD, DIM_ONE, &model_layer::ffn_norm_b,
              {".post_attention_layernorm.bias"}},
             {".feed_forward.w1.weight", DIM_EMBD, DIM_FF, &model_layer::up_w,
              {".mlp.dense_h_to_4h.weight"}},
             {".feed_forward.w1.bias", DIM_FF, DIM_ONE, &model_layer::up_b,
              {".mlp.dense_h_to_4h.bias"}},
             {".feed_forward.w2.weight", DIM_FF, DIM_EMBD, &model_layer::down_w,
              {".mlp.dense_4h_to_h.weight"}},
             // the estimate counts n_ff values for this bias of n_embd
             {".feed_forward.w2.bias", DIM_EMBD, DIM_ONE, &model_layer::down_b,
              {".mlp.dense_4h_to_h.bias"}, DIM_FF}},
        .estimate_order = {0, 1, 2, 3, 4, 5},
        .objects_fixed = 5,
        .objects_per_layer = 10,
        .eval_name = "bloom_eval",
        .eval_buffer_size = 536870912,
        .build = bloom_build,
        .tiny = family_tiny(40, 32, 2, 1, 0, 16),
        .bench = family_bench(250880),
        .checkpoint = {.type = "bloom",
                       .read_config = bloom_config,
                       .layer_prefix = "h.",
                       .dropped_prefix = "transformer.",
                       .tied_duplicate = "lm_head.weight"},
    };
    return row;
}

FAMILY_ENTRY_POINTS(bloom)
