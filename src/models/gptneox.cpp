// GPT-NeoX: separate query, key and value projections with biases, two layer
// norms per block, the split-halves rotary embedding, and a header flag that
// chooses a parallel or a sequential residual arrangement.
#include "models/gptneox.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

// get_rows, final norm (5) and the output projection
const eval_graph_size gptneox_graph_size = {7, 52, 7, 22};

namespace {

eval_buffer gptneox_buf = {"gptneox_eval", 268435456, nullptr, {}};

const int gptneox_objects_per_layer = 58;
const int gptneox_objects_fixed = 9;

} // namespace

std::vector<model_tensor_plan> gptneox_tensor_plan(gptneox_model &model, ggml_type wtype) {
    const int n_embd = model.n_embd;
    const int n_vocab = model.n_vocab;
    const ggml_type f32 = GGML_TYPE_F32;

    std::vector<model_tensor_plan> plan;
    plan.push_back({"gpt_neox.embed_in.weight", wtype, 2, n_embd, n_vocab, &model.embed_in});
    plan.push_back({"gpt_neox.final_layer_norm.weight", f32, 1, n_embd, 1,
                    &model.final_layer_norm_weight});
    plan.push_back(
        {"gpt_neox.final_layer_norm.bias", f32, 1, n_embd, 1, &model.final_layer_norm_bias});
    plan.push_back({"embed_out.weight", wtype, 2, n_embd, n_vocab, &model.embed_out});

    for (int i = 0; i < (int)model.layers.size(); i++) {
        gptneox_layer &layer = model.layers[i];
        const std::string p = "gpt_neox.layers." + std::to_string(i);
        plan.push_back(
            {p + ".input_layernorm.weight", f32, 1, n_embd, 1, &layer.input_layernorm_weight});
        plan.push_back(
            {p + ".input_layernorm.bias", f32, 1, n_embd, 1, &layer.input_layernorm_bias});
        plan.push_back({p + ".post_attention_layernorm.weight", f32, 1, n_embd, 1,
                        &layer.post_attention_layernorm_weight});
        plan.push_back({p + ".post_attention_layernorm.bias", f32, 1, n_embd, 1,
                        &layer.post_attention_layernorm_bias});
        plan.push_back({p + ".attention.query.weight", wtype, 2, n_embd, n_embd,
                        &layer.query_weight});
        plan.push_back({p + ".attention.key.weight", wtype, 2, n_embd, n_embd, &layer.key_weight});
        plan.push_back({p + ".attention.value.weight", wtype, 2, n_embd, n_embd,
                        &layer.value_weight});
        plan.push_back({p + ".attention.query.bias", f32, 1, n_embd, 1, &layer.query_bias});
        plan.push_back({p + ".attention.key.bias", f32, 1, n_embd, 1, &layer.key_bias});
        plan.push_back({p + ".attention.value.bias", f32, 1, n_embd, 1, &layer.value_bias});
        plan.push_back({p + ".attention.dense.weight", wtype, 2, n_embd, n_embd,
                        &layer.dense_weight});
        plan.push_back({p + ".attention.dense.bias", f32, 1, n_embd, 1, &layer.dense_bias});
        plan.push_back({p + ".mlp.dense_h_to_4h.weight", wtype, 2, n_embd, 4 * n_embd,
                        &layer.dense_h_to_4h_weight});
        plan.push_back({p + ".mlp.dense_h_to_4h.bias", f32, 1, 4 * n_embd, 1,
                        &layer.dense_h_to_4h_bias});
        plan.push_back({p + ".mlp.dense_4h_to_h.weight", wtype, 2, 4 * n_embd, n_embd,
                        &layer.dense_4h_to_h_weight});
        plan.push_back(
            {p + ".mlp.dense_4h_to_h.bias", f32, 1, n_embd, 1, &layer.dense_4h_to_h_bias});
    }
    return plan;
}

