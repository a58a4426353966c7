// The LLaMA architecture (SmolLM2, TinyLlama, Qwen2 and their kin): RMS norms
// with gains only, rotary embeddings over the whole head in split halves with
// the checkpoint's base, grouped-query attention (n_head_kv key/value heads,
// each serving a group of query heads), a SwiGLU feed-forward network of its
// own width, optional query/key/value biases, and an output projection that
// is the token embedding or a matrix of its own. Each of these is a header
// value of the file.
#include "models/llama.h"

#include "models/eval_common.h"
#include "utils/parse_number.h"

#include <cmath>

namespace {

// y = rms_norm(x) * w
ggml_tensor *rms_norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, float eps) {
    ggml_tensor *n = ggml_rms_norm(ctx, x, eps);
    return ggml_mul(ctx, ggml_repeat(ctx, w, n), n);
}

// y = W x, plus b when the model has it
ggml_tensor *project(ggml_context *ctx, ggml_tensor *W, ggml_tensor *b, ggml_tensor *x) {
    return b != nullptr ? linear(ctx, W, b, x, BIAS_LAST) : ggml_mul_mat(ctx, W, x);
}

ggml_tensor *llama_build(const family_model &model, ggml_context *ctx, ggml_cgraph *gf,
                         const eval_batch &batch) {
    const float eps = family_real(model.hp.norm_eps);
    const float theta = family_real(model.hp.rope_theta);

    // [n_embd, N] token embeddings, or the residual stream of the record before
    ggml_tensor *H = batch.hidden;
    if (H == nullptr) {
        H = ggml_get_rows(ctx, model.tok_embd, batch.ids);
    }

    for (int il = batch.layer_begin; il < batch.layers_end(); il++) {
        const model_layer &L = model.layers[il];

        // [n_embd, N] normalised input
        ggml_tensor *a = rms_norm(ctx, H, L.attn_norm_w, eps);

        // [n_embd, N] queries; [n_kv, N] keys and values
        ggml_tensor *q = project(ctx, L.q_w, L.q_b, a);
        ggml_tensor *k = project(ctx, L.k_w, L.k_b, a);
        ggml_tensor *v = project(ctx, L.v_w, L.v_b, a);

        // [n_embd, N] attention, queries and keys rotated by split halves over the whole head
        ggml_tensor *o = eval_self_attention(ctx, gf, batch, il, q, k, v, nullptr, model.hp.n_rot,
                                             false, ggml_gptneox_rope_base, theta);

        // [n_embd, N] output projection, added to the block's input
        ggml_tensor *R = ggml_add(ctx, ggml_mul_mat(ctx, L.o_w, o), H);

        // [n_ff, N] -> [n_embd, N] SwiGLU on the block's second norm: silu(gate) * up, then down
        ggml_tensor *m = rms_norm(ctx, R, L.ffn_norm_w, eps);
        ggml_tensor *g = ggml_silu(ctx, ggml_mul_mat(ctx, L.gate_w, m));
        ggml_tensor *F = ggml_mul_mat(ctx, L.down_w, ggml_mul(ctx, g, ggml_mul_mat(ctx, L.up_w, m)));

        // [n_embd, N] sequential residual
        H = ggml_add(ctx, F, R);
    }
    if (!batch.ends_pass()) {
        return H;
    }

    // [n_embd, N] final norm; [n_embd, S] each sequence's last column when several
    ggml_tensor *y = rms_norm(ctx, H, model.out_norm_w, eps);
    y = eval_logit_columns(ctx, batch, y);

    // [n_vocab, N or S] output projection: its own matrix or the token embedding
    return ggml_mul_mat(ctx, model.output != nullptr ? model.output : model.tok_embd, y);
}

// The rotary width is the whole head; the base and epsilon must be positive numbers.
bool llama_derive(model_hparams &hp, std::string &why) {
    hp.n_rot = hp.n_head > 0 ? hp.n_embd / hp.n_head : 0;
    hp.grouped = hp.n_head_kv > 0 && hp.n_head_kv != hp.n_head ? 1 : 0;
    const float theta = family_real(hp.rope_theta), eps = family_real(hp.norm_eps);
    if (!(theta > 0.0f) || !std::isfinite(theta)) {
        why = "bad rope_theta " + std::to_string(theta);
        return false;
    }
    if (!(eps > 0.0f) || !std::isfinite(eps)) {
        why = "bad norm_eps " + std::to_string(eps);
        return false;
    }
    return true;
}

