// A plain double-precision forward pass over a checkpoint's own weights, in
// the published layouts, for the tests that compare the engine's logits and
// text with it.
#pragma once

#include "checkpoint_fixture.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace reference_pass {

using namespace tool_test;

using vec = std::vector<double>;

// y = W x for a row-major [rows, cols] matrix
inline vec matvec(const ck_tensor &w, const vec &x) {
    // Takes weights stored as [outputs, inputs], so x needs at least cols values and the result
    // has rows of them. No bias is added here; callers whose layer has one wrap the call in add().
    const size_t rows = (size_t)w.shape[0], cols = (size_t)w.shape[1];
    vec y(rows, 0.0);
    for (size_t r = 0; r < rows; r++) {
        double s = 0.0;
        for (size_t c = 0; c < cols; c++) {
            s += (double)w.values[r * cols + c] * x[c];
        }
        y[r] = s;
    }
    return y;
}

// The by-value a is the working copy, so the caller's vector stays as it was. The length comes
// from a alone; b must be at least as long.
inline vec add(vec a, const vec &b) {
    for (size_t i = 0; i < a.size(); i++) {
        a[i] += b[i];
    }
    return a;
}

inline vec add(vec a, const ck_tensor &b) {
    for (size_t i = 0; i < a.size(); i++) {
        a[i] += b.values[i];
    }
    return a;
}

// The variance divides by n, not n - 1, and 1e-5 sits inside the square root. A vector of equal
// values therefore gives 0 / sqrt(1e-5), and the result is just the bias b.
inline vec layer_norm(const vec &x, const ck_tensor &g, const ck_tensor &b) {
    double mean = 0.0, var = 0.0;
    for (double v : x) {
        mean += v;
    }
    mean /= (double)x.size();
    for (double v : x) {
        var += (v - mean) * (v - mean);
    }
    var /= (double)x.size();
    vec y(x.size());
    for (size_t i = 0; i < x.size(); i++) {
        y[i] = (x[i] - mean) / std::sqrt(var + 1e-5) * g.values[i] + b.values[i];
    }
    return y;
}

// The tanh approximation of GELU, which differs slightly in value from the erf form; swapping them
// would shift every logit compared with this pass.
inline vec gelu(vec x) {
    for (double &v : x) {
        v = 0.5 * v * (1.0 + std::tanh(0.7978845608028654 * (v + 0.044715 * v * v * v)));
    }
    return x;
}

// Copies row r of a two-dimensional tensor. r is not checked, so a token id must lie below
// shape[0].
inline vec row(const ck_tensor &t, int r) {
    const size_t cols = (size_t)t.shape[1];
    return vec(t.values.begin() + r * cols, t.values.begin() + (r + 1) * cols);
}

// Rotary embedding of one head's vector at position p: adjacent pairs (GPT-J) or
// the two halves of the first n_rot dimensions (GPT-NeoX).
inline void rotate(double *x, int n_rot, int p, bool halves) {
    // Works in place and leaves dimensions from n_rot on unrotated. With n_rot = 4 the pairs are
    // (0,1) and (2,3), or (0,2) and (1,3) with halves; pair 0 turns by p radians and pair 1 by p *
    // 10000^-0.5 = 0.01 p.
    for (int i = 0; i < n_rot / 2; i++) {
        const double theta = (double)p * std::pow(10000.0, -2.0 * i / n_rot);
        const int a = halves ? i : 2 * i, b = halves ? i + n_rot / 2 : 2 * i + 1;
        // Both old values are kept first, because the second line needs x[a] as it was before the
        // first overwrote it.
        const double xa = x[a], xb = x[b];
        x[a] = xa * std::cos(theta) - xb * std::sin(theta);
        x[b] = xa * std::sin(theta) + xb * std::cos(theta);
    }
}

// cp becomes the largest power of two not above n_head. For 6 heads cp = 4: the first four slopes
// are 1/4, 1/16, 1/64, 1/256, and the other two are 1/2 and 1/8.
inline std::vector<double> alibi_slopes(int n_head) {
    int cp = 1;
    while (cp * 2 <= n_head) {
        cp *= 2;
    }
    std::vector<double> s;
    for (int i = 1; i <= cp; i++) {
        s.push_back(std::pow(std::pow(2.0, -8.0 / cp), i));
    }
    // Only odd powers are taken here, since the even ones repeat slopes from the first loop: for
    // cp = 4, (1/2)^2 is the 1/4 already given to head 0.
    for (int i = 0; i < n_head - cp; i++) {
        s.push_back(std::pow(std::pow(2.0, -4.0 / cp), 2 * i + 1));
    }
    return s;
}

