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

} // namespace

ggml_tensor *bloom_build(const bloom_model &model, ggml_context *ctx, ggml_cgraph *gf,
                         const eval_batch &batch) {
    const int n_embd = model.n_embd;

    // [n_embd, N] token embeddings with their own norm, or the residual stream
    // of the record before
    ggml_tensor *H = batch.hidden;
    if (H == nullptr) {
        H = ggml_get_rows(ctx, model.tok_embeddings, batch.ids);
        H = layer_norm(ctx, H, model.norm_weight, model.norm_bias, BIAS_FIRST);
    }

    for (int il = batch.layer_begin; il < batch.layers_end(); il++) {
        const bloom_layer &L = model.layers[il];

        // [n_embd, N] normalised input
        ggml_tensor *a =
            layer_norm(ctx, H, L.attention_norm_weight, L.attention_norm_bias, BIAS_FIRST);

        // [3 n_embd, N] fused projection: query, key and value in this order
        ggml_tensor *qkv = linear(ctx, L.query_key_value_weight, L.query_key_value_bias, a);

        // [n_embd, N] each, views that keep the row stride of qkv
        const size_t part = sizeof(float) * (size_t)n_embd;
        const int N = batch.n_tokens;
        ggml_tensor *q = ggml_view_2d(ctx, qkv, n_embd, N, qkv->nb[1], 0 * part);
        ggml_tensor *k = ggml_view_2d(ctx, qkv, n_embd, N, qkv->nb[1], 1 * part);
        ggml_tensor *v = ggml_view_2d(ctx, qkv, n_embd, N, qkv->nb[1], 2 * part);

        // [n_embd, N] attention with the ALiBi bias, keys as stored
        ggml_tensor *o = eval_self_attention(ctx, gf, batch, il, q, k, v, nullptr, 0, true);

        // [n_embd, N] output projection with bias, added to the block's input
        ggml_tensor *R = ggml_add(ctx, linear(ctx, L.wo_weight, L.wo_bias, o), H);

        // [n_ff, N] -> [n_embd, N] feed-forward on the block's own norm
        ggml_tensor *z = layer_norm(ctx, R, L.ffn_norm_weight, L.ffn_norm_bias, BIAS_FIRST);
        z = ggml_gelu(ctx, linear(ctx, L.w1_weight, L.w1_bias, z));
        z = linear(ctx, L.w2_weight, L.w2_bias, z);

        // [n_embd, N] sequential residual
        H = ggml_add(ctx, z, R);
    }
    if (!batch.ends_pass()) {
        return H;
    }

    // [n_embd, N] final norm; [n_embd, S] each sequence's last column when several
    ggml_tensor *y =
        layer_norm(ctx, H, model.output_norm_weight, model.output_norm_bias, BIAS_FIRST);
    y = eval_logit_columns(ctx, batch, y);

    // [n_vocab, N or S] output projection, no bias
    return ggml_mul_mat(ctx, model.output, y);
}