bool gptneox_model_load(const std::string &fname, gptneox_model &model, gpt_vocab &vocab,
                        int n_ctx) {
    const char *name = "gptneox_model_load";

    model_file mf;
    if (!model_file_open(mf, name, fname)) {
        return false;
    }

    int32_t hdr[7];
    if (!model_file_read_header(mf, hdr, 7)) {
        return false;
    }
    model.n_vocab = hdr[0];
    model.n_embd = hdr[1];
    model.n_head = hdr[2];
    model.n_layer = hdr[3];
    model.n_rot = hdr[4];
    model.use_parallel_residual = hdr[5];
    model.f16 = hdr[6];
    model.n_ctx = n_ctx;

    printf("%s: n_vocab = %d\n", name, model.n_vocab);
    printf("%s: n_ctx   = %d\n", name, model.n_ctx);
    printf("%s: n_embd  = %d\n", name, model.n_embd);
    printf("%s: n_head  = %d\n", name, model.n_head);
    printf("%s: n_layer = %d\n", name, model.n_layer);
    printf("%s: n_rot   = %d\n", name, model.n_rot);
    printf("%s: use_parallel_residual = %d\n", name, model.use_parallel_residual);
    printf("%s: f16     = %d\n", name, model.f16);

    if (!model_file_read_vocab(mf, vocab, model.n_vocab, false)) {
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
                             wtype,         eval_max_layers(gptneox_graph_size)};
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

        est.add(b32 * n_embd);                           // final_layer_norm_weight
        est.add(b32 * n_embd);                           // final_layer_norm_bias
        est.add(bw * (n_embd * n_vocab));                // embed_in
        est.add(bw * (n_embd * n_vocab));                // embed_out
        est.add(b32 * n_embd * n_layer);                 // input_layernorm_weight
        est.add(b32 * n_embd * n_layer);                 // input_layernorm_bias
        est.add(b32 * n_embd * n_layer);                 // post_attention_layernorm_weight
        est.add(b32 * n_embd * n_layer);                 // post_attention_layernorm_bias
        est.add(bw * (n_embd * n_embd) * n_layer);       // query_weight
        est.add(bw * (n_embd * n_embd) * n_layer);       // key_weight
        est.add(bw * (n_embd * n_embd) * n_layer);       // value_weight
        est.add(b32 * n_embd * n_layer);                 // query_bias
        est.add(b32 * n_embd * n_layer);                 // key_bias
        est.add(b32 * n_embd * n_layer);                 // value_bias
        est.add(bw * (n_embd * n_embd) * n_layer);       // dense_weight
        est.add(b32 * n_embd * n_layer);                 // dense_bias
        est.add(bw * (4 * n_embd * n_embd) * n_layer);   // dense_h_to_4h_weight
        est.add(b32 * (4 * n_embd) * n_layer);           // dense_h_to_4h_bias
        est.add(bw * (4 * n_embd * n_embd) * n_layer);   // dense_4h_to_h_weight
        est.add(b32 * n_embd * n_layer);                 // dense_4h_to_h_bias
        est.add(b32 * (n_embd * n_ctx * n_layer));       // key_memory
        est.add(b32 * (n_embd * n_ctx * n_layer));       // value_memory
        est.size += (uint64_t)(6 + 16 * n_layer) * 256; // objects
    }

    model.layers.resize(n_layer);
    const std::vector<model_tensor_plan> plan = gptneox_tensor_plan(model, wtype);

    return model_file_load_weights(mf, est.size, plan, n_embd, n_layer, n_ctx, false, model.ctx,
                                   model.tensors, model.key_memory, model.value_memory);
}

eval_buffer &gptneox_eval_buffer() { return gptneox_buf; }

eval_model_dims gptneox_eval_dims(const gptneox_model &model) {
    eval_model_dims d;
    d.n_vocab = model.n_vocab;
    d.n_ctx = model.n_ctx;
    d.n_embd = model.n_embd;
    d.n_head = model.n_head;
    d.n_layer = model.n_layer;
    d.layer_floats = 46 * model.n_embd;
    d.fixed_floats = 1 + 6 * model.n_embd + model.n_vocab;
    d.objects = gptneox_objects_fixed + gptneox_objects_per_layer * model.n_layer;
    d.widest = std::max(4 * model.n_embd, model.n_vocab);
    return d;
}

namespace {

// z = norm(x) * weight + bias, in the operand order of this family
ggml_tensor *layer_norm(ggml_context *ctx0, ggml_tensor *x, ggml_tensor *weight,
                        ggml_tensor *bias) {
    ggml_tensor *z = ggml_norm(ctx0, x);
    ggml_tensor *w = ggml_repeat(ctx0, weight, z);
    ggml_tensor *wz = ggml_mul(ctx0, w, z);
    ggml_tensor *b = ggml_repeat(ctx0, bias, z);
    return ggml_add(ctx0, wz, b);
}

ggml_tensor *feed_forward(ggml_context *ctx0, const gptneox_layer &L, ggml_tensor *x) {
    ggml_tensor *z =
        layer_norm(ctx0, x, L.post_attention_layernorm_weight, L.post_attention_layernorm_bias);
    z = ggml_mul_mat(ctx0, L.dense_h_to_4h_weight, z);
    z = ggml_add(ctx0, ggml_repeat(ctx0, L.dense_h_to_4h_bias, z), z);
    z = ggml_gelu(ctx0, z);
    ggml_tensor *F = ggml_mul_mat(ctx0, L.dense_4h_to_h_weight, z);
    return ggml_add(ctx0, ggml_repeat(ctx0, L.dense_4h_to_h_bias, F), F);
}

} // namespace