// Causal attention over per-position q, k, v of n_head heads of D values.
inline std::vector<vec> attend(const std::vector<vec> &q, const std::vector<vec> &k, const std::vector<vec> &v,
                        int n_head, bool alibi) {
    // Needs at least one position, as the width is read from q[0], and a width divisible by
    // n_head.
    const size_t T = q.size();
    const int D = (int)q[0].size() / n_head;
    const std::vector<double> slopes = alibi_slopes(n_head);
    std::vector<vec> o(T, vec(q[0].size(), 0.0));
    for (size_t t = 0; t < T; t++) {
        for (int h = 0; h < n_head; h++) {
            // Scores exist only for positions 0 to t, which is what makes the attention causal; no
            // mask is needed.
            std::vector<double> s(t + 1);
            double mx = -1e300;
            for (size_t j = 0; j <= t; j++) {
                double d = 0.0;
                for (int i = 0; i < D; i++) {
                    d += q[t][h * D + i] * k[j][h * D + i];
                }
                // The bias uses the key's position j rather than its distance j - t. The two
                // differ by slopes[h] * t, the same for every j, and the softmax cancels it.
                s[j] = d / std::sqrt((double)D) + (alibi ? slopes[h] * (double)j : 0.0);
                mx = std::max(mx, s[j]);
            }
            double z = 0.0;
            for (double &x : s) {
                // Subtracting the maximum makes the largest term exp(0) = 1, so nothing overflows
                // and z is at least 1.
                x = std::exp(x - mx);
                z += x;
            }
            for (size_t j = 0; j <= t; j++) {
                for (int i = 0; i < D; i++) {
                    o[t][h * D + i] += s[j] / z * v[j][h * D + i];
                }
            }
        }
    }
    return o;
}

// Splits a per-head fused q/k/v vector (head by head, q, k, v within a head).
inline void split_fused(const vec &qkv, int n_head, vec &q, vec &k, vec &v) {
    // With 2 heads and D = 2 the 12 values read q0 q0 k0 k0 v0 v0 q1 q1 k1 k1 v1 v1, so head 1
    // finds its q at 6, its k at 8 and its v at 10.
    const int D = (int)qkv.size() / 3 / n_head;
    q.assign(n_head * D, 0.0);
    k = q;
    v = q;
    for (int h = 0; h < n_head; h++) {
        for (int i = 0; i < D; i++) {
            q[h * D + i] = qkv[h * 3 * D + i];
            k[h * D + i] = qkv[h * 3 * D + D + i];
            v[h * D + i] = qkv[h * 3 * D + 2 * D + i];
        }
    }
}