const family &bloom_family() {
    // the pass's buffer: eval_name, size in bytes, data, once
    static eval_buffer buf = {"bloom_eval", 536870912, nullptr, {}};
    static const family row = {
        "bloom",
        {{"n_vocab", &model_hparams::n_vocab},
         {"n_embd", &model_hparams::n_embd},
         {"n_mult", &model_hparams::n_mult},
         {"n_head", &model_hparams::n_head},
         {"n_layer", &model_hparams::n_layer},
         {"f16", &model_hparams::f16}},
        false,  // counted_vocab
        true,  // single_part
        bloom_derive,
        {{"n_ff", &model_hparams::n_ff}},  // derived_lines
        {{"tok_embeddings.weight", DIM_EMBD, DIM_VOCAB, family_slot<&bloom_model::tok_embeddings>,
          {"word_embeddings.weight"}},
         {"norm.weight", DIM_EMBD, DIM_ONE, family_slot<&bloom_model::norm_weight>,
          {"word_embeddings_layernorm.weight"}},
         {"norm.bias", DIM_EMBD, DIM_ONE, family_slot<&bloom_model::norm_bias>,
          {"word_embeddings_layernorm.bias"}},
         {"output_norm.weight", DIM_EMBD, DIM_ONE, family_slot<&bloom_model::output_norm_weight>,
          {"ln_f.weight"}},
         {"output_norm.bias", DIM_EMBD, DIM_ONE, family_slot<&bloom_model::output_norm_bias>,
          {"ln_f.bias"}},
         // the output projection is the token embedding
         {"output.weight", DIM_EMBD, DIM_VOCAB, family_slot<&bloom_model::output>,
          {"word_embeddings.weight"}}},
        "layers.",  // layer_prefix
        {{".attention_norm.weight", DIM_EMBD, DIM_ONE,
          family_slot<&bloom_layer::attention_norm_weight>, {".input_layernorm.weight"}},
         {".attention_norm.bias", DIM_EMBD, DIM_ONE, family_slot<&bloom_layer::attention_norm_bias>,
          {".input_layernorm.bias"}},
         {".attention.query_key_value.weight", DIM_EMBD, DIM_QKV,
          family_slot<&bloom_layer::query_key_value_weight>,
          {".self_attention.query_key_value.weight", SOURCE_QKV_BLOCKS}},
         {".attention.query_key_value.bias", DIM_QKV, DIM_ONE,
          family_slot<&bloom_layer::query_key_value_bias>,
          {".self_attention.query_key_value.bias", SOURCE_QKV_BLOCKS}},
         {".attention.wo.weight", DIM_EMBD, DIM_EMBD, family_slot<&bloom_layer::wo_weight>,
          {".self_attention.dense.weight"}},
         {".attention.wo.bias", DIM_EMBD, DIM_ONE, family_slot<&bloom_layer::wo_bias>,
          {".self_attention.dense.bias"}},
         {".ffn_norm.weight", DIM_EMBD, DIM_ONE, family_slot<&bloom_layer::ffn_norm_weight>,
          {".post_attention_layernorm.weight"}},
         {".ffn_norm.bias", DIM_EMBD, DIM_ONE, family_slot<&bloom_layer::ffn_norm_bias>,
          {".post_attention_layernorm.bias"}},
         {".feed_forward.w1.weight", DIM_EMBD, DIM_FF, family_slot<&bloom_layer::w1_weight>,
          {".mlp.dense_h_to_4h.weight"}},
         {".feed_forward.w1.bias", DIM_FF, DIM_ONE, family_slot<&bloom_layer::w1_bias>,
          {".mlp.dense_h_to_4h.bias"}},
         {".feed_forward.w2.weight", DIM_FF, DIM_EMBD, family_slot<&bloom_layer::w2_weight>,
          {".mlp.dense_4h_to_h.weight"}},
         // the estimate counts n_ff values for this bias of n_embd
         {".feed_forward.w2.bias", DIM_EMBD, DIM_ONE, family_slot<&bloom_layer::w2_bias>,
          {".mlp.dense_4h_to_h.bias"}, DIM_FF}},
        0,  // embedding (index in tensors)
        5,  // output (index in tensors)
        {0, 1, 2, 3, 4, 5},  // estimate_order (indices in tensors)
        5,  // objects_fixed
        10,  // objects_per_layer
        &buf,
        family_build_of<bloom_model, bloom_build>,
        nullptr,  // pass_lines
        {},  // graph_flags
        family_record_ops_of<bloom_model>(),
        family_tiny(40, 32, 2, 1, 0, 16),  // tiny: n_vocab, n_embd, n_head, n_layer, n_rot, n_mult
        "bloom",  // checkpoint_type
        "h.",  // checkpoint_layer_prefix
        "transformer.",  // checkpoint_dropped_prefix
        {},  // checkpoint_buffers
        {},  // checkpoint_layer_buffers
        "lm_head.weight",  // checkpoint_tied_duplicate
    };
    return row;
}

FAMILY_ENTRY_POINTS(bloom)
