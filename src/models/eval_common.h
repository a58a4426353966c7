// The forward-pass skeleton shared by the three families: the process-wide
// evaluation buffer of each family, the per-call context and graph, the
// key/value memory writes and reads, the attention core, the logits
// hand-over and the measurement of arena bytes per token.
#pragma once

#include "ggml.h"
#include "utils.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

// A family's evaluation buffer: allocated on the first pass (once, whatever
// the number of threads that race for it), grown when a batch needs more,
// never shrunk and never freed.
struct eval_buffer {
    const char *eval_name; // printed at the start of the pass's messages
    size_t size;           // buf_size
    void *data;            // buf
    std::once_flag once;
};

// What the skeleton needs to know about the model. The last four describe the
// family's graph for the arena bound: per token, the f32 values of the fresh
// tensors of one layer (attention scores excluded) and outside the layers;
// the number of tensors a pass creates; the widest activation row.
struct eval_model_dims {
    int n_vocab;
    int n_ctx;
    int n_embd;
    int n_head;
    int n_layer;
    int layer_floats;
    int fixed_floats;
    int objects;
    int widest;
};

// Builds the family's network for one batch in ctx: the key/value copies are
// expanded into gf by the builder itself; the result is the logits tensor
// [n_vocab, N].
using eval_build_fn = std::function<ggml_tensor *(ggml_context *ctx, ggml_cgraph *gf,
                                                  ggml_tensor *ids)>;

// Runs one forward pass: checks the batch, grows the buffer when needed,
// builds and runs the graph, copies the logits of the last position and, when
// mem_per_token is 0, sets it to the arena bytes used per token.
bool eval_run(eval_buffer &buf, const eval_model_dims &dims, int n_threads, int n_past,
              const std::vector<gpt_vocab::id> &embd_inp, std::vector<float> &embd_w,
              size_t &mem_per_token, const eval_build_fn &build);

// An upper bound of the arena bytes a pass over N tokens after n_past uses on
// n_threads threads: every tensor's header and record, the fresh data (the
// attention scores grow with N * (n_past + N), the rest with N) and the
// executor's work buffer.
uint64_t eval_bytes_needed(const eval_model_dims &dims, int n_threads, int n_past, int N);

// An upper bound of the executor's work buffer for a pass over N tokens on
// n_threads threads (0 or less meaning 8, as the executor reads it).
uint64_t eval_work_bytes(const eval_model_dims &dims, int n_threads, int N);

// The attention scale 1 / sqrt(n_embd / n_head).
float eval_attention_scale(int n_embd, int n_head);

// Copies k and v ([n_embd, N], possibly strided views) into rows
// n_past ... n_past + N - 1 of layer il of the memories, expanding both copies
// into gf so that they run before the layer's attention reads the memories.
void eval_store_kv(ggml_context *ctx, ggml_cgraph *gf, const eval_model_dims &dims,
                   ggml_tensor *key_memory, ggml_tensor *value_memory, ggml_tensor *k,
                   ggml_tensor *v, int il, int n_past, int N);

// Rows 0 ... n_past + N - 1 of layer il of a memory, as [D, n_head, n_past + N].
ggml_tensor *eval_memory_rows(ggml_context *ctx, const eval_model_dims &dims, ggml_tensor *memory,
                              int il, int n_past, int N);

// The attention core on queries Q [D, N, n_head] and keys K [D, n_past + N,
// n_head]: scaled scores (with the ALiBi bias after the scale when alibi is
// set), causal mask, soft-max, the product with the layer's values and the
// merge of the heads into [n_embd, N].
ggml_tensor *eval_attention(ggml_context *ctx, const eval_model_dims &dims, ggml_tensor *Q,
                            ggml_tensor *K, ggml_tensor *value_memory, int il, int n_past, int N,
                            bool alibi);

// Number of graph nodes and leaves of a pass: fixed + per_layer * n_layer.
struct eval_graph_size {
    int fixed_nodes;
    int nodes_per_layer;
    int fixed_leafs;
    int leafs_per_layer;
};

// The most layers whose graph stays inside the library's node and leaf lists.
int eval_max_layers(const eval_graph_size &g);
