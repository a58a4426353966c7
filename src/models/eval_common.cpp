// The forward-pass skeleton shared by GPT-J, GPT-NeoX and BLOOM.
#include "models/eval_common.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Replaces the buffer by one of new_size bytes (the old contents need not
// survive). On failure the buffer holds no block and the next pass tries again.
bool grow(eval_buffer &buf, size_t new_size) {
    buf.size = new_size;
    free(buf.data);
    buf.data = malloc(buf.size);
    if (buf.data == nullptr) {
        fprintf(stderr, "%s: failed to allocate %zu bytes\n", buf.eval_name, buf.size);
        return false;
    }
    return true;
}

} // namespace

uint64_t eval_bytes_needed(const eval_model_dims &d, int n_threads, int n_past, int N) {
    const uint64_t n = (uint64_t)N;
    // header, record and the rounding of the data to 16 bytes, for every tensor
    uint64_t bytes = (uint64_t)d.objects * (32 + 160 + 16);
    bytes += 4 * n * ((uint64_t)d.layer_floats * (uint64_t)d.n_layer + (uint64_t)d.fixed_floats);
    bytes += 4 * (uint64_t)d.n_layer * (uint64_t)d.n_head * n * ((uint64_t)n_past + n);
    // work buffer: the value product keeps one f32 partial result per thread,
    // an f16 or 4-bit weight product a converted copy of its activations
    bytes += eval_work_bytes(d, n_threads, N) + (32 + 160 + 16);
    return bytes;
}

uint64_t eval_work_bytes(const eval_model_dims &d, int n_threads, int N) {
    const uint64_t n = (uint64_t)N;
    const uint64_t nt = n_threads > 0 ? (uint64_t)n_threads : 8;
    return std::max(nt * 4 * (uint64_t)d.n_embd, 2 * (uint64_t)d.widest) * n + 64 * nt;
}

float eval_attention_scale(int n_embd, int n_head) {
    return (float)(1.0 / sqrt((double)((float)n_embd / (float)n_head)));
}

bool eval_run(eval_buffer &buf, const eval_model_dims &dims, int n_threads, int n_past,
              const std::vector<gpt_vocab::id> &embd_inp, std::vector<float> &embd_w,
              size_t &mem_per_token, const eval_build_fn &build) {
    const char *name = buf.eval_name;
    const int N = (int)std::min(embd_inp.size(), (size_t)INT32_MAX);

    // the views into the key/value memory must stay inside the layer's rows
    if (embd_inp.empty() || n_past < 0 || n_past > dims.n_ctx - N) {
        fprintf(stderr, "%s: a batch of %zu tokens at n_past = %d does not fit the context of %d\n",
                name, embd_inp.size(), n_past, dims.n_ctx);
        return false;
    }
    // the row gather does not check its indices
    for (gpt_vocab::id id : embd_inp) {
        if (id < 0 || id >= dims.n_vocab) {
            fprintf(stderr, "%s: token id %d is outside the vocabulary of %d tokens\n", name, id,
                    dims.n_vocab);
            return false;
        }
    }

    // the executor's work buffer is one tensor with a 32-bit extent
    if (eval_work_bytes(dims, n_threads, N) > INT32_MAX) {
        fprintf(stderr, "%s: the work buffer for %d threads and %d tokens would exceed 2 GiB\n",
                name, n_threads, N);
        return false;
    }

    std::call_once(buf.once, [&buf] { buf.data = malloc(buf.size); });

    if (mem_per_token > 0 && mem_per_token * N > buf.size) {
        const size_t buf_size_new = (size_t)(1.1 * (double)(mem_per_token * N));
        if (!grow(buf, buf_size_new)) {
            return false;
        }
    }
    // the learned figure is linear in N, the scores are not: never let the
    // arena run out while the graph is being built
    const uint64_t need = eval_bytes_needed(dims, n_threads, n_past, N);
    if (need > buf.size) {
        if (!grow(buf, (size_t)(1.1 * (double)need))) {
            return false;
        }
    }
    if (buf.data == nullptr && !grow(buf, buf.size)) {
        return false;
    }

    ggml_init_params params = {buf.size, buf.data};
    ggml_context *ctx0 = ggml_init(params);
    if (ctx0 == nullptr) {
        fprintf(stderr, "%s: ggml_init() failed\n", name);
        return false;
    }

    // the graph record is large; it lives for this call only
    static_assert(sizeof(ggml_cgraph) < 200 * 1024, "graph record size");
    ggml_cgraph gf = {};
    gf.n_threads = n_threads;

    ggml_tensor *ids = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, N);
    memcpy(ids->data, embd_inp.data(), (size_t)N * ggml_element_size(ids));

    ggml_tensor *logits = build(ctx0, &gf, ids);

    ggml_build_forward_expand(&gf, logits);
    ggml_graph_compute(ctx0, &gf);

    embd_w.resize(dims.n_vocab);
    memcpy(embd_w.data(), (float *)ggml_get_data(logits) + (size_t)dims.n_vocab * (N - 1),
           sizeof(float) * dims.n_vocab);

    if (mem_per_token == 0) {
        mem_per_token = ggml_used_mem(ctx0) / N;
    }

    ggml_free(ctx0);
    return true;
}

