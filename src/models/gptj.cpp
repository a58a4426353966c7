// GPT-J: a parallel block (one layer norm feeds both the attention and the
// feed-forward network) with rotary embeddings of the first n_rot dimensions
// of every query and key head.
#include "models/gptj.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

// get_rows, final norm (5) and the output projection with its bias (3)
const eval_graph_size gptj_graph_size = {9, 39, 8, 16};

namespace {

eval_buffer gptj_buf = {"gptj_eval", 268435456, nullptr, {}};

// tensors created by one pass, per layer and outside the layers
const int gptj_objects_per_layer = 45;
const int gptj_objects_fixed = 11;

} // namespace

std::vector<model_tensor_plan> gptj_tensor_plan(gptj_model &model, ggml_type wtype) {
    const int n_embd = model.n_embd;
    const int n_vocab = model.n_vocab;
    const ggml_type f32 = GGML_TYPE_F32;

    std::vector<model_tensor_plan> plan;
    plan.push_back({"transformer.wte.weight", wtype, 2, n_embd, n_vocab, &model.wte});
    plan.push_back({"transformer.ln_f.weight", f32, 1, n_embd, 1, &model.ln_f_weight});
    plan.push_back({"transformer.ln_f.bias", f32, 1, n_embd, 1, &model.ln_f_bias});
    plan.push_back({"lm_head.weight", wtype, 2, n_embd, n_vocab, &model.lm_head_weight});
    plan.push_back({"lm_head.bias", f32, 1, n_vocab, 1, &model.lm_head_bias});

    for (int i = 0; i < (int)model.layers.size(); i++) {
        gptj_layer &layer = model.layers[i];
        const std::string p = "transformer.h." + std::to_string(i);
        plan.push_back({p + ".ln_1.weight", f32, 1, n_embd, 1, &layer.ln_1_weight});
        plan.push_back({p + ".ln_1.bias", f32, 1, n_embd, 1, &layer.ln_1_bias});
        plan.push_back({p + ".attn.q_proj.weight", wtype, 2, n_embd, n_embd, &layer.q_proj_weight});
        plan.push_back({p + ".attn.k_proj.weight", wtype, 2, n_embd, n_embd, &layer.k_proj_weight});
        plan.push_back({p + ".attn.v_proj.weight", wtype, 2, n_embd, n_embd, &layer.v_proj_weight});
        plan.push_back(
            {p + ".attn.out_proj.weight", wtype, 2, n_embd, n_embd, &layer.out_proj_weight});
        plan.push_back({p + ".mlp.fc_in.weight", wtype, 2, n_embd, 4 * n_embd, &layer.fc_in_weight});
        plan.push_back({p + ".mlp.fc_in.bias", f32, 1, 4 * n_embd, 1, &layer.fc_in_bias});
        plan.push_back(
            {p + ".mlp.fc_out.weight", wtype, 2, 4 * n_embd, n_embd, &layer.fc_out_weight});
        plan.push_back({p + ".mlp.fc_out.bias", f32, 1, n_embd, 1, &layer.fc_out_bias});
    }
    return plan;
}

