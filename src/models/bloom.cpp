// BLOOM: a layer norm on the token embeddings, a fused query/key/value
// projection split by views, an ALiBi bias on the attention scores instead of
// rotary embeddings, a feed-forward width derived from n_mult and a sequential
// residual arrangement.
#include "models/bloom.h"

#include <algorithm>
#include <cstdio>

// get_rows, embedding norm (5), final norm (5) and the output projection
const eval_graph_size bloom_graph_size = {12, 48, 9, 17};

namespace {

eval_buffer bloom_buf = {"bloom_eval", 536870912, nullptr, {}};

const int bloom_objects_per_layer = 53;
const int bloom_objects_fixed = 14;

// m = norm(x) * weight; z = bias + m, in the operand order of this family
ggml_tensor *layer_norm(ggml_context *ctx0, ggml_tensor *x, ggml_tensor *weight,
                        ggml_tensor *bias) {
    ggml_tensor *n = ggml_norm(ctx0, x);
    ggml_tensor *m = ggml_mul(ctx0, ggml_repeat(ctx0, weight, n), n);
    return ggml_add(ctx0, ggml_repeat(ctx0, bias, m), m);
}

} // namespace

bool bloom_n_ff(int32_t n_embd, int32_t n_mult, int32_t &n_ff) {
    if (n_mult < 1) {
        return false;
    }
    // the same truncating arithmetic as in 32 bits, without its overflow
    const int64_t v = ((4 * (int64_t)n_embd + n_mult - 1) / n_mult) * n_mult;
    if (4 * (int64_t)n_embd + n_mult - 1 > INT32_MAX || v > INT32_MAX || v < INT32_MIN) {
        return false;
    }
    n_ff = (int32_t)v;
    return true;
}

std::vector<model_tensor_plan> bloom_tensor_plan(bloom_model &model, ggml_type wtype) {
    const int n_embd = model.n_embd;
    const int n_vocab = model.n_vocab;
    int32_t n_ff = 0;
    bloom_n_ff(model.n_embd, model.n_mult, n_ff);
    const ggml_type f32 = GGML_TYPE_F32;

    std::vector<model_tensor_plan> plan;
    plan.push_back({"tok_embeddings.weight", wtype, 2, n_embd, n_vocab, &model.tok_embeddings});
    plan.push_back({"norm.weight", f32, 1, n_embd, 1, &model.norm_weight});
    plan.push_back({"norm.bias", f32, 1, n_embd, 1, &model.norm_bias});
    plan.push_back({"output_norm.weight", f32, 1, n_embd, 1, &model.output_norm_weight});
    plan.push_back({"output_norm.bias", f32, 1, n_embd, 1, &model.output_norm_bias});
    plan.push_back({"output.weight", wtype, 2, n_embd, n_vocab, &model.output});

    for (int i = 0; i < (int)model.layers.size(); i++) {
        bloom_layer &layer = model.layers[i];
        const std::string p = "layers." + std::to_string(i);
        plan.push_back(
            {p + ".attention_norm.weight", f32, 1, n_embd, 1, &layer.attention_norm_weight});
        plan.push_back({p + ".attention_norm.bias", f32, 1, n_embd, 1, &layer.attention_norm_bias});
        plan.push_back({p + ".attention.query_key_value.weight", wtype, 2, n_embd, 3 * n_embd,
                        &layer.query_key_value_weight});
        plan.push_back({p + ".attention.query_key_value.bias", f32, 1, 3 * n_embd, 1,
                        &layer.query_key_value_bias});
        plan.push_back({p + ".attention.wo.weight", wtype, 2, n_embd, n_embd, &layer.wo_weight});
        plan.push_back({p + ".attention.wo.bias", f32, 1, n_embd, 1, &layer.wo_bias});
        plan.push_back({p + ".ffn_norm.weight", f32, 1, n_embd, 1, &layer.ffn_norm_weight});
        plan.push_back({p + ".ffn_norm.bias", f32, 1, n_embd, 1, &layer.ffn_norm_bias});
        plan.push_back({p + ".feed_forward.w1.weight", wtype, 2, n_embd, n_ff, &layer.w1_weight});
        plan.push_back({p + ".feed_forward.w1.bias", f32, 1, n_ff, 1, &layer.w1_bias});
        plan.push_back({p + ".feed_forward.w2.weight", wtype, 2, n_ff, n_embd, &layer.w2_weight});
        plan.push_back({p + ".feed_forward.w2.bias", f32, 1, n_embd, 1, &layer.w2_bias});
    }
    return plan;
}

