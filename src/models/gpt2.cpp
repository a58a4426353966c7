// GPT-2: learned position embeddings added to the token embeddings, pre-norm
// blocks with a fused query/key/value projection (biases throughout), a
// sequential residual arrangement, the tanh GELU, and the output projection
// tied to the token embedding. Published checkpoints store every projection
// as [input, output] (Conv1D); the model file holds them row by output row.
#include "models/gpt2.h"

#include "models/eval_common.h"
#include "utils/parse_number.h"

namespace {

ggml_tensor *gpt2_build(const family_model &model, ggml_context *ctx, ggml_cgraph *gf,
                        const eval_batch &batch) {
    const int n_embd = model.hp.n_embd;
    const int N = batch.n_tokens;

    // [n_embd, N] token plus position embeddings, or the residual stream of
    // the record before
    ggml_tensor *H = batch.hidden;
    if (H == nullptr) {
        H = ggml_add(ctx, ggml_get_rows(ctx, model.tok_embd, batch.ids),
                     ggml_get_rows(ctx, model.pos_embd, eval_positions(ctx, batch)));
    }

    for (int il = batch.layer_begin; il < batch.layers_end(); il++) {
        const model_layer &L = model.layers[il];

        // [3 n_embd, N] fused projection of the normalised input: query, key, value
        ggml_tensor *a = layer_norm(ctx, H, L.attn_norm_w, L.attn_norm_b);
        ggml_tensor *qkv = linear(ctx, L.qkv_w, L.qkv_b, a);

        // [n_embd, N] each, views that keep the row stride of qkv
        const size_t part = sizeof(float) * (size_t)n_embd;
        ggml_tensor *q = ggml_view_2d(ctx, qkv, n_embd, N, qkv->nb[1], 0 * part);
        ggml_tensor *k = ggml_view_2d(ctx, qkv, n_embd, N, qkv->nb[1], 1 * part);
        ggml_tensor *v = ggml_view_2d(ctx, qkv, n_embd, N, qkv->nb[1], 2 * part);

        // [n_embd, N] attention without position terms (the embeddings carry them)
        ggml_tensor *o = eval_self_attention(ctx, gf, batch, il, q, k, v, nullptr, 0, false);

        // [n_embd, N] output projection with bias, added to the block's input
        ggml_tensor *R = ggml_add(ctx, linear(ctx, L.o_w, L.o_b, o), H);

        // [4 n_embd, N] -> [n_embd, N] feed-forward on the block's second norm
        ggml_tensor *z = layer_norm(ctx, R, L.ffn_norm_w, L.ffn_norm_b);
        z = ggml_gelu(ctx, linear(ctx, L.up_w, L.up_b, z));
        z = linear(ctx, L.down_w, L.down_b, z);

        // [n_embd, N] sequential residual
        H = ggml_add(ctx, z, R);
    }
    if (!batch.ends_pass()) {
        return H;
    }

    // [n_embd, N] final norm; [n_embd, S] each sequence's last column when several
    ggml_tensor *y = layer_norm(ctx, H, model.out_norm_w, model.out_norm_b);
    y = eval_logit_columns(ctx, batch, y);

    // [n_vocab, N or S] the token embedding as the output projection
    return ggml_mul_mat(ctx, model.tok_embd, y);
}

bool gpt2_config(family_config &c, model_hparams &h, family_config_facts &facts) {
    std::string act;
    double eps = 1e-5;
    bool tied = true, layer_scale = false, upcast = false, cross = false;
    if (!c.count({"vocab_size"}, h.n_vocab) || !c.count({"n_embd", "hidden_size"}, h.n_embd) ||
        !c.count({"n_head", "num_attention_heads"}, h.n_head) ||
        !c.count({"n_layer", "num_hidden_layers"}, h.n_layer) ||
        !c.count({"n_positions", "max_position_embeddings"}, h.n_positions) ||
        !c.flag("tie_word_embeddings", true, tied) ||
        !c.flag("scale_attn_by_inverse_layer_idx", false, layer_scale) ||
        !c.flag("reorder_and_upcast_attn", false, upcast) ||
        !c.flag("add_cross_attention", false, cross) ||
        !c.text("activation_function", "gelu_new", act) ||
        !c.number({"layer_norm_epsilon"}, 1e-5, eps) ||
        !family_config_ff_four(c, "n_inner", "n_embd", h)) {
        return false;
    }
    if (!tied) {
        return c.refuse("tie_word_embeddings false is not supported (the output is the token embedding)");
    }
    for (const auto &[on, key] : {std::pair{layer_scale, "scale_attn_by_inverse_layer_idx"},
                                  std::pair{upcast, "reorder_and_upcast_attn"},
                                  std::pair{cross, "add_cross_attention"}}) {
        if (on) {
            return c.refuse(std::string(key) + " is not supported");
        }
    }
    facts.tied = true;
    family_note_gelu(act, facts.notes);
    family_note_norm_eps(eps, facts.notes);
    return true;
}

} // namespace