bool gptj_model_load(const std::string &fname, gptj_model &model, gpt_vocab &vocab, int n_ctx) {
    const char *name = "gptj_model_load";

    model_file mf;
    if (!model_file_open(mf, name, fname)) {
        return false;
    }

    int32_t hdr[6];
    if (!model_file_read_header(mf, hdr, 6)) {
        return false;
    }
    model.n_vocab = hdr[0];
    model.n_embd = hdr[1];
    model.n_head = hdr[2];
    model.n_layer = hdr[3];
    model.n_rot = hdr[4];
    model.f16 = hdr[5];
    model.n_ctx = n_ctx;

    printf("%s: n_vocab = %d\n", name, model.n_vocab);
    printf("%s: n_ctx   = %d\n", name, model.n_ctx);
    printf("%s: n_embd  = %d\n", name, model.n_embd);
    printf("%s: n_head  = %d\n", name, model.n_head);
    printf("%s: n_layer = %d\n", name, model.n_layer);
    printf("%s: n_rot   = %d\n", name, model.n_rot);
    printf("%s: f16     = %d\n", name, model.f16);

    if (!model_file_read_vocab(mf, vocab, model.n_vocab, true)) {
        return false;
    }

    ggml_type wtype;
    if (!model_file_weight_type(mf, model.f16, wtype)) {
        return false;
    }

    int32_t n_ff;
    if (!model_file_ff_width(mf, model.n_embd, n_ff)) {
        return false;
    }

    const model_dims dims = {model.n_vocab, n_ctx,       model.n_embd,
                             model.n_head,  model.n_layer, true,
                             model.n_rot,   n_ff,          model.n_embd,
                             wtype,         eval_max_layers(gptj_graph_size)};
    if (!model_file_check_dims(mf, dims)) {
        return false;
    }

    const int n_embd = model.n_embd;
    const int n_layer = model.n_layer;
    const int n_vocab = model.n_vocab;

    model_ctx_estimate est;
    {
        const float b32 = ggml_type_sizef(GGML_TYPE_F32);
        const float bw = ggml_type_sizef(wtype);

        est.add(b32 * n_embd);                           // ln_f_weight
        est.add(b32 * n_embd);                           // ln_f_bias
        est.add(bw * (n_embd * n_vocab));                // wte
        est.add(bw * (n_embd * n_vocab));                // lm_head_weight
        est.add(b32 * n_vocab);                          // lm_head_bias
        est.add(b32 * n_embd * n_layer);                 // ln_1_weight
        est.add(b32 * n_embd * n_layer);                 // ln_1_bias
        est.add(bw * (n_embd * n_embd) * n_layer);       // q_proj_weight
        est.add(bw * (n_embd * n_embd) * n_layer);       // k_proj_weight
        est.add(bw * (n_embd * n_embd) * n_layer);       // v_proj_weight
        est.add(bw * (n_embd * n_embd) * n_layer);       // out_proj_weight
        est.add(bw * (4 * n_embd * n_embd) * n_layer);   // fc_in_weight
        est.add(b32 * (4 * n_embd) * n_layer);           // fc_in_bias
        est.add(bw * (4 * n_embd * n_embd) * n_layer);   // fc_out_weight
        est.add(b32 * n_embd * n_layer);                 // fc_out_bias
        est.add(b32 * (n_embd * n_layer * n_ctx));       // key_memory
        est.add(b32 * (n_embd * n_layer * n_ctx));       // value_memory
        est.size += (uint64_t)(5 + 10 * n_layer) * 256; // objects
    }

    model.layers.resize(n_layer);
    const std::vector<model_tensor_plan> plan = gptj_tensor_plan(model, wtype);

    return model_file_load_weights(mf, est.size, plan, n_embd, n_layer, n_ctx, false, model.ctx,
                                   model.tensors, model.key_memory, model.value_memory);
}

eval_buffer &gptj_eval_buffer() { return gptj_buf; }

eval_model_dims gptj_eval_dims(const gptj_model &model) {
    eval_model_dims d;
    d.n_vocab = model.n_vocab;
    d.n_ctx = model.n_ctx;
    d.n_embd = model.n_embd;
    d.n_head = model.n_head;
    d.n_layer = model.n_layer;
    d.layer_floats = 33 * model.n_embd;
    d.fixed_floats = 1 + 6 * model.n_embd + 3 * model.n_vocab;
    d.objects = gptj_objects_fixed + gptj_objects_per_layer * model.n_layer;
    d.widest = std::max(4 * model.n_embd, model.n_vocab);
    return d;
}