bool bloom_model_load(const std::string &fname, bloom_model &model, gpt_vocab &vocab, int n_ctx) {
    const char *name = "bloom_model_load";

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
    model.n_mult = hdr[2];
    model.n_head = hdr[3];
    model.n_layer = hdr[4];
    model.f16 = hdr[5];
    model.n_ctx = n_ctx;

    // a width that cannot be derived prints as 0 and is rejected below
    int32_t n_ff = 0;
    const bool have_n_ff = bloom_n_ff(model.n_embd, model.n_mult, n_ff);

    printf("%s: n_vocab = %d\n", name, model.n_vocab);
    printf("%s: n_ctx   = %d\n", name, model.n_ctx);
    printf("%s: n_embd  = %d\n", name, model.n_embd);
    printf("%s: n_mult  = %d\n", name, model.n_mult);
    printf("%s: n_head  = %d\n", name, model.n_head);
    printf("%s: n_layer = %d\n", name, model.n_layer);
    printf("%s: f16     = %d\n", name, model.f16);
    printf("%s: n_ff    = %d\n", name, n_ff);
    printf("%s: n_parts = %d\n", name, 1);

    if (!model_file_read_vocab(mf, vocab, model.n_vocab, false)) {
        return false;
    }

    ggml_type wtype;
    if (!model_file_weight_type(mf, model.f16, wtype)) {
        return false;
    }

    if (model.n_mult < 1) {
        fprintf(stderr, "%s: invalid model file '%s' (bad n_mult %d)\n", name, fname.c_str(),
                model.n_mult);
        model_file_close(mf);
        return false;
    }
    if (!have_n_ff) {
        fprintf(stderr, "%s: invalid model file '%s' (model dimensions too large)\n", name,
                fname.c_str());
        model_file_close(mf);
        return false;
    }

    // The fused attention projection has 3 n_embd rows; a width below 1 is
    // refused with n_embd below (and a positive one fits, since 4 n_embd did).
    const int32_t n_qkv = model.n_embd < 1 ? 0 : 3 * model.n_embd;

    const model_dims dims = {model.n_vocab, n_ctx,   model.n_embd,   model.n_head,
                             model.n_layer, false,   0,              n_ff,
                             n_qkv,         wtype,   eval_max_layers(bloom_graph_size)};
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

        est.add(bw * (n_embd * n_vocab));                // tok_embeddings
        est.add(b32 * n_embd);                           // norm_weight
        est.add(b32 * n_embd);                           // norm_bias
        est.add(b32 * n_embd);                           // output_norm_weight
        est.add(b32 * n_embd);                           // output_norm_bias
        est.add(bw * (n_embd * n_vocab));                // output
        est.add(b32 * n_embd * n_layer);                 // attention_norm_weight
        est.add(b32 * n_embd * n_layer);                 // attention_norm_bias
        est.add(bw * (3 * n_embd * n_embd) * n_layer);   // query_key_value_weight
        est.add(b32 * (3 * n_embd) * n_layer);           // query_key_value_bias
        est.add(bw * (n_embd * n_embd) * n_layer);       // wo_weight
        est.add(b32 * n_embd * n_layer);                 // wo_bias
        est.add(b32 * n_embd * n_layer);                 // ffn_norm_weight
        est.add(b32 * n_embd * n_layer);                 // ffn_norm_bias
        est.add(bw * (n_ff * n_embd) * n_layer);         // w1_weight
        est.add(b32 * n_ff * n_layer);                   // w1_bias
        est.add(bw * (n_ff * n_embd) * n_layer);         // w2_weight
        est.add(b32 * n_ff * n_layer);                   // w2_bias, counted with n_ff
        est.add(b32 * (n_embd * n_layer * n_ctx));       // key_memory
        est.add(b32 * (n_embd * n_layer * n_ctx));       // value_memory
        est.size += (uint64_t)(5 + 10 * n_layer) * 256; // objects
    }

    model.layers.resize(n_layer);
    const std::vector<model_tensor_plan> plan = bloom_tensor_plan(model, wtype);

    // a BLOOM model is always one part: the same file, from the first tensor record
    return model_file_load_weights(mf, est.size, plan, n_embd, n_layer, n_ctx, true, model.ctx,
                                   model.tensors, model.key_memory, model.value_memory);
}

eval_buffer &bloom_eval_buffer() { return bloom_buf; }