bool llama_config(family_config &c, model_hparams &h, family_config_facts &facts) {
    std::string act;
    double eps = 1e-6, theta = 10000.0;
    bool tied = false, attention_bias = false, mlp_bias = false;
    int32_t head_dim = 0;
    if (!c.count({"vocab_size"}, h.n_vocab) || !c.count({"hidden_size"}, h.n_embd) ||
        !c.count({"intermediate_size"}, h.n_ff) ||
        !c.count({"num_attention_heads"}, h.n_head) ||
        !c.count({"num_hidden_layers"}, h.n_layer) ||
        !c.count({"num_key_value_heads"}, h.n_head_kv, false, h.n_head) ||
        !c.count({"head_dim"}, head_dim, false, 0) ||
        !c.flag("tie_word_embeddings", false, tied) ||
        !c.flag("attention_bias", false, attention_bias) || !c.flag("mlp_bias", false, mlp_bias) ||
        !c.text("hidden_act", "silu", act) || !c.number({"rms_norm_eps"}, 1e-6, eps) ||
        !c.number({"rope_theta"}, 10000.0, theta, true)) {
        return false;
    }
    if (c.has("rope_scaling")) {
        return c.refuse("rope_scaling is not supported");
    }
    if (act != "silu") {
        return c.refuse("hidden_act '" + gpt_quote_text(act) + "' is not supported (only silu)");
    }
    if (mlp_bias) {
        return c.refuse("mlp_bias is not supported");
    }
    if (h.n_head % h.n_head_kv != 0) {
        return c.refuse(std::to_string(h.n_head) + " attention heads are not a multiple of " +
                        std::to_string(h.n_head_kv) + " key/value heads");
    }
    if (head_dim != 0 && (int64_t)head_dim * h.n_head != h.n_embd) {
        return c.refuse("head_dim " + std::to_string(head_dim) + " is not hidden_size / num_attention_heads");
    }
    if (!(theta > 0.0) || !(eps > 0.0)) {
        return c.refuse("rope_theta and rms_norm_eps must be positive");
    }
    h.rope_theta = family_real_bits((float)theta);
    h.norm_eps = family_real_bits((float)eps);
    h.attn_bias = attention_bias ? 1 : 0;
    h.tied_output = tied ? 1 : 0;
    facts.tied = tied;
    return true;
}

} // namespace

const family &llama_family() {
    static const family row = {
        .name = "llama",
        .header = {{"n_vocab", &model_hparams::n_vocab},
                   {"n_embd", &model_hparams::n_embd},
                   {"n_ff", &model_hparams::n_ff},
                   {"n_head", &model_hparams::n_head},
                   {"n_head_kv", &model_hparams::n_head_kv},
                   {"n_layer", &model_hparams::n_layer},
                   {"rope_theta", &model_hparams::rope_theta, true},
                   {"norm_eps", &model_hparams::norm_eps, true},
                   {"attn_bias", &model_hparams::attn_bias},
                   {"tied_output", &model_hparams::tied_output},
                   {"f16", &model_hparams::f16}},
        .derive = llama_derive,
        .tensors = {{"model.embed_tokens.weight", DIM_EMBD, DIM_VOCAB, &family_model::tok_embd},
                    {"model.norm.weight", DIM_EMBD, DIM_ONE, &family_model::out_norm_w},
                    {.name = "lm_head.weight",
                     .ne0 = DIM_EMBD,
                     .ne1 = DIM_VOCAB,
                     .slot = &family_model::output,
                     .if_unset = &model_hparams::tied_output}},
        .layer_prefix = "model.layers.",
        .layer_tensors =
            {{".input_layernorm.weight", DIM_EMBD, DIM_ONE, &model_layer::attn_norm_w},
             {".self_attn.q_proj.weight", DIM_EMBD, DIM_EMBD, &model_layer::q_w},
             {".self_attn.k_proj.weight", DIM_EMBD, DIM_KV, &model_layer::k_w},
             {".self_attn.v_proj.weight", DIM_EMBD, DIM_KV, &model_layer::v_w},
             {.name = ".self_attn.q_proj.bias", .ne0 = DIM_EMBD, .ne1 = DIM_ONE,
              .slot = &model_layer::q_b, .if_set = &model_hparams::attn_bias},
             {.name = ".self_attn.k_proj.bias", .ne0 = DIM_KV, .ne1 = DIM_ONE,
              .slot = &model_layer::k_b, .if_set = &model_hparams::attn_bias},
             {.name = ".self_attn.v_proj.bias", .ne0 = DIM_KV, .ne1 = DIM_ONE,
              .slot = &model_layer::v_b, .if_set = &model_hparams::attn_bias},
             {".self_attn.o_proj.weight", DIM_EMBD, DIM_EMBD, &model_layer::o_w},
             {".post_attention_layernorm.weight", DIM_EMBD, DIM_ONE, &model_layer::ffn_norm_w},
             {".mlp.gate_proj.weight", DIM_EMBD, DIM_FF, &model_layer::gate_w},
             {".mlp.up_proj.weight", DIM_EMBD, DIM_FF, &model_layer::up_w},
             {".mlp.down_proj.weight", DIM_FF, DIM_EMBD, &model_layer::down_w}},
        .estimate_order = {0, 1, 2},
        .objects_fixed = 6,
        .objects_per_layer = 12,
        .eval_name = "llama_eval",
        .eval_buffer_size = 268435456,
        .build = llama_build,
        .graph_flags = {&model_hparams::attn_bias, &model_hparams::tied_output,
                        &model_hparams::grouped},
        .tiny = [] {
            model_hparams hp = family_tiny(40, 32, 4, 1, 0, 0);
            hp.n_ff = 96;
            hp.n_head_kv = 2;
            hp.rope_theta = family_real_bits(10000.0f);
            hp.norm_eps = family_real_bits(1e-5f);
            return hp;
        }(),
        // SmolLM2-360M's shape
        .bench = [] {
            model_hparams hp = family_tiny(49152, 960, 15, 32, 0, 0);
            hp.n_ff = 2560;
            hp.n_head_kv = 5;
            hp.rope_theta = family_real_bits(100000.0f);
            hp.norm_eps = family_real_bits(1e-5f);
            hp.tied_output = 1;
            return hp;
        }(),
        .checkpoint = {.type = "llama",
                       .read_config = llama_config,
                       .layer_prefix = "model.layers.",
                       .layer_buffers = {".self_attn.rotary_emb.inv_freq"},
                       .tied_duplicate = "lm_head.weight"},
    };
    return row;
}

FAMILY_ENTRY_POINTS(llama)
