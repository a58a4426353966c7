// The steps the families' build functions are made of: layer norms, biased
// products, the key/value memory writes and reads with the attention core,
// the token positions and the columns whose logits a pass returns.
#pragma once

#include "ggml.h"
#include "models/family.h"

// Where the bias stands in the last addition of a step: ggml_add(bias, y) or
// ggml_add(y, bias). The sums are the same either way; the graph keeps the
// operands in the order each family's pass is written with.
enum eval_bias_order { BIAS_FIRST, BIAS_LAST };

// y = norm(x) * w + b: ggml_norm, the repeated gain times the normalised
// input, plus the repeated bias. BIAS_LAST adds
// ggml_add(mul, repeat(b, norm)); BIAS_FIRST ggml_add(repeat(b, mul), mul).
ggml_tensor *layer_norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b,
                        eval_bias_order order = BIAS_LAST);

// y = W x + b: ggml_mul_mat(W, x), plus the bias repeated to its shape, in
// the given operand order.
ggml_tensor *linear(ggml_context *ctx, ggml_tensor *W, ggml_tensor *b, ggml_tensor *x,
                    eval_bias_order order = BIAS_FIRST);

// The rotary operator of a family (ggml_rope, ggml_gptneox_rope), or none;
// or one with its base (ggml_rope_base, ggml_gptneox_rope_base).
using eval_rope_fn = ggml_tensor *(*)(ggml_context *, ggml_tensor *, int, int, int);
using eval_rope_base_fn = ggml_tensor *(*)(ggml_context *, ggml_tensor *, int, int, int, float);

// Self-attention of layer il for every sequence of the batch, on the
// columns q ([n_embd, n_tokens]), k and v ([n_kv, n_tokens], n_kv the
// key/value width; possibly strided views): each sequence's keys and values
// go to its memory first (expanded into gf ahead of the reads), the queries
// (a private copy) and the new keys in each memory are rotated when rope or
// rope_base is given (the keys in place; each sequence at its positions;
// rope_base turns by base), then one ggml_attention node for all the
// sequences: the scaled scores (each key head serving its group of query
// heads; the ALiBi bias after the scale when alibi is set), the causal mask,
// the soft-max, the product with the values and the merge of the heads.
// Returns [n_embd, n_tokens]; for one sequence exactly the graph of a
// single-sequence pass.
ggml_tensor *eval_self_attention(ggml_context *ctx, ggml_cgraph *gf, const eval_batch &batch,
                                 int il, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v,
                                 eval_rope_fn rope, int n_rot, bool alibi,
                                 eval_rope_base_fn rope_base = nullptr, float base = 0.0f);

// The attention scale 1 / sqrt(n_embd / n_head).
float eval_attention_scale(int n_embd, int n_head);

// The columns of y ([n_embd, n_tokens], contiguous) whose logits a pass
// returns: y itself for one sequence (its logits for every position), else
// [n_embd, S] gathered, each sequence's last position. Every column of the
// output projection is the one the full product would give.
ggml_tensor *eval_logit_columns(ggml_context *ctx, const eval_batch &batch, ggml_tensor *y);

// [n_tokens] I32: the position of every token of the batch, each sequence's
// from its n_past on (learned position embeddings).
ggml_tensor *eval_positions(ggml_context *ctx, const eval_batch &batch);