eval_model_dims bloom_eval_dims(const bloom_model &model) {
    int32_t n_ff = 0;
    bloom_n_ff(model.n_embd, model.n_mult, n_ff);
    eval_model_dims d;
    d.n_vocab = model.n_vocab;
    d.n_ctx = model.n_ctx;
    d.n_embd = model.n_embd;
    d.n_head = model.n_head;
    d.n_layer = model.n_layer;
    d.layer_floats = 30 * model.n_embd + 4 * n_ff;
    d.fixed_floats = 1 + 11 * model.n_embd + model.n_vocab;
    d.objects = bloom_objects_fixed + bloom_objects_per_layer * model.n_layer;
    d.widest = std::max(std::max(n_ff, 3 * model.n_embd), model.n_vocab);
    return d;
}

ggml_tensor *bloom_build(const bloom_model &model, ggml_context *ctx0, ggml_cgraph *gf,
                         ggml_tensor *ids, int n_past) {
    const eval_model_dims dims = bloom_eval_dims(model);
    const int N = ids->ne[0];
    const int n_embd = model.n_embd;
    const int n_head = model.n_head;
    const int D = n_embd / n_head;

    // embedding with layer norm: [n_embd, N]
    ggml_tensor *inpL = ggml_get_rows(ctx0, model.tok_embeddings, ids);
    inpL = layer_norm(ctx0, inpL, model.norm_weight, model.norm_bias);

    for (int il = 0; il < model.n_layer; il++) {
        const bloom_layer &L = model.layers[il];

        ggml_tensor *cur = layer_norm(ctx0, inpL, L.attention_norm_weight, L.attention_norm_bias);

        // fused projection: [3 n_embd, N], query, key and value in this order
        ggml_tensor *qkv = ggml_mul_mat(ctx0, L.query_key_value_weight, cur);
        qkv = ggml_add(ctx0, ggml_repeat(ctx0, L.query_key_value_bias, qkv), qkv);

        const size_t part = sizeof(float) * (size_t)n_embd;
        ggml_tensor *Qcur = ggml_view_2d(ctx0, qkv, n_embd, N, qkv->nb[1], 0 * part);
        ggml_tensor *Kcur = ggml_view_2d(ctx0, qkv, n_embd, N, qkv->nb[1], 1 * part);
        ggml_tensor *Vcur = ggml_view_2d(ctx0, qkv, n_embd, N, qkv->nb[1], 2 * part);

        eval_store_kv(ctx0, gf, dims, model.key_memory, model.value_memory, Kcur, Vcur, il, n_past,
                      N);

        // [D, N, n_head]
        ggml_tensor *Q = ggml_permute(
            ctx0, ggml_cpy(ctx0, Qcur, ggml_new_tensor_3d(ctx0, GGML_TYPE_F32, D, n_head, N)), 0,
            2, 1, 3);

        // [D, n_past + N, n_head], keys as stored
        ggml_tensor *K =
            ggml_permute(ctx0, eval_memory_rows(ctx0, dims, model.key_memory, il, n_past, N), 0, 2,
                         1, 3);

        ggml_tensor *o = eval_attention(ctx0, dims, Q, K, model.value_memory, il, n_past, N, true);

        ggml_tensor *A = ggml_mul_mat(ctx0, L.wo_weight, o);
        A = ggml_add(ctx0, ggml_repeat(ctx0, L.wo_bias, A), A);

        ggml_tensor *R = ggml_add(ctx0, A, inpL);

        ggml_tensor *z = layer_norm(ctx0, R, L.ffn_norm_weight, L.ffn_norm_bias);
        z = ggml_mul_mat(ctx0, L.w1_weight, z);
        z = ggml_add(ctx0, ggml_repeat(ctx0, L.w1_bias, z), z);
        z = ggml_gelu(ctx0, z);
        z = ggml_mul_mat(ctx0, L.w2_weight, z);
        z = ggml_add(ctx0, ggml_repeat(ctx0, L.w2_bias, z), z);

        inpL = ggml_add(ctx0, z, R);
    }

    ggml_tensor *y = layer_norm(ctx0, inpL, model.output_norm_weight, model.output_norm_bias);

    // [n_vocab, N], no bias
    return ggml_mul_mat(ctx0, model.output, y);
}

bool bloom_eval(const bloom_model &model, int n_threads, int n_past,
                const std::vector<gpt_vocab::id> &embd_inp, std::vector<float> &embd_w,
                size_t &mem_per_token) {
    return eval_run(bloom_buf, bloom_eval_dims(model), n_threads, n_past, embd_inp, embd_w,
                    mem_per_token, [&](ggml_context *ctx0, ggml_cgraph *gf, ggml_tensor *ids) {
                        return bloom_build(model, ctx0, gf, ids, n_past);
                    });
}
