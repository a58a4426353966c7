// The steps of the families' forward passes.
#include "models/eval_steps.h"

#include <cmath>
#include <utility>
#include <vector>

namespace {

// Rows 0 ... n_past + N - 1 of layer il of a memory, as [D, n_head, n_past + N].
ggml_tensor *memory_rows(ggml_context *ctx, const model_hparams &hp, ggml_tensor *memory, int il,
                         int n_past, int N) {
    const int kv = family_kv_width(hp);
    const size_t offset = ggml_element_size(memory) * (size_t)kv * (size_t)il * (size_t)hp.n_ctx;
    ggml_tensor *rows = ggml_view_1d(ctx, memory, (n_past + N) * kv, offset);
    const int D = hp.n_embd / hp.n_head;
    return ggml_reshape_3d(ctx, rows, D, kv / D, n_past + N);
}

// The columns of one sequence: x itself when the sequence is the whole batch.
ggml_tensor *columns(ggml_context *ctx, const eval_batch &batch, const eval_sequence &s,
                     ggml_tensor *x) {
    if (batch.seqs.size() == 1) {
        return x;
    }
    return ggml_view_2d(ctx, x, x->ne[0], s.n_tokens, x->nb[1], (size_t)s.first * x->nb[1]);
}

} // namespace

ggml_tensor *layer_norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b,
                        eval_bias_order order) {
    ggml_tensor *n = ggml_norm(ctx, x);
    ggml_tensor *m = ggml_mul(ctx, ggml_repeat(ctx, w, n), n);
    if (order == BIAS_FIRST) {
        return ggml_add(ctx, ggml_repeat(ctx, b, m), m);
    }
    return ggml_add(ctx, m, ggml_repeat(ctx, b, n));
}

ggml_tensor *linear(ggml_context *ctx, ggml_tensor *W, ggml_tensor *b, ggml_tensor *x,
                    eval_bias_order order) {
    ggml_tensor *y = ggml_mul_mat(ctx, W, x);
    if (order == BIAS_FIRST) {
        return ggml_add(ctx, ggml_repeat(ctx, b, y), y);
    }
    return ggml_add(ctx, y, ggml_repeat(ctx, b, y));
}

float eval_attention_scale(int n_embd, int n_head) {
    return (float)(1.0 / sqrt((double)((float)n_embd / (float)n_head)));
}

ggml_tensor *eval_self_attention(ggml_context *ctx, ggml_cgraph *gf, const eval_batch &batch,
                                 int il, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v,
                                 eval_rope_fn rope, int n_rot, bool alibi,
                                 eval_rope_base_fn rope_base, float base) {
    const model_hparams &hp = batch.hp;
    const int n_embd = hp.n_embd;
    const int n_head = hp.n_head;
    const int D = n_embd / n_head;
    const int n_kv = family_kv_width(hp);
    const bool rotary = rope != nullptr || rope_base != nullptr;
    auto rotate = [&](ggml_tensor *t, int n_past, int mode) {
        return rope_base != nullptr ? rope_base(ctx, t, n_past, n_rot, mode, base)
                                    : rope(ctx, t, n_past, n_rot, mode);
    };

    // the new keys and values of each sequence go to its rows n_past ...
    // n_past + N - 1 of the layer before the attention reads the memory
    for (const eval_sequence &s : batch.seqs) {
        const size_t first = (size_t)il * hp.n_ctx + (size_t)s.n_past;
        for (auto [x, memory] : {std::pair{k, s.key_memory}, std::pair{v, s.value_memory}}) {
            ggml_tensor *rows = ggml_view_1d(ctx, memory, s.n_tokens * n_kv,
                                             ggml_element_size(memory) * (size_t)n_kv * first);
            ggml_build_forward_expand(gf, ggml_cpy(ctx, columns(ctx, batch, s, x), rows));
        }
    }

    // [n_embd, n_tokens] queries, rotated in a private copy at each sequence's positions
    ggml_tensor *Q = q;
    if (rotary) {
        Q = ggml_cpy(ctx, q, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_embd, batch.n_tokens));
        for (const eval_sequence &s : batch.seqs) {
            ggml_tensor *qs = ggml_view_1d(ctx, Q, s.n_tokens * n_embd,
                                           (size_t)s.first * (size_t)n_embd * sizeof(float));
            ggml_build_forward_expand(
                gf, rotate(ggml_reshape_3d(ctx, qs, D, n_head, s.n_tokens), s.n_past, 0));
        }
    }

    // [D, n_head_kv, n_past + N] keys and values of each sequence, the new keys
    // rotated in place in the memory
    std::vector<ggml_attention_seq> seqs;
    for (const eval_sequence &s : batch.seqs) {
        ggml_tensor *K = memory_rows(ctx, hp, s.key_memory, il, s.n_past, s.n_tokens);
        if (rotary) {
            ggml_build_forward_expand(gf, rotate(K, s.n_past, 1));
        }
        ggml_tensor *V = memory_rows(ctx, hp, s.value_memory, il, s.n_past, s.n_tokens);
        seqs.push_back({s.first, s.n_tokens, s.n_past, K, V});
    }

    // [n_embd, n_tokens] the heads' results: scaled scores (a key head for each
    // group of query heads), the bias, the causal mask, soft-max, values
    return ggml_attention(ctx, Q, seqs.data(), (int)seqs.size(),
                          eval_attention_scale(n_embd, n_head), alibi);
}

ggml_tensor *eval_positions(ggml_context *ctx, const eval_batch &batch) {
    ggml_tensor *pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, batch.n_tokens);
    if (pos != nullptr && pos->data != nullptr) {
        int32_t *p = (int32_t *)pos->data;
        for (const eval_sequence &s : batch.seqs) {
            for (int i = 0; i < s.n_tokens; i++) {
                p[s.first + i] = s.n_past + i;
            }
        }
    }
    return pos;
}

ggml_tensor *eval_logit_columns(ggml_context *ctx, const eval_batch &batch, ggml_tensor *y) {
    const int S = (int)batch.seqs.size();
    if (S == 1) {
        return y;
    }
    ggml_tensor *last = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, S);
    // a measuring context may give it no data
    for (int s = 0; s < S && last->data != nullptr; s++) {
        ((int32_t *)last->data)[s] = batch.seqs[s].first + batch.seqs[s].n_tokens - 1;
    }
    return ggml_get_rows(ctx, y, last);
}