// Logits of the last token, computed from the checkpoint as published.
inline vec reference_logits(const ck_spec &s, const ck_weights &w, const std::vector<int> &tokens) {
    // tokens must not be empty: the result is read from H[T - 1].
    const size_t T = tokens.size();
    const int D = s.embd / s.head;
    std::vector<vec> H(T);
    // The explicit return type hands back a reference; without it each lookup would copy a whole
    // tensor.
    auto W = [&](const std::string &n) -> const ck_tensor & { return w.at(n); };
    if (s.model_type == "gptj") {
        for (size_t t = 0; t < T; t++) {
            H[t] = row(W("transformer.wte.weight"), tokens[t]);
        }
        for (int il = 0; il < s.layer; il++) {
            const std::string l = "transformer.h." + std::to_string(il);
            std::vector<vec> a(T), q(T), k(T), v(T);
            for (size_t t = 0; t < T; t++) {
                a[t] = layer_norm(H[t], W(l + ".ln_1.weight"), W(l + ".ln_1.bias"));
                q[t] = matvec(W(l + ".attn.q_proj.weight"), a[t]);
                k[t] = matvec(W(l + ".attn.k_proj.weight"), a[t]);
                v[t] = matvec(W(l + ".attn.v_proj.weight"), a[t]);
                for (int h = 0; h < s.head; h++) {
                    // Only q and k are rotated, each by its own position, so their dot product
                    // depends on the distance between positions. v carries content and stays
                    // unrotated.
                    rotate(&q[t][h * D], s.rotary_dim, (int)t, false);
                    rotate(&k[t][h * D], s.rotary_dim, (int)t, false);
                }
            }
            const std::vector<vec> o = attend(q, k, v, s.head, false);
            for (size_t t = 0; t < T; t++) {
                const vec attn = matvec(W(l + ".attn.out_proj.weight"), o[t]);
                // The feed-forward part reads a[t], the same normalised input as the attention, so
                // this layout has one layer norm per layer and adds both results to the old H[t].
                const vec ff = add(matvec(W(l + ".mlp.fc_out.weight"),
                                          gelu(add(matvec(W(l + ".mlp.fc_in.weight"), a[t]), W(l + ".mlp.fc_in.bias")))),
                                   W(l + ".mlp.fc_out.bias"));
                H[t] = add(add(H[t], attn), ff);
            }
        }
        const vec y = layer_norm(H[T - 1], W("transformer.ln_f.weight"), W("transformer.ln_f.bias"));
        return add(matvec(W("lm_head.weight"), y), W("lm_head.bias"));
    }
    // Any model type other than gptj and gpt_neox takes the word_embeddings layout from here on.
    const bool neox = s.model_type == "gpt_neox";
    const std::string emb = neox ? "gpt_neox.embed_in.weight" : "word_embeddings.weight";
    for (size_t t = 0; t < T; t++) {
        H[t] = row(W(emb), tokens[t]);
        if (!neox) {
            H[t] = layer_norm(H[t], W("word_embeddings_layernorm.weight"), W("word_embeddings_layernorm.bias"));
        }
    }
    // Truncates to whole dimensions: D = 16 with rotary_pct 0.25 rotates 4. Used only when neox is
    // set.
    const int n_rot = (int)(D * s.rotary_pct);
    for (int il = 0; il < s.layer; il++) {
        const std::string l = neox ? "gpt_neox.layers." + std::to_string(il) : "h." + std::to_string(il);
        const std::string att = neox ? l + ".attention" : l + ".self_attention";
        std::vector<vec> q(T), k(T), v(T);
        for (size_t t = 0; t < T; t++) {
            const vec a = layer_norm(H[t], W(l + ".input_layernorm.weight"), W(l + ".input_layernorm.bias"));
            split_fused(add(matvec(W(att + ".query_key_value.weight"), a), W(att + ".query_key_value.bias")), s.head,
                        q[t], k[t], v[t]);
            if (neox) {
                for (int h = 0; h < s.head; h++) {
                    rotate(&q[t][h * D], n_rot, (int)t, true);
                    rotate(&k[t][h * D], n_rot, (int)t, true);
                }
            }
        }
        // Position enters one way per layout: through the rotation above for neox, through the
        // slopes otherwise.
        const std::vector<vec> o = attend(q, k, v, s.head, !neox);
        for (size_t t = 0; t < T; t++) {
            const vec attn = add(matvec(W(att + ".dense.weight"), o[t]), W(att + ".dense.bias"));
            // Normalises its own input, so the caller decides whether it sees the state before or
            // after attention.
            auto mlp = [&](const vec &x) {
                const vec z = layer_norm(x, W(l + ".post_attention_layernorm.weight"),
                                         W(l + ".post_attention_layernorm.bias"));
                return add(matvec(W(l + ".mlp.dense_4h_to_h.weight"),
                                  gelu(add(matvec(W(l + ".mlp.dense_h_to_4h.weight"), z), W(l + ".mlp.dense_h_to_4h.bias")))),
                           W(l + ".mlp.dense_4h_to_h.bias"));
            };
            if (neox && s.parallel) {
                // Both uses of H[t] on the right read the old state, as the assignment comes last;
                // the MLP does not see the attention output.
                H[t] = add(add(H[t], attn), mlp(H[t]));
            } else {
                // Sequential form: the MLP reads the state with attention already added, and its
                // result is added to that same state.
                const vec r = add(H[t], attn);
                H[t] = add(r, mlp(r));
            }
        }
    }
    if (neox) {
        const vec y = layer_norm(H[T - 1], W("gpt_neox.final_layer_norm.weight"), W("gpt_neox.final_layer_norm.bias"));
        return matvec(W("embed_out.weight"), y);
    }
    const vec y = layer_norm(H[T - 1], W("ln_f.weight"), W("ln_f.bias"));
    // The embedding matrix doubles as the output projection, giving one logit per embedding row,
    // with no bias.
    return matvec(W("word_embeddings.weight"), y);
}

} // namespace reference_pass