ggml_tensor *gptneox_build(const gptneox_model &model, ggml_context *ctx0, ggml_cgraph *gf,
                           ggml_tensor *ids, int n_past) {
    const eval_model_dims dims = gptneox_eval_dims(model);
    const int N = ids->ne[0];
    const int n_embd = model.n_embd;
    const int n_head = model.n_head;
    const int n_rot = model.n_rot;
    const int D = n_embd / n_head;

    // [n_embd, N]
    ggml_tensor *inpL = ggml_get_rows(ctx0, model.embed_in, ids);

    for (int il = 0; il < model.n_layer; il++) {
        const gptneox_layer &L = model.layers[il];

        ggml_tensor *cur = layer_norm(ctx0, inpL, L.input_layernorm_weight, L.input_layernorm_bias);

        ggml_tensor *Qcur = ggml_mul_mat(ctx0, L.query_weight, cur);
        ggml_tensor *Kcur = ggml_mul_mat(ctx0, L.key_weight, cur);
        ggml_tensor *Vcur = ggml_mul_mat(ctx0, L.value_weight, cur);
        Qcur = ggml_add(ctx0, Qcur, ggml_repeat(ctx0, L.query_bias, Qcur));
        Kcur = ggml_add(ctx0, Kcur, ggml_repeat(ctx0, L.key_bias, Kcur));
        Vcur = ggml_add(ctx0, Vcur, ggml_repeat(ctx0, L.value_bias, Vcur));

        eval_store_kv(ctx0, gf, dims, model.key_memory, model.value_memory, Kcur, Vcur, il, n_past,
                      N);

        ggml_tensor *Qcopy =
            ggml_cpy(ctx0, Qcur, ggml_new_tensor_3d(ctx0, GGML_TYPE_F32, D, n_head, N));
        ggml_tensor *Q =
            ggml_permute(ctx0, ggml_gptneox_rope(ctx0, Qcopy, n_past, n_rot, 0), 0, 2, 1, 3);

        ggml_tensor *Kmem = eval_memory_rows(ctx0, dims, model.key_memory, il, n_past, N);
        ggml_tensor *K =
            ggml_permute(ctx0, ggml_gptneox_rope(ctx0, Kmem, n_past, n_rot, 1), 0, 2, 1, 3);

        ggml_tensor *o = eval_attention(ctx0, dims, Q, K, model.value_memory, il, n_past, N, false);

        ggml_tensor *A = ggml_mul_mat(ctx0, L.dense_weight, o);
        A = ggml_add(ctx0, ggml_repeat(ctx0, L.dense_bias, A), A);

        if (model.use_parallel_residual == 1) {
            // the feed-forward network reads the block's input
            inpL = ggml_add(ctx0, inpL, ggml_add(ctx0, A, feed_forward(ctx0, L, inpL)));
        } else if (model.use_parallel_residual == 0) {
            printf("use_parallel_residual == 0\n");
            ggml_tensor *R = ggml_add(ctx0, A, inpL);
            inpL = ggml_add(ctx0, feed_forward(ctx0, L, R), R);
        } else {
            // the block adds nothing; its keys and values are still stored
            printf("use_parallel_residual == %d\n", model.use_parallel_residual);
        }
    }

    ggml_tensor *y = layer_norm(ctx0, inpL, model.final_layer_norm_weight,
                                model.final_layer_norm_bias);

    // [n_vocab, N], no bias
    return ggml_mul_mat(ctx0, model.embed_out, y);
}

bool gptneox_eval(const gptneox_model &model, int n_threads, int n_past,
                  const std::vector<gpt_vocab::id> &embd_inp, std::vector<float> &embd_w,
                  size_t &mem_per_token) {
    return eval_run(gptneox_buf, gptneox_eval_dims(model), n_threads, n_past, embd_inp, embd_w,
                    mem_per_token, [&](ggml_context *ctx0, ggml_cgraph *gf, ggml_tensor *ids) {
                        return gptneox_build(model, ctx0, gf, ids, n_past);
                    });
}