const family &gpt2_family() {
    static const family row = {
        .name = "gpt2",
        .header = {{"n_vocab", &model_hparams::n_vocab},
                   {"n_embd", &model_hparams::n_embd},
                   {"n_head", &model_hparams::n_head},
                   {"n_layer", &model_hparams::n_layer},
                   {"n_positions", &model_hparams::n_positions},
                   {"f16", &model_hparams::f16}},
        .derive = family_ff_four_embd,
        // the output projection is the token embedding itself: no tensor of its own
        .tensors = {{"wte.weight", DIM_EMBD, DIM_VOCAB, &family_model::tok_embd},
                    // a row read per position, which 4 bits would blur
                    {.name = "wpe.weight", .ne0 = DIM_EMBD, .ne1 = DIM_POS, .slot = &family_model::pos_embd,
                     .keep_f16 = true},
                    {"ln_f.weight", DIM_EMBD, DIM_ONE, &family_model::out_norm_w},
                    {"ln_f.bias", DIM_EMBD, DIM_ONE, &family_model::out_norm_b}},
        .layer_prefix = "h.",
        .layer_tensors =
            {{".ln_1.weight", DIM_EMBD, DIM_ONE, &model_layer::attn_norm_w},
             {".ln_1.bias", DIM_EMBD, DIM_ONE, &model_layer::attn_norm_b},
             {".attn.c_attn.weight", DIM_EMBD, DIM_QKV, &model_layer::qkv_w,
              {nullptr, SOURCE_TRANSPOSED}},
             {".attn.c_attn.bias", DIM_QKV, DIM_ONE, &model_layer::qkv_b},
             {".attn.c_proj.weight", DIM_EMBD, DIM_EMBD, &model_layer::o_w,
              {nullptr, SOURCE_TRANSPOSED}},
             {".attn.c_proj.bias", DIM_EMBD, DIM_ONE, &model_layer::o_b},
             {".ln_2.weight", DIM_EMBD, DIM_ONE, &model_layer::ffn_norm_w},
             {".ln_2.bias", DIM_EMBD, DIM_ONE, &model_layer::ffn_norm_b},
             {".mlp.c_fc.weight", DIM_EMBD, DIM_FF, &model_layer::up_w,
              {nullptr, SOURCE_TRANSPOSED}},
             {".mlp.c_fc.bias", DIM_FF, DIM_ONE, &model_layer::up_b},
             {".mlp.c_proj.weight", DIM_FF, DIM_EMBD, &model_layer::down_w,
              {nullptr, SOURCE_TRANSPOSED}},
             {".mlp.c_proj.bias", DIM_EMBD, DIM_ONE, &model_layer::down_b}},
        .estimate_order = {0, 1, 2, 3},
        .objects_fixed = 6,
        .objects_per_layer = 12,
        .eval_name = "gpt2_eval",
        .eval_buffer_size = 268435456,
        .build = gpt2_build,
        .tiny = [] {
            model_hparams hp = family_tiny(40, 32, 2, 1, 0, 0);
            hp.n_positions = 512;
            return hp;
        }(),
        .bench = [] {
            model_hparams hp = family_bench(50257);
            hp.n_positions = 1024;
            return hp;
        }(),
        .checkpoint = {.type = "gpt2",
                       .read_config = gpt2_config,
                       .layer_prefix = "h.",
                       .dropped_prefix = "transformer.",
                       .layer_buffers = {".attn.bias", ".attn.masked_bias"},
                       .tied_duplicate = "lm_head.weight"},
    };
    return row;
}

FAMILY_ENTRY_POINTS(gpt2)