void eval_store_kv(ggml_context *ctx, ggml_cgraph *gf, const eval_model_dims &dims,
                   ggml_tensor *key_memory, ggml_tensor *value_memory, ggml_tensor *k,
                   ggml_tensor *v, int il, int n_past, int N) {
    const size_t row = (size_t)dims.n_embd;
    const size_t first = (size_t)il * dims.n_ctx + (size_t)n_past;
    ggml_tensor *Mk =
        ggml_view_1d(ctx, key_memory, N * dims.n_embd, ggml_element_size(key_memory) * row * first);
    ggml_tensor *Mv = ggml_view_1d(ctx, value_memory, N * dims.n_embd,
                                   ggml_element_size(value_memory) * row * first);
    ggml_build_forward_expand(gf, ggml_cpy(ctx, k, Mk));
    ggml_build_forward_expand(gf, ggml_cpy(ctx, v, Mv));
}

ggml_tensor *eval_memory_rows(ggml_context *ctx, const eval_model_dims &dims, ggml_tensor *memory,
                              int il, int n_past, int N) {
    const size_t offset =
        ggml_element_size(memory) * (size_t)dims.n_embd * (size_t)il * (size_t)dims.n_ctx;
    ggml_tensor *rows = ggml_view_1d(ctx, memory, (n_past + N) * dims.n_embd, offset);
    return ggml_reshape_3d(ctx, rows, dims.n_embd / dims.n_head, dims.n_head, n_past + N);
}

ggml_tensor *eval_attention(ggml_context *ctx, const eval_model_dims &dims, ggml_tensor *Q,
                            ggml_tensor *K, ggml_tensor *value_memory, int il, int n_past, int N,
                            bool alibi) {
    // scores [n_past + N, N, n_head]
    ggml_tensor *KQ = ggml_mul_mat(ctx, K, Q);
    ggml_tensor *KQ_scaled =
        ggml_scale(ctx, KQ, ggml_new_f32(ctx, eval_attention_scale(dims.n_embd, dims.n_head)));
    if (alibi) {
        KQ_scaled = ggml_alibi(ctx, KQ_scaled, n_past, dims.n_head);
    }
    ggml_tensor *KQ_masked = ggml_diag_mask_inf(ctx, KQ_scaled, n_past);
    ggml_tensor *KQ_soft_max = ggml_soft_max(ctx, KQ_masked);

    // values [n_past + N, D, n_head]
    ggml_tensor *V_trans =
        ggml_permute(ctx, eval_memory_rows(ctx, dims, value_memory, il, n_past, N), 1, 2, 0, 3);

    // [D, N, n_head], heads merged into [n_embd, N]
    ggml_tensor *KQV = ggml_mul_mat(ctx, V_trans, KQ_soft_max);
    ggml_tensor *KQV_merged = ggml_permute(ctx, KQV, 0, 2, 1, 3);
    return ggml_cpy(ctx, KQV_merged, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dims.n_embd, N));
}

int eval_max_layers(const eval_graph_size &g) {
    // the lists hold GGML_MAX_NODES entries; stay one below to be safe
    const int by_nodes = (GGML_MAX_NODES - 1 - g.fixed_nodes) / g.nodes_per_layer;
    const int by_leafs = (GGML_MAX_NODES - 1 - g.fixed_leafs) / g.leafs_per_layer;
    return std::min(by_nodes, by_leafs);
}