ggml_tensor *gptj_build(const gptj_model &model, ggml_context *ctx0, ggml_cgraph *gf,
                        ggml_tensor *ids, int n_past) {
    const eval_model_dims dims = gptj_eval_dims(model);
    const int N = ids->ne[0];
    const int n_embd = model.n_embd;
    const int n_head = model.n_head;
    const int n_rot = model.n_rot;
    const int D = n_embd / n_head;

    // [n_embd, N]
    ggml_tensor *inpL = ggml_get_rows(ctx0, model.wte, ids);

    for (int il = 0; il < model.n_layer; il++) {
        const gptj_layer &L = model.layers[il];

        // layer norm
        ggml_tensor *cur = ggml_norm(ctx0, inpL);
        ggml_tensor *w = ggml_repeat(ctx0, L.ln_1_weight, cur);
        ggml_tensor *wx = ggml_mul(ctx0, w, cur);
        ggml_tensor *b = ggml_repeat(ctx0, L.ln_1_bias, cur);
        cur = ggml_add(ctx0, wx, b);

        ggml_tensor *inpSA = cur;

        // projections
        ggml_tensor *Qcur = ggml_mul_mat(ctx0, L.q_proj_weight, cur);
        ggml_tensor *Kcur = ggml_mul_mat(ctx0, L.k_proj_weight, cur);
        ggml_tensor *Vcur = ggml_mul_mat(ctx0, L.v_proj_weight, cur);

        // the batch's keys and values go to the memory before the attention reads it
        eval_store_kv(ctx0, gf, dims, model.key_memory, model.value_memory, Kcur, Vcur, il, n_past,
                      N);

        // [D, N, n_head], queries rotated in a private copy
        ggml_tensor *Qcopy =
            ggml_cpy(ctx0, Qcur, ggml_new_tensor_3d(ctx0, GGML_TYPE_F32, D, n_head, N));
        ggml_tensor *Q = ggml_permute(ctx0, ggml_rope(ctx0, Qcopy, n_past, n_rot, 0), 0, 2, 1, 3);

        // [D, n_past + N, n_head], the new keys rotated in place in the memory
        ggml_tensor *Kmem = eval_memory_rows(ctx0, dims, model.key_memory, il, n_past, N);
        ggml_tensor *K = ggml_permute(ctx0, ggml_rope(ctx0, Kmem, n_past, n_rot, 1), 0, 2, 1, 3);

        ggml_tensor *o = eval_attention(ctx0, dims, Q, K, model.value_memory, il, n_past, N, false);

        // projection, no bias
        ggml_tensor *attn = ggml_mul_mat(ctx0, L.out_proj_weight, o);

        // feed-forward on the normalised input
        ggml_tensor *ff = ggml_mul_mat(ctx0, L.fc_in_weight, inpSA);
        ff = ggml_add(ctx0, ggml_repeat(ctx0, L.fc_in_bias, ff), ff);
        ff = ggml_gelu(ctx0, ff);
        ff = ggml_mul_mat(ctx0, L.fc_out_weight, ff);
        ff = ggml_add(ctx0, ggml_repeat(ctx0, L.fc_out_bias, ff), ff);

        inpL = ggml_add(ctx0, ggml_add(ctx0, ff, attn), inpL);
    }

    // final norm
    ggml_tensor *y = ggml_norm(ctx0, inpL);
    ggml_tensor *w = ggml_repeat(ctx0, model.ln_f_weight, y);
    ggml_tensor *wy = ggml_mul(ctx0, w, y);
    ggml_tensor *b = ggml_repeat(ctx0, model.ln_f_bias, y);
    y = ggml_add(ctx0, wy, b);

    // output projection with bias: [n_vocab, N]
    ggml_tensor *logits = ggml_mul_mat(ctx0, model.lm_head_weight, y);
    logits = ggml_add(ctx0, ggml_repeat(ctx0, model.lm_head_bias, logits), logits);
    return logits;
}

bool gptj_eval(const gptj_model &model, int n_threads, int n_past,
               const std::vector<gpt_vocab::id> &embd_inp, std::vector<float> &embd_w,
               size_t &mem_per_token) {
    return eval_run(gptj_buf, gptj_eval_dims(model), n_threads, n_past, embd_inp, embd_w,
                    mem_per_token, [&](ggml_context *ctx0, ggml_cgraph *gf, ggml_tensor *ids) {
                        return gptj_build(model, ctx0, gf, ids, n_past);
                    });
}
