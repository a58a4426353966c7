// The three forward passes against a plain double-precision reference written
// here from the models' definitions (rotary embeddings, ALiBi, residual
// arrangements), for prompts fed in one batch and token by token; the
// key/value memory contract; the evaluation buffer; the graph sizes the
// loaders rely on.
#include "checkpoint/checkpoint.h"
#include "checkpoint/quantize_model.h"
#include "checkpoint_fixture.h"
#include "ggml/ggml-impl.h"
#include "model_test_util.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace model_test;

namespace {

// ---------------------------------------------------------------- reference

using vec = std::vector<double>;

// A weight widened to double, row after row.
struct dmat {
    // Element i of row j is v[j * ne0 + i], the order ggml keeps: ne0 is the length of a row and
    // ne1 the number of rows. A vector is a matrix of one row.
    int ne0 = 0, ne1 = 0;
    vec v;
};

// Reads f32 and f16 tensors whose rows lie one behind the other; any other type is reported as a
// failure. That keeps 4-bit models out of the tests that compare with a reference pass.
dmat widen(const ggml_tensor *t) {
    dmat m;
    m.ne0 = t->ne[0];
    m.ne1 = t->ne[1];
    const size_t n = (size_t)m.ne0 * m.ne1;
    m.v.resize(n);
    for (size_t i = 0; i < n; i++) {
        if (t->type == GGML_TYPE_F32) {
            m.v[i] = ((const float *)t->data)[i];
        } else {
            EXPECT_EQ(t->type, GGML_TYPE_F16);
            m.v[i] = ggml_fp16_to_fp32(((const ggml_fp16_t *)t->data)[i]);
        }
    }
    return m;
}

// Each row of w gives one output, so the result has ne1 values and x needs ne0 of them. The sums
// run in double, which makes rounding here negligible beside the engine's single precision.
vec matvec(const dmat &w, const vec &x) {
    vec y(w.ne1, 0.0);
    for (int j = 0; j < w.ne1; j++) {
        double s = 0;
        for (int i = 0; i < w.ne0; i++) {
            s += w.v[(size_t)j * w.ne0 + i] * x[i];
        }
        y[j] = s;
    }
    return y;
}

vec add(const vec &a, const vec &b) {
    vec y(a.size());
    for (size_t i = 0; i < a.size(); i++) {
        y[i] = a[i] + b[i];
    }
    return y;
}

// Shifts x to mean 0 and scales it to variance 1 before weight and bias are applied. The variance
// divides by the count, not by count - 1, and 1e-5 sits inside the root, so a constant x causes no
// division by zero: {1, 3} has mean 2 and variance 1 and becomes about {-1, 1}.
vec layer_norm(const vec &x, const dmat &w, const dmat &b) {
    double mean = 0, var = 0;
    for (double v : x) mean += v;
    mean /= x.size();
    for (double v : x) var += (v - mean) * (v - mean);
    var /= x.size();
    vec y(x.size());
    for (size_t i = 0; i < x.size(); i++) {
        y[i] = (x[i] - mean) / std::sqrt(var + 1e-5) * w.v[i] + b.v[i];
    }
    return y;
}

// The tanh approximation of GELU, not the exact form with the error function; 0.79788456 is sqrt(2
// / pi). For v = 1 the argument is 0.8336, its tanh 0.6824 and the result 0.8412.
vec gelu(const vec &x) {
    vec y(x.size());
    for (size_t i = 0; i < x.size(); i++) {
        const double v = x[i];
        y[i] = 0.5 * v * (1.0 + std::tanh(0.79788456 * (v + 0.044715 * v * v * v)));
    }
    return y;
}

// Rotates the first n_rot dimensions of each head: adjacent pairs (GPT-J) or
// the two halves of the rotated part (GPT-NeoX).
void rotate(vec &x, int n_head, int n_rot, int pos, bool halves, double base = 10000.0) {
    // x holds the heads one behind the other, D values each, so n_head must be the number of heads
    // in this vector: for grouped keys that is the smaller key/value count.
    const int D = (int)x.size() / n_head;
    for (int h = 0; h < n_head; h++) {
        double *r = x.data() + (size_t)h * D;
        for (int f = 0; f < n_rot / 2; f++) {
            // The angle grows with the position and falls with the pair: with n_rot 8 and base
            // 10000, pair 0 turns by pos, pair 1 by pos / 10 and pair 2 by pos / 100. At position
            // 0 nothing is rotated.
            const double theta = pos * std::pow(base, -2.0 * f / n_rot);
            // With n_rot 8, pair 1 is made of dimensions 2 and 3 in the adjacent layout and of 1
            // and 5 in the halves layout. Dimensions from n_rot on are in no pair and stay as they
            // are.
            const int i0 = halves ? f : 2 * f;
            const int i1 = halves ? f + n_rot / 2 : 2 * f + 1;
            const double a = r[i0], b = r[i1];
            r[i0] = a * std::cos(theta) - b * std::sin(theta);
            r[i1] = a * std::sin(theta) + b * std::cos(theta);
        }
    }
}

double alibi_slope(int n_head, int h) {
    // m becomes the largest power of two not above n_head. The first m heads take the powers of
    // 2^(-8/m); the others take the odd powers of 2^(-4/m). For 6 heads m is 4: heads 0 to 3 get
    // 1/4, 1/16, 1/64 and 1/256, heads 4 and 5 get 1/2 and 1/8.
    int m = 1;
    while (m * 2 <= n_head) m *= 2;
    const double m0 = std::pow(2.0, -8.0 / m), m1 = std::pow(2.0, -4.0 / m);
    return h < m ? std::pow(m0, h + 1) : std::pow(m1, 2 * (h - m) + 1);
}

// Causal attention of the query at position keys.size() - 1 over all cached
// keys; with n_head_kv key/value heads, query head h reads head h / (n_head / n_head_kv).
vec attend(const vec &q, const std::vector<vec> &keys, const std::vector<vec> &values, int n_head,
           bool alibi, int n_head_kv = 0) {
    const int D = (int)q.size() / n_head;
    // Number of query heads sharing one key/value head; the default 0 means one each. With 4 heads
    // and 2 key/value heads group is 2, and h / group sends heads 0 and 1 to head 0, heads 2 and 3
    // to head 1.
    const int group = n_head_kv > 0 ? n_head / n_head_kv : 1;
    vec o(q.size(), 0.0);
    const double scale = 1.0 / std::sqrt((double)D);
    for (int h = 0; h < n_head; h++) {
        vec s(keys.size());
        // The largest score is subtracted before exponentiating: the softmax ratios do not change,
        // and exp gets no argument above 0, so it cannot overflow.
        double mx = -INFINITY;
        for (size_t j = 0; j < keys.size(); j++) {
            double d = 0;
            for (int i = 0; i < D; i++) d += q[h * D + i] * keys[j][h / group * D + i];
            // The ALiBi term is slope times the key's own position rather than minus the distance
            // to the query. The two differ by the same amount for all keys of a head, which the
            // softmax cancels.
            s[j] = d * scale + (alibi ? alibi_slope(n_head, h) * j : 0.0);
            mx = std::max(mx, s[j]);
        }
        double sum = 0;
        for (double &v : s) sum += (v = std::exp(v - mx));
        for (size_t j = 0; j < keys.size(); j++) {
            for (int i = 0; i < D; i++) o[h * D + i] += s[j] / sum * values[j][h / group * D + i];
        }
    }
    return o;
}

struct ref_cache {
    // Grows by one key and one value per token. A pass pushes the current token's pair before it
    // calls attend, so the token sees itself and the earlier ones, and no causal mask is needed.
    std::vector<std::vector<vec>> k, v; // [layer][position]
};

// The logits of the last token of ids, positions 0 ... size - 1.
vec reference_gptj(const family_model &m, const std::vector<int> &ids) {
    auto W = [&](const ggml_tensor *t) { return widen(t); };
    ref_cache c;
    c.k.resize(m.hp.n_layer), c.v.resize(m.hp.n_layer);
    const dmat wte = W(m.tok_embd);
    vec logits;
    for (size_t p = 0; p < ids.size(); p++) {
        vec h(wte.v.begin() + (size_t)ids[p] * m.hp.n_embd, wte.v.begin() + (size_t)(ids[p] + 1) * m.hp.n_embd);
        for (int il = 0; il < m.hp.n_layer; il++) {
            const model_layer &L = m.layers[il];
            // GPT-J has one norm per block: a feeds the attention and the feed-forward part alike,
            // and both results are added to the unnormalised h at the end.
            const vec a = layer_norm(h, W(L.attn_norm_w), W(L.attn_norm_b));
            vec q = matvec(W(L.q_w), a), k = matvec(W(L.k_w), a);
            // Queries and keys are rotated, values are not. The rotated key is what goes into the
            // cache, so later tokens need no second rotation.
            rotate(q, m.hp.n_head, m.hp.n_rot, (int)p, false);
            rotate(k, m.hp.n_head, m.hp.n_rot, (int)p, false);
            c.k[il].push_back(k);
            c.v[il].push_back(matvec(W(L.v_w), a));
            const vec A = matvec(W(L.o_w), attend(q, c.k[il], c.v[il], m.hp.n_head, false));
            const vec F = add(matvec(W(L.down_w),
                                     gelu(add(matvec(W(L.up_w), a), W(L.up_b).v))),
                              W(L.down_b).v);
            h = add(add(F, A), h);
        }
        // Computed for each position and overwritten by the next, so the value returned is that of
        // the last token. The output matrix of GPT-J has a bias.
        logits = add(matvec(W(m.output), layer_norm(h, W(m.out_norm_w), W(m.out_norm_b))),
                     W(m.output_b).v);
    }
    return logits;
}

vec reference_gptneox(const family_model &m, const std::vector<int> &ids) {
    auto W = [&](const ggml_tensor *t) { return widen(t); };
    ref_cache c;
    c.k.resize(m.hp.n_layer), c.v.resize(m.hp.n_layer);
    const dmat emb = W(m.tok_embd);
    vec logits;
    for (size_t p = 0; p < ids.size(); p++) {
        vec h(emb.v.begin() + (size_t)ids[p] * m.hp.n_embd, emb.v.begin() + (size_t)(ids[p] + 1) * m.hp.n_embd);
        for (int il = 0; il < m.hp.n_layer; il++) {
            const model_layer &L = m.layers[il];
            const vec a = layer_norm(h, W(L.attn_norm_w), W(L.attn_norm_b));
            // Unlike GPT-J, the query, key and value projections have biases; those of query and
            // key are added before the rotation and so are rotated with the rest.
            vec q = add(matvec(W(L.q_w), a), W(L.q_b).v);
            vec k = add(matvec(W(L.k_w), a), W(L.k_b).v);
            rotate(q, m.hp.n_head, m.hp.n_rot, (int)p, true);
            rotate(k, m.hp.n_head, m.hp.n_rot, (int)p, true);
            c.k[il].push_back(k);
            c.v[il].push_back(add(matvec(W(L.v_w), a), W(L.v_b).v));
            const vec A = add(matvec(W(L.o_w), attend(q, c.k[il], c.v[il], m.hp.n_head, false)),
                              W(L.o_b).v);
            // The feed-forward part with its own norm in front. As a function of x it can be
            // applied to h or to h plus the attention's result, which is the whole difference
            // between the residual arrangements below.
            auto FF = [&](const vec &x) {
                const vec z = layer_norm(x, W(L.ffn_norm_w),
                                         W(L.ffn_norm_b));
                const vec g = gelu(add(matvec(W(L.up_w), z), W(L.up_b).v));
                return add(matvec(W(L.down_w), g), W(L.down_b).v);
            };
            // 1 adds attention and feed-forward of the same h; 0 lets the feed-forward see the
            // attention's result. For any other value neither branch runs and h leaves the block
            // as it came, so with 2 the logits are those of a model without blocks, which the
            // engine is expected to match.
            if (m.hp.use_parallel_residual == 1) {
                h = add(h, add(A, FF(h)));
            } else if (m.hp.use_parallel_residual == 0) {
                const vec R = add(A, h);
                h = add(FF(R), R);
            }
        }
        logits = matvec(W(m.output),
                        layer_norm(h, W(m.out_norm_w), W(m.out_norm_b)));
    }
    return logits;
}

vec reference_bloom(const family_model &m, const std::vector<int> &ids) {
    auto W = [&](const ggml_tensor *t) { return widen(t); };
    ref_cache c;
    c.k.resize(m.hp.n_layer), c.v.resize(m.hp.n_layer);
    const dmat emb = W(m.tok_embd);
    const int E = m.hp.n_embd;
    vec logits;
    for (size_t p = 0; p < ids.size(); p++) {
        vec h(emb.v.begin() + (size_t)ids[p] * E, emb.v.begin() + (size_t)(ids[p] + 1) * E);
        // BLOOM normalises the embedding before the first block; its positions enter later,
        // through the ALiBi term of attend.
        h = layer_norm(h, W(m.embd_norm_w), W(m.embd_norm_b));
        for (int il = 0; il < m.hp.n_layer; il++) {
            const model_layer &L = m.layers[il];
            const vec a = layer_norm(h, W(L.attn_norm_w), W(L.attn_norm_b));
            // One matrix yields query, key and value as three stretches of E values: [0, E), [E,
            // 2E) and [2E, 3E).
            const vec qkv = add(matvec(W(L.qkv_w), a), W(L.qkv_b).v);
            const vec q(qkv.begin(), qkv.begin() + E);
            c.k[il].emplace_back(qkv.begin() + E, qkv.begin() + 2 * E);
            c.v[il].emplace_back(qkv.begin() + 2 * E, qkv.end());
            const vec A = add(matvec(W(L.o_w), attend(q, c.k[il], c.v[il], m.hp.n_head, true)),
                              W(L.o_b).v);
            const vec R = add(A, h);
            // The second norm is taken of R, the block's input plus the attention's result, so the
            // two halves of the block follow one another.
            const vec z = layer_norm(R, W(L.ffn_norm_w), W(L.ffn_norm_b));
            const vec g = gelu(add(matvec(W(L.up_w), z), W(L.up_b).v));
            h = add(add(matvec(W(L.down_w), g), W(L.down_b).v), R);
        }
        logits = matvec(W(m.output), layer_norm(h, W(m.out_norm_w), W(m.out_norm_b)));
    }
    return logits;
}

vec reference_gpt2(const family_model &m, const std::vector<int> &ids) {
    auto W = [&](const ggml_tensor *t) { return widen(t); };
    ref_cache c;
    c.k.resize(m.hp.n_layer), c.v.resize(m.hp.n_layer);
    const dmat emb = W(m.tok_embd), pos = W(m.pos_embd);
    const int E = m.hp.n_embd;
    vec logits;
    for (size_t p = 0; p < ids.size(); p++) {
        vec h(emb.v.begin() + (size_t)ids[p] * E, emb.v.begin() + (size_t)(ids[p] + 1) * E);
        // The learned vector for position p is added to the token's embedding; no rotation or
        // ALiBi term follows in this pass. p must be below the number of rows in pos_embd.
        h = add(h, vec(pos.v.begin() + p * E, pos.v.begin() + (p + 1) * E));
        for (int il = 0; il < m.hp.n_layer; il++) {
            const model_layer &L = m.layers[il];
            const vec a = layer_norm(h, W(L.attn_norm_w), W(L.attn_norm_b));
            const vec qkv = add(matvec(W(L.qkv_w), a), W(L.qkv_b).v);
            const vec q(qkv.begin(), qkv.begin() + E);
            c.k[il].emplace_back(qkv.begin() + E, qkv.begin() + 2 * E);
            c.v[il].emplace_back(qkv.begin() + 2 * E, qkv.end());
            const vec R = add(add(matvec(W(L.o_w), attend(q, c.k[il], c.v[il], m.hp.n_head, false)),
                                  W(L.o_b).v),
                              h);
            const vec z = layer_norm(R, W(L.ffn_norm_w), W(L.ffn_norm_b));
            const vec g = gelu(add(matvec(W(L.up_w), z), W(L.up_b).v));
            h = add(add(matvec(W(L.down_w), g), W(L.down_b).v), R);
        }
        // The output reuses the embedding matrix: each logit is the product of the final state
        // with one token's embedding row.
        logits = matvec(emb, layer_norm(h, W(m.out_norm_w), W(m.out_norm_b)));
    }
    return logits;
}

// Divides by the root of the mean square; unlike layer_norm it subtracts no mean and has no bias.
// {3, 4} has a mean square of 12.5 and becomes about {0.85, 1.13} times the weight.
vec rms_norm(const vec &x, const dmat &w, double eps) {
    double ss = 0;
    for (double v : x) ss += v * v;
    vec y(x.size());
    for (size_t i = 0; i < x.size(); i++) y[i] = x[i] / std::sqrt(ss / x.size() + eps) * w.v[i];
    return y;
}

vec reference_llama(const family_model &m, const std::vector<int> &ids) {
    auto W = [&](const ggml_tensor *t) { return widen(t); };
    const model_hparams &hp = m.hp;
    // Both reals are kept in integer header fields as bit patterns, so they have to be decoded;
    // used as they stand they would be huge integers.
    const double eps = family_real(hp.norm_eps), base = family_real(hp.rope_theta);
    const int E = hp.n_embd, D = E / hp.n_head;
    ref_cache c;
    c.k.resize(hp.n_layer), c.v.resize(hp.n_layer);
    const dmat emb = W(m.tok_embd);
    vec logits;
    for (size_t p = 0; p < ids.size(); p++) {
        vec h(emb.v.begin() + (size_t)ids[p] * E, emb.v.begin() + (size_t)(ids[p] + 1) * E);
        for (int il = 0; il < hp.n_layer; il++) {
            const model_layer &L = m.layers[il];
            auto proj = [&](const ggml_tensor *w, const ggml_tensor *b, const vec &x) {
                return b ? add(matvec(W(w), x), W(b).v) : matvec(W(w), x);
            };
            const vec a = rms_norm(h, W(L.attn_norm_w), eps);
            vec q = proj(L.q_w, L.q_b, a), k = proj(L.k_w, L.k_b, a);
            // The whole head width is rotated here, in the halves layout. The key vector has just
            // n_head_kv heads of the same width D, so it is passed with that count; n_head would
            // give a wrong width.
            rotate(q, hp.n_head, D, (int)p, true, base);
            rotate(k, hp.n_head_kv, D, (int)p, true, base);
            c.k[il].push_back(k);
            c.v[il].push_back(proj(L.v_w, L.v_b, a));
            h = add(matvec(W(L.o_w), attend(q, c.k[il], c.v[il], hp.n_head, false, hp.n_head_kv)), h);
            const vec z = rms_norm(h, W(L.ffn_norm_w), eps);
            vec g = matvec(W(L.gate_w), z);
            const vec u = matvec(W(L.up_w), z);
            // SiLU of the gate, g / (1 + exp(-g)), multiplied value by value with the second
            // projection u. The feed-forward part of this family has no biases.
            for (size_t i = 0; i < g.size(); i++) g[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
            h = add(matvec(W(L.down_w), g), h);
        }
        // A tied model has no output tensor; its embedding serves as the output matrix.
        logits = matvec(W(m.output ? m.output : m.tok_embd), rms_norm(h, W(m.out_norm_w), eps));
    }
    return logits;
}

// ---------------------------------------------------------------- engine side

// A model written from a description and loaded with its family's loader;
// freed with the object.
struct loaded {
    // A reference to the family, taken through the spec's pointer, so the spec itself may be a
    // temporary as in loaded lm(spec_of(...)); the family has to outlive the object.
    const family &f;
    family_model m;
    gpt_vocab vocab;
    explicit loaded(const model_spec &spec) : f(*spec.fam) {
        temp_file file(model_bytes(spec));
        const load_result r = load_captured(
            [this](const std::string &p, family_model &model, gpt_vocab &v, int n_ctx) {
                return model_load(f, p, model, v, n_ctx);
            },
            file.path, m, vocab);
        // GoogleTest's ASSERT macros cannot be used in a constructor, hence EXPECT: a failed load
        // is recorded and the test goes on.
        EXPECT_TRUE(r.ok) << r.err;
    }
    // evaluates quietly (the GPT-NeoX pass may print its residual lines)
    bool eval(int n_threads, int n_past, const std::vector<int> &ids, std::vector<float> &logits,
              size_t &mpt) {
        testing::internal::CaptureStdout();
        const bool ok = family_eval_one(f, m, n_threads, n_past, ids, logits, mpt);
        testing::internal::GetCapturedStdout();
        return ok;
    }
    bool eval(int n_threads, const std::vector<eval_input> &seqs,
              std::vector<std::vector<float>> &logits, size_t &mpt) {
        testing::internal::CaptureStdout();
        const bool ok = family_eval(f, m, n_threads, seqs, logits, mpt);
        testing::internal::GetCapturedStdout();
        return ok;
    }
    // Works on a copy and lets the family fill in the values that follow from the header, such as
    // the feed-forward width; the functions that measure a pass are given this completed form.
    model_hparams hparams() const {
        model_hparams hp = m.hp;
        std::string why;
        f.derive(hp, why);
        return hp;
    }
};

model_spec spec_of(const std::string &family, int ftype) {
    model_spec s = tiny_spec(family, ftype);
    s.hp.n_vocab = 96;
    s.hp.n_embd = 64;
    s.hp.n_head = 4;
    s.hp.n_layer = 2;
    s.hp.n_rot = 8; // half of the head width: the rest must stay unrotated
    s.seed = 11;
    // A width of 48 gives 4 * 48 = 192, rounded up to 200 as the next multiple of 40. Six heads
    // leave heads 4 and 5 on the second series of slopes. 48 is no multiple of 32, so a 4-bit
    // model needs another width.
    if (family == "bloom") {
        // slopes beyond the power of two; n_ff 200
        s.hp.n_embd = 48, s.hp.n_head = 6, s.hp.n_mult = 40;
    }
    return s;
}

double max_abs_diff(const std::vector<float> &a, const vec &b) {
    EXPECT_EQ(a.size(), b.size());
    double d = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
}

// Seven distinct tokens, with the first and the last id of the 96-token vocabulary among them.
const std::vector<int> prompt = {17, 4, 95, 33, 3, 60, 0};

// The reference pass of each family.
vec reference(const family_model &m, const std::vector<int> &ids, const family &f) {
    // A name not listed ends in the BLOOM pass, so a new family in the table needs an arm of its
    // own here before it is compared.
    const std::string name = f.name;
    return name == "gptj"      ? reference_gptj(m, ids)
           : name == "gptneox" ? reference_gptneox(m, ids)
           : name == "gpt2"    ? reference_gpt2(m, ids)
           : name == "llama"   ? reference_llama(m, ids)
                               : reference_bloom(m, ids);
}

void check_against_reference(const model_spec &spec, double tol) {
    loaded lm(spec);
    const vec ref = reference(lm.m, prompt, *spec.fam);

    for (int n_threads : {1, 3}) {
        SCOPED_TRACE("threads " + std::to_string(n_threads));
        // step starts with five values of 7 so that the pass must resize and overwrite what it is
        // given; the size is checked after the loop.
        std::vector<float> batch, step(5, 7.0f);
        size_t mpt = 0;
        ASSERT_TRUE(lm.eval(n_threads, 0, prompt, batch, mpt));
        EXPECT_GT(mpt, 0u);
        EXPECT_LT(max_abs_diff(batch, ref), tol);

        // n_past is the token's position. The run begins again at 0 and overwrites the memory rows
        // of the batch above, so each step reads the rows written by the steps before it.
        for (size_t p = 0; p < prompt.size(); p++) {
            ASSERT_TRUE(lm.eval(n_threads, (int)p, {prompt[p]}, step, mpt));
        }
        ASSERT_EQ(step.size(), (size_t)spec.hp.n_vocab);
        EXPECT_LT(max_abs_diff(step, ref), tol);
        if (n_threads == 1) {
            // one task sums every product in the same order either way
            EXPECT_EQ(memcmp(batch.data(), step.data(), batch.size() * sizeof(float)), 0);
        }

        // three then four: the memory rows of the first call are read by the second
        std::vector<float> split;
        // The same vector takes both results; the second call, at n_past 3, leaves the logits of
        // the seventh token, which is what the reference returns.
        ASSERT_TRUE(lm.eval(n_threads, 0, {prompt.begin(), prompt.begin() + 3}, split, mpt));
        ASSERT_TRUE(lm.eval(n_threads, 3, {prompt.begin() + 3, prompt.end()}, split, mpt));
        EXPECT_LT(max_abs_diff(split, ref), tol);
    }
}

} // namespace

TEST(Models, GptjMatchesTheReference) {
    check_against_reference(spec_of("gptj", 0), 1e-2);
    check_against_reference(spec_of("gptj", 1), 1e-2);
}

TEST(Models, GptneoxMatchesTheReferenceInEveryResidualArrangement) {
    // 2 is neither of the two known arrangements; the engine must then pass the hidden state
    // through the blocks unchanged, as the reference does.
    for (int par : {1, 0, 2}) {
        SCOPED_TRACE("use_parallel_residual " + std::to_string(par));
        model_spec s = spec_of("gptneox", 0);
        s.hp.use_parallel_residual = par;
        check_against_reference(s, 1e-2);
    }
    check_against_reference(spec_of("gptneox", 1), 1e-2);
}

TEST(Models, BloomMatchesTheReference) {
    check_against_reference(spec_of("bloom", 0), 1e-2);
    check_against_reference(spec_of("bloom", 1), 1e-2);
}

// Every feature of the LLaMA row: groups of query heads on one key/value head
// (and one each), the rotary base, biases, a tied or separate output.
TEST(Models, LlamaMatchesTheReferenceWithEveryFeature) {
    struct variant {
        int32_t n_head_kv, attn_bias, tied_output;
        float theta;
    };
    // Four query heads on two key/value heads, on four, and on one: groups of two, one and four.
    // Biases appear in the second variant and a tied output in the first.
    for (const variant &v : {variant{2, 0, 1, 100000.0f}, variant{4, 1, 0, 10000.0f},
                             variant{1, 0, 0, 500000.0f}}) {
        SCOPED_TRACE("n_head_kv " + std::to_string(v.n_head_kv) + " bias " +
                     std::to_string(v.attn_bias) + " tied " + std::to_string(v.tied_output));
        model_spec s = spec_of("llama", 0);
        s.hp.n_head_kv = v.n_head_kv, s.hp.attn_bias = v.attn_bias;
        s.hp.tied_output = v.tied_output, s.hp.rope_theta = family_real_bits(v.theta);
        check_against_reference(s, 1e-2);
    }
    check_against_reference(spec_of("llama", 1), 1e-2);
}

TEST(Models, Gpt2MatchesTheReference) {
    check_against_reference(spec_of("gpt2", 0), 1e-2);
    check_against_reference(spec_of("gpt2", 1), 1e-2);
}

// A model without blocks is the embedding, the final norm and the output;
// BLOOM's arena estimate alone would not hold its eight tensors.
TEST(Models, ModelsWithoutLayersRun) {
    for (const family *fam : family_table()) {
        SCOPED_TRACE(fam->name);
        model_spec s = spec_of(fam->name, 0);
        // No block runs, so the key/value memories have no elements and attention and rotation do
        // not matter. Without layers to gather rounding errors the tolerance can be ten times
        // tighter.
        s.hp.n_layer = 0;
        std::vector<float> logits;
        size_t mpt = 0;
        loaded lm(s);
        ASSERT_TRUE(lm.eval(2, 0, prompt, logits, mpt));
        EXPECT_LT(max_abs_diff(logits, reference(lm.m, prompt, *fam)), 1e-3);
    }
}

// Evaluating again at n_past 0 overwrites the rows and gives the same bits;
// the per-token figure is set by the first call only.
TEST(Models, MemoryRowsAreOverwrittenAndTheFigureIsKept) {
    loaded lm(spec_of("gptj", 0));
    std::vector<float> first, other, again;
    size_t mpt = 0;
    ASSERT_TRUE(lm.eval(2, 0, {5, 6, 7}, first, mpt));
    const size_t learned = mpt;
    EXPECT_GT(learned, 0u);
    // A longer prompt in between leaves foreign values in memory rows 3 and 4 as well. The
    // repeated run must not read them, since it writes just rows 0 to 2.
    ASSERT_TRUE(lm.eval(2, 0, {9, 1, 2, 8, 8}, other, mpt));
    ASSERT_TRUE(lm.eval(2, 0, {5, 6, 7}, again, mpt));
    EXPECT_EQ(mpt, learned);
    EXPECT_EQ(memcmp(first.data(), again.data(), first.size() * sizeof(float)), 0);
    EXPECT_NE(memcmp(first.data(), other.data(), first.size() * sizeof(float)), 0);
}

TEST(Models, BatchesThePassCannotRunAreRefused) {
    loaded lm(spec_of("bloom", 0));
    std::vector<float> logits;
    size_t mpt = 0;
    struct row {
        int n_past;
        std::vector<int> ids;
        const char *err;
    };
    // The context holds positions 0 to 511: 3 tokens from 510 on would end at 512, one too far.
    // Ids run from 0 to 95, so 96 is the first one refused.
    const std::vector<row> rows = {
        {510, {1, 2, 3}, "bloom_eval: a batch of 3 tokens at n_past = 510 does not fit the context of 512\n"},
        {-1, {1}, "bloom_eval: a batch of 1 tokens at n_past = -1 does not fit the context of 512\n"},
        {0, {}, "bloom_eval: a batch of 0 tokens at n_past = 0 does not fit the context of 512\n"},
        {0, {1, 96}, "bloom_eval: token id 96 is outside the vocabulary of 96 tokens\n"},
        {0, {-3}, "bloom_eval: token id -3 is outside the vocabulary of 96 tokens\n"},
    };
    for (const row &r : rows) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(lm.eval(1, r.n_past, r.ids, logits, mpt));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.err);
    }
    // more threads than the executor's 32-bit work buffer can serve (the
    // half-precision products need one, a line per thread)
    loaded half(spec_of("bloom", 1));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(half.eval(1 << 28, 0, {1, 2}, logits, mpt));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "bloom_eval: the work buffer for 268435456 threads and 2 tokens would exceed 2 GiB\n");
    EXPECT_EQ(mpt, 0u);
    // the last position of the context is still usable
    ASSERT_TRUE(lm.eval(1, 509, {1, 2, 3}, logits, mpt));
}

// The growth rule of the learned figure: 268435456 bytes hold 8 tokens of
// 20000000 bytes; 16 tokens grow the buffer to 1.1 times their need, once.
TEST(Models, BufferGrowsByTheLearnedFigure) {
    loaded lm(spec_of("gptj", 0));
    // The buffer belongs to the family and is shared by its models, so what earlier tests left in
    // it has to be replaced by a known size.
    eval_buffer &buf = eval_buffer_of(gptj_family());
    std::vector<float> logits;
    size_t mpt = 0;
    ASSERT_TRUE(lm.eval(1, 0, {1}, logits, mpt)); // allocates the buffer
    // data and size have to change together. The pass may reallocate this block itself, so the
    // replacement must come from malloc as well.
    free(buf.data);
    buf.size = 268435456;
    buf.data = malloc(buf.size);

    // A figure that is not 0 is taken as already learned. 8 tokens need 160000000 bytes and fit;
    // 16 need 320000000 and do not, so the size becomes 352000000, which the third call finds
    // sufficient.
    mpt = 20000000;
    ASSERT_TRUE(lm.eval(1, 0, std::vector<int>(8, 1), logits, mpt));
    EXPECT_EQ(buf.size, 268435456u);
    ASSERT_TRUE(lm.eval(1, 0, std::vector<int>(16, 1), logits, mpt));
    EXPECT_EQ(buf.size, 352000000u);
    ASSERT_TRUE(lm.eval(1, 0, std::vector<int>(16, 1), logits, mpt));
    EXPECT_EQ(buf.size, 352000000u);
    EXPECT_EQ(mpt, 20000000u);
}

// A batch late in the context: the attention's scores live in the node's own
// buffers, so the arena it needs is the learned figure's, and the pass runs
// in a buffer of that size without growing it.
TEST(Models, LateLargeBatchesGetTheArenaTheyNeed) {
    model_spec s = spec_of("gptj", 0);
    s.hp.n_embd = 32, s.hp.n_head = 16, s.hp.n_rot = 2; // many heads: scores dominate
    loaded lm(s);
    // The pass at n_past 500 also attends to rows 4 to 499, which no evaluation has written; zeros
    // give them a defined content.
    memset(lm.m.key_memory->data, 0, ggml_nbytes(lm.m.key_memory));
    memset(lm.m.value_memory->data, 0, ggml_nbytes(lm.m.value_memory));

    std::vector<float> logits;
    size_t mpt = 0;
    ASSERT_TRUE(lm.eval(4, 0, {0, 1, 2, 3}, logits, mpt));

    eval_buffer &buf = eval_buffer_of(gptj_family());
    const int N = 9, n_past = 500;
    free(buf.data);
    // Sets the buffer to the figure learned from 4 tokens at position 0, times 9, plus one byte.
    // If the need grew with the number of past positions, the pass would have to enlarge it and
    // the size check below would fail.
    buf.size = mpt * N + 1; // what the learned figure alone asks for
    buf.data = malloc(buf.size);
    const size_t learned = buf.size;
    const uint64_t need = eval_bytes_needed(lm.f, lm.hparams(), 4, {{N, n_past}});
    ASSERT_LE(need, buf.size);

    ASSERT_TRUE(lm.eval(4, n_past, std::vector<int>(N, 7), logits, mpt));
    EXPECT_EQ(buf.size, learned);
    for (float v : logits) {
        ASSERT_TRUE(std::isfinite(v));
    }
}

// The bytes the pass measures are those a pass really uses, for every family
// and shape: mem_per_token of a first pass is its arena bytes over N.
TEST(Models, MeasuredArenaIsWhatAPassUses) {
    auto check = [](auto &lm, const char *family) {
        for (int n_threads : {1, 4}) {
            // Pairs of batch size and past positions. Each starts with mpt 0, so the pass measures
            // itself anew, and the estimate is compared after the same division by N that the pass
            // applies.
            for (auto np : std::vector<std::pair<int, int>>{{1, 0}, {4, 0}, {9, 0}, {1, 300}, {9, 400}}) {
                SCOPED_TRACE(std::string(family) + " N " + std::to_string(np.first) + " n_past " +
                             std::to_string(np.second) + " threads " + std::to_string(n_threads));
                std::vector<float> logits;
                size_t mpt = 0;
                ASSERT_TRUE(lm.eval(n_threads, np.second, std::vector<int>(np.first, 3), logits, mpt));
                const uint64_t need =
                    eval_bytes_needed(lm.f, lm.hparams(), n_threads, {{np.first, np.second}});
                EXPECT_EQ(need / np.first, mpt);
            }
        }
    };
    loaded gj(spec_of("gptj", 1));
    check(gj, "gptj");
    for (int par : {0, 1, 2}) {
        model_spec s = spec_of("gptneox", 0);
        s.hp.use_parallel_residual = par;
        loaded nx(s);
        check(nx, "gptneox");
    }
    loaded bl(spec_of("bloom", 0));
    check(bl, "bloom");
}

// The graph counts are measured on the model's own header with one and two
// layers of one to three sequences; they must predict the graph of any depth
// and number of sequences exactly (for batches of two tokens or more).
TEST(Models, GraphCountsPredictTheGraphOfEveryDepth) {
    auto check = [](auto &lm) {
        const model_hparams hp0 = lm.hparams();
        const eval_graph_counts &c = eval_graph_counts_of(lm.f, hp0);
        ASSERT_TRUE(c.ok);
        for (int n_layer : {1, 3}) {
            // Up to four sequences and three layers, beyond the one or two layers and three
            // sequences that were measured, so the counts are tested where they have to
            // extrapolate.
            for (const std::vector<eval_shape> &shapes :
                 std::vector<std::vector<eval_shape>>{{{4, 0}}, {{8, 12}}, {{4, 0}, {8, 4}},
                                                       {{4, 8}, {12, 0}, {4, 4}, {2, 2}}}) {
                SCOPED_TRACE(std::string(lm.f.name) + " layers " + std::to_string(n_layer) +
                             " sequences " + std::to_string(shapes.size()));
                const family_model &model = lm.m; // the build reads its layer count from the batch
                model_hparams hp = hp0;
                hp.n_layer = n_layer;
                ggml_init_params p = {64 << 20, nullptr};
                ggml_context *ctx = ggml_init(p);
                // Allocated on the heap, since the graph record holds its node arrays inside
                // itself; the parentheses zero it, so the counts start at 0.
                ggml_cgraph *gf = new ggml_cgraph();
                eval_batch batch;
                batch.hp = hp;
                batch.n_tokens = 0;
                for (const eval_shape &e : shapes) {
                    // The first field is the sequence's offset in the joined token list, so
                    // n_tokens has to be advanced after this line and not before. The sequences
                    // may share the model's memories because the graph is built but not run.
                    batch.seqs.push_back({batch.n_tokens, e.n_tokens, e.n_past, model.key_memory,
                                          model.value_memory});
                    batch.n_tokens += e.n_tokens;
                }
                batch.ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, batch.n_tokens);
                ggml_build_forward_expand(gf, lm.f.build(model, ctx, gf, batch));
                const int S = (int)shapes.size();
                EXPECT_EQ(gf->n_nodes, c.nodes.at(n_layer, S));
                EXPECT_EQ(gf->n_leafs, c.leafs.at(n_layer, S));
                delete gf;
                ggml_free(ctx);
            }
        }
    };
    model_spec j = spec_of("gptj", 0);
    // The models have three layers because the build walks model.layers up to the batch's layer
    // count, at most 3 here.
    j.hp.n_vocab = 100, j.hp.n_embd = 36, j.hp.n_head = 3, j.hp.n_rot = 6, j.hp.n_layer = 3;
    loaded gj(j);
    check(gj);
    for (int par : {0, 1, 2}) {
        model_spec s = spec_of("gptneox", 1);
        s.hp.use_parallel_residual = par, s.hp.n_layer = 3;
        loaded nx(s);
        check(nx);
    }
    model_spec b = spec_of("bloom", 0);
    b.hp.n_mult = 12, b.hp.n_layer = 3; // n_ff 192
    loaded bl(b);
    check(bl);

    // the loaders' layer limit (85 for BLOOM while the attention was a chain of nodes)
    EXPECT_EQ(eval_max_layers(eval_graph_counts_of(bloom_family(), bl.hparams())), 123);
}

// Sequences evaluated together give each the logits of its own pass, bit for
// bit: a prompt each, of different lengths, then one more token each at its
// own position, on one and on three threads.
TEST(Models, SequencesTogetherGiveTheirOwnLogits) {
    auto check = [](auto &lm) {
        const std::vector<std::vector<int>> prompts = {{17, 4, 95, 33, 3}, {60, 0}, {81, 12, 7}};
        const std::vector<int> next = {9, 31, 2};
        const int S = (int)prompts.size();
        const model_hparams hp = lm.hparams();
        const int64_t elements = (int64_t)hp.n_embd * hp.n_layer * hp.n_ctx;
        // Room for twice the 4 S tensors made below, each with 256 bytes for its header and
        // alignment.
        ggml_init_params p = {(size_t)(4 * S * 2 * (elements * 4 + 256)), nullptr};
        ggml_context *ctx = ggml_init(p);
        std::vector<ggml_tensor *> keys, values;
        for (int s = 0; s < 2 * S; s++) {
            keys.push_back(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, (int)elements));
            values.push_back(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, (int)elements));
        }
        for (int n_threads : {1, 3}) {
            SCOPED_TRACE(std::string(lm.f.name) + " threads " + std::to_string(n_threads));
            size_t mpt = 0;
            std::vector<std::vector<float>> alone(S), together;
            std::vector<std::vector<float>> alone_next(S), together_next;
            std::vector<eval_input> batch, batch_next;
            // Sized in advance because batch and batch_next keep pointers to its elements until
            // the joint passes below; a vector that grew would move them.
            std::vector<std::vector<int>> next_ids(S);
            for (int s = 0; s < S; s++) {
                next_ids[s] = {next[s]};
                // alone, in memories 0 ... S - 1
                std::vector<std::vector<float>> out;
                ASSERT_TRUE(lm.eval(n_threads, {{&prompts[s], 0, keys[s], values[s]}}, out, mpt));
                alone[s] = out[0];
                ASSERT_TRUE(lm.eval(n_threads, {{&next_ids[s], (int)prompts[s].size(), keys[s], values[s]}},
                                    out, mpt));
                alone_next[s] = out[0];
                // together, in memories S ... 2 S - 1
                batch.push_back({&prompts[s], 0, keys[S + s], values[S + s]});
                batch_next.push_back({&next_ids[s], (int)prompts[s].size(), keys[S + s], values[S + s]});
            }
            // The joint pass for the prompts has to come first: it fills the rows the joint pass
            // for the next tokens attends to.
            ASSERT_TRUE(lm.eval(n_threads, batch, together, mpt));
            ASSERT_TRUE(lm.eval(n_threads, batch_next, together_next, mpt));
            ASSERT_EQ(together.size(), (size_t)S);
            for (int s = 0; s < S; s++) {
                ASSERT_EQ(together[s].size(), (size_t)hp.n_vocab);
                EXPECT_EQ(memcmp(together[s].data(), alone[s].data(), hp.n_vocab * sizeof(float)), 0)
                    << "sequence " << s;
                EXPECT_EQ(memcmp(together_next[s].data(), alone_next[s].data(),
                                 hp.n_vocab * sizeof(float)),
                          0)
                    << "sequence " << s << ", next token";
            }
        }
        ggml_free(ctx);
    };
    for (int ftype : {0, 1, 2}) {
        loaded gj(spec_of("gptj", ftype));
        check(gj);
        for (int par : {0, 1}) {
            model_spec s = spec_of("gptneox", ftype);
            s.hp.use_parallel_residual = par;
            loaded nx(s);
            check(nx);
        }
    }
    model_spec b = spec_of("bloom", 3);
    // The width of 48 that spec_of gives BLOOM cannot be stored in 4 bits, so this one takes 64;
    // with n_mult 32 the feed-forward width is 256, again whole blocks of 32.
    b.hp.n_embd = 64, b.hp.n_head = 8, b.hp.n_mult = 32;
    loaded bl(b);
    check(bl);
}

// The most sequences a pass can hold run at every depth, a layer's graph
// each record; one more is refused with a message, before anything is built.
TEST(Models, TheMostSequencesAPassHoldsRunAndOneMoreIsRefused) {
    model_spec s = spec_of("gptneox", 0);
    s.hp.n_embd = 32, s.hp.n_head = 2, s.hp.n_layer = 3;
    loaded lm(s);
    const int most = eval_max_sequences(eval_graph_counts_of(lm.f, lm.hparams()));
    ASSERT_GT(most, 12);
    const std::vector<int> one = {5};
    // every sequence in the model's own memory: only the pass's size matters here
    std::vector<eval_input> seqs(most, eval_input{&one, 0});
    std::vector<std::vector<float>> logits;
    size_t mpt = 0;
    ASSERT_TRUE(lm.eval(2, seqs, logits, mpt));
    EXPECT_EQ(logits.size(), (size_t)most);
    seqs.push_back(seqs[0]);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(lm.eval(2, seqs, logits, mpt));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "gptneox_eval: a pass of " + std::to_string(most + 1) +
                  " sequences exceeds the graph's 4096 nodes\n");
}

// A pass of more sequences than one graph record holds runs as several
// records: 8 sequences on one thread and 12 on four, of 1 to 6 new tokens at
// positions 0 to 22 of a 64-layer model, give each sequence the logits and the
// key/value rows of its own pass, bit for bit, within the arena bound.
TEST(Models, SequencesOverSeveralGraphRecordsGiveTheirOwnLogits) {
    auto check = [](auto &lm) {
        const model_hparams hp = lm.hparams();
        const int S = 12;
        const eval_graph_counts &c = eval_graph_counts_of(lm.f, hp);
        // Preconditions of the test: eight sequences must not fit 64 layers into one graph record,
        // or the split would not be exercised, and twelve must still be accepted as one pass.
        ASSERT_LT(eval_layers_per_record(c, hp.n_layer, 8), hp.n_layer);
        ASSERT_GE(eval_max_sequences(c), S);
        // sequence s: a prefix already in its memory, then its new ids
        std::vector<std::vector<int>> prefix(S), ids(S);
        for (int s = 0; s < S; s++) {
            // Lengths are spread by modular steps: sequences 0 to 4 get prefixes of 0, 7, 14, 21
            // and 5 tokens and 1, 6, 5, 4 and 3 new ones, so the positions differ between the
            // sequences of a batch.
            prefix[s].resize((size_t)(s * 7 % 23));
            ids[s].resize((size_t)(1 + s * 5 % 6));
            for (size_t i = 0; i < prefix[s].size(); i++) prefix[s][i] = (int)(s + 7 * i) % hp.n_vocab;
            for (size_t i = 0; i < ids[s].size(); i++) ids[s][i] = (int)(3 * s + 11 * i + 1) % hp.n_vocab;
        }
        const int64_t elements = (int64_t)hp.n_embd * hp.n_layer * hp.n_ctx;
        // Room for exactly the 4 S tensors made below, 48 of 4 MiB each, about 192 MiB in all; 256
        // bytes per tensor cover its header and alignment.
        ggml_init_params p = {(size_t)(4 * S * (elements * 4 + 256)), nullptr};
        ggml_context *ctx = ggml_init(p);
        // memories [0, S): alone; [S, 2 S): together
        std::vector<ggml_tensor *> keys, values;
        for (int m = 0; m < 2 * S; m++) {
            keys.push_back(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, (int)elements));
            values.push_back(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, (int)elements));
        }
        for (const std::pair<int, int> &run : {std::make_pair(8, 1), std::make_pair(S, 4)}) {
            const int n_seqs = run.first, n_threads = run.second;
            SCOPED_TRACE(std::string(lm.f.name) + " threads " + std::to_string(n_threads) +
                         " sequences " + std::to_string(n_seqs));
            std::vector<std::vector<float>> alone(n_seqs), together, out;
            std::vector<eval_input> batch;
            std::vector<eval_shape> shapes;
            size_t mpt = 0;
            for (int s = 0; s < n_seqs; s++) {
                // The second run reuses the memories. Clearing them matters because the whole
                // tensors are compared at the end, including the rows beyond each sequence's own.
                memset(keys[s]->data, 0, ggml_nbytes(keys[s]));
                memset(values[s]->data, 0, ggml_nbytes(values[s]));
                // Sequence 0 has an empty prefix, and a batch of 0 tokens would be refused.
                if (!prefix[s].empty()) {
                    ASSERT_TRUE(lm.eval(n_threads, {{&prefix[s], 0, keys[s], values[s]}}, out, mpt));
                }
                // Copied after the prefix and before the new ids: both memories then start the
                // compared step with the same rows.
                memcpy(keys[S + s]->data, keys[s]->data, ggml_nbytes(keys[s]));
                memcpy(values[S + s]->data, values[s]->data, ggml_nbytes(values[s]));
                const int n_past = (int)prefix[s].size();
                ASSERT_TRUE(lm.eval(n_threads, {{&ids[s], n_past, keys[s], values[s]}}, out, mpt));
                alone[s] = out[0];
                batch.push_back({&ids[s], n_past, keys[S + s], values[S + s]});
                shapes.push_back({(int)ids[s].size(), n_past});
            }
            mpt = 0;
            ASSERT_TRUE(lm.eval(n_threads, batch, together, mpt));
            ASSERT_EQ(together.size(), (size_t)n_seqs);
            for (int s = 0; s < n_seqs; s++) {
                ASSERT_EQ(together[s].size(), (size_t)hp.n_vocab);
                EXPECT_EQ(memcmp(together[s].data(), alone[s].data(), hp.n_vocab * sizeof(float)), 0)
                    << "sequence " << s;
                // Comparing the entire memory also catches a sequence that wrote into rows outside
                // its own.
                EXPECT_EQ(memcmp(keys[S + s]->data, keys[s]->data, ggml_nbytes(keys[s])), 0)
                    << "keys of sequence " << s;
                EXPECT_EQ(memcmp(values[S + s]->data, values[s]->data, ggml_nbytes(values[s])), 0)
                    << "values of sequence " << s;
            }
            int N = 0;
            for (const eval_shape &e : shapes) N += e.n_tokens;
            // the records' shared work buffer is measured a few positions on: the pass may
            // use a little more than its own shapes measure, never less, and the buffer holds it
            EXPECT_LE(eval_bytes_needed(lm.f, hp, n_threads, shapes), (uint64_t)(mpt + 1) * N);
            EXPECT_GE(eval_buffer_of(lm.f).size, (uint64_t)mpt * N);
        }
        ggml_free(ctx);
    };
    model_spec j = spec_of("gptj", 0);
    j.hp.n_embd = 32, j.hp.n_head = 2, j.hp.n_layer = 64;
    loaded gj(j);
    check(gj);
    model_spec x = spec_of("gptneox", 2); // 4-bit weights, the sequential residual
    x.hp.n_embd = 32, x.hp.n_head = 2, x.hp.n_layer = 64, x.hp.use_parallel_residual = 0;
    loaded nx(x);
    check(nx);
    model_spec b = spec_of("bloom", 1);
    b.hp.n_embd = 32, b.hp.n_head = 4, b.hp.n_mult = 16, b.hp.n_layer = 64;
    loaded bl(b);
    check(bl);
}

// ---------------------------------------------------------------- a family of the test's own

namespace {

// A family written here and nowhere else: pre-norm blocks with a fused
// projection and no position embedding, the output tied to the embedding.
ggml_tensor *plain_build(const family_model &model, ggml_context *ctx, ggml_cgraph *gf,
                         const eval_batch &batch) {
    const int E = model.hp.n_embd, N = batch.n_tokens;
    // A pass split over several records enters the later ones with the hidden states of the record
    // before; the first one starts from the embedding rows of the ids.
    ggml_tensor *H = batch.hidden ? batch.hidden : ggml_get_rows(ctx, model.tok_embd, batch.ids);
    for (int il = batch.layer_begin; il < batch.layers_end(); il++) {
        const model_layer &L = model.layers[il];
        ggml_tensor *qkv = ggml_mul_mat(ctx, L.qkv_w, layer_norm(ctx, H, L.attn_norm_w, L.attn_norm_b));
        // Offset of one part in bytes. The three views keep qkv's stride nb[1] of 3 E floats, so
        // column n of each view is the query, key or value third of token n.
        const size_t part = sizeof(float) * (size_t)E;
        ggml_tensor *o = eval_self_attention(
            ctx, gf, batch, il, ggml_view_2d(ctx, qkv, E, N, qkv->nb[1], 0),
            ggml_view_2d(ctx, qkv, E, N, qkv->nb[1], part),
            ggml_view_2d(ctx, qkv, E, N, qkv->nb[1], 2 * part), nullptr, 0, false);
        H = ggml_add(ctx, ggml_mul_mat(ctx, L.o_w, o), H);
        // No norm and no biases here, and the input is H after the attention was added;
        // reference_plain has to do the same.
        ggml_tensor *F = ggml_gelu(ctx, ggml_mul_mat(ctx, L.up_w, H));
        H = ggml_add(ctx, ggml_mul_mat(ctx, L.down_w, F), H);
    }
    // A record that does not reach the last layer returns its hidden states for the next record;
    // norm and output belong to the final one.
    if (!batch.ends_pass()) {
        return H;
    }
    ggml_tensor *y = layer_norm(ctx, H, model.out_norm_w, model.out_norm_b);
    // The columns for the logits are picked before the output product, so the vocabulary-sized
    // result is formed for those tokens and not for the whole batch.
    return ggml_mul_mat(ctx, model.output, eval_logit_columns(ctx, batch, y));
}

// Maps the checkpoint's config keys to header fields and stops at the first one that fails. With
// tied set, the converter writes output.weight from the embedding, the second name given in the
// row.
bool plain_config(family_config &c, model_hparams &h, family_config_facts &facts) {
    facts.tied = true;
    return c.count({"vocab_size"}, h.n_vocab) && c.count({"hidden_size"}, h.n_embd) &&
           c.count({"n_head"}, h.n_head) && c.count({"n_layer"}, h.n_layer);
}

const family plain_row = {
    .name = "plain",
    .header = {{"n_vocab", &model_hparams::n_vocab},
               {"n_embd", &model_hparams::n_embd},
               {"n_head", &model_hparams::n_head},
               {"n_layer", &model_hparams::n_layer},
               {"f16", &model_hparams::f16}},
    .derive = family_ff_four_embd,
    .tensors = {{"embed.weight", DIM_EMBD, DIM_VOCAB, &family_model::tok_embd},
                {"norm.weight", DIM_EMBD, DIM_ONE, &family_model::out_norm_w},
                {"norm.bias", DIM_EMBD, DIM_ONE, &family_model::out_norm_b},
                {"output.weight", DIM_EMBD, DIM_VOCAB, &family_model::output, {"embed.weight"}}},
    .layer_prefix = "blocks.",
    .layer_tensors = {{".norm.weight", DIM_EMBD, DIM_ONE, &model_layer::attn_norm_w},
                      {".norm.bias", DIM_EMBD, DIM_ONE, &model_layer::attn_norm_b},
                      {".qkv.weight", DIM_EMBD, DIM_QKV, &model_layer::qkv_w},
                      {".out.weight", DIM_EMBD, DIM_EMBD, &model_layer::o_w},
                      {".up.weight", DIM_EMBD, DIM_FF, &model_layer::up_w},
                      {".down.weight", DIM_FF, DIM_EMBD, &model_layer::down_w}},
    .estimate_order = {0, 1, 2, 3},
    .objects_fixed = 6,
    .objects_per_layer = 6,
    .eval_name = "plain_eval",
    .eval_buffer_size = 1 << 24,
    .build = plain_build,
    .tiny = family_tiny(40, 32, 2, 2, 0, 0),
    .checkpoint = {.type = "plain", .read_config = plain_config, .layer_prefix = "blocks."},
};

vec reference_plain(const family_model &m, const std::vector<int> &ids) {
    auto W = [&](const ggml_tensor *t) { return widen(t); };
    const int E = m.hp.n_embd;
    ref_cache c;
    c.k.resize(m.hp.n_layer), c.v.resize(m.hp.n_layer);
    const dmat emb = W(m.tok_embd);
    vec logits;
    for (size_t p = 0; p < ids.size(); p++) {
        vec h(emb.v.begin() + (size_t)ids[p] * E, emb.v.begin() + (size_t)(ids[p] + 1) * E);
        for (int il = 0; il < m.hp.n_layer; il++) {
            const model_layer &L = m.layers[il];
            const vec qkv = matvec(W(L.qkv_w), layer_norm(h, W(L.attn_norm_w), W(L.attn_norm_b)));
            const vec q(qkv.begin(), qkv.begin() + E);
            c.k[il].emplace_back(qkv.begin() + E, qkv.begin() + 2 * E);
            c.v[il].emplace_back(qkv.begin() + 2 * E, qkv.end());
            // Each half of the block adds to h in turn; the feed-forward line takes the h just
            // updated by the attention.
            h = add(matvec(W(L.o_w), attend(q, c.k[il], c.v[il], m.hp.n_head, false)), h);
            h = add(matvec(W(L.down_w), gelu(matvec(W(L.up_w), h))), h);
        }
        logits = matvec(W(m.output), layer_norm(h, W(m.out_norm_w), W(m.out_norm_b)));
    }
    return logits;
}

// The row is in the table for the test's length only.
struct table_row {
    const family &f;
    // Registering in the constructor and removing in the destructor also covers a test that ends
    // early at an ASSERT. The row is held by reference and must outlive this object, so it has to
    // be declared first.
    explicit table_row(const family &row) : f(row) { family_register(f); }
    ~table_row() { family_unregister(f); }
};

} // namespace

// The row with its feed-forward output matrices kept in f16 beside 4-bit
// ones: a file written before holds them in 4 bits, under the same header.
family kept_row() {
    // A copy of plain_row under other names, so that the two rows can be told apart in the table.
    // The loop sets keep_f16 for .down.weight and clears it for the other layer tensors.
    family f = plain_row;
    f.name = "kept";
    f.eval_name = "kept_eval";
    for (family_tensor &t : f.layer_tensors) {
        t.keep_f16 = std::string(t.name) == ".down.weight";
    }
    f.checkpoint.type = "kept";
    return f;
}

// A pass's measure is kept for the model it was taken on: a model freed and
// another loaded in its place (the same record and weights context, the same
// header) but with a matrix of another type is measured afresh. The buffer
// is left just as large as the first model's measure, so that a stale one
// would leave the second model's pass (its f16 product converts the
// activations in a larger work buffer) short.
TEST(Models, AModelLoadedWhereAnotherWasIsMeasuredAfresh) {
    const family kept = kept_row();
    const table_row in_table(kept);
    model_spec s = tiny_spec(kept, MODEL_Q4_0);
    s.seed = 7;
    const std::string now = model_bytes(s);
    // the same file with the kept matrices in 4 bits: re-encoded from theirs
    model_info info;
    std::string err;
    temp_file now_file(now);
    ASSERT_TRUE(model_read(now_file.path, kept, info, err)) << err;
    std::string before;
    model_sink sink;
    sink.mem = &before;
    model_write_header(sink, kept, info.hp, info.vocab);
    for (const model_info::record &r : info.records) {
        std::string data = now.substr(r.rec.offset, r.nbytes);
        int32_t ftype = r.rec.ftype;
        // With a q4_0 header, f16 records are the kept matrices; they are widened to float and
        // quantized, the others are copied as they are.
        if (ftype == MODEL_F16) {
            const size_t n = (size_t)r.rec.ne[0] * r.rec.ne[1];
            std::vector<float> values(n);
            for (size_t i = 0; i < n; i++) {
                values[i] = ggml_fp16_to_fp32(((const ggml_fp16_t *)data.data())[i]);
            }
            uint64_t nbytes = 0;
            ASSERT_TRUE(model_type_nbytes(MODEL_Q4_0, r.rec.ne[0], (int64_t)n, nbytes));
            data.assign(nbytes, '\0');
            // The arguments after the buffers are the element count, the row length and the block
            // size of 32; no histogram is asked for.
            ggml_quantize_q4_0(values.data(), data.data(), (int)n, r.rec.ne[0], 32, nullptr);
            ftype = MODEL_Q4_0;
        }
        model_write_tensor(sink, r.rec.name, r.rec.n_dims, r.rec.ne, ftype, data.data(), data.size());
    }
    temp_file before_file(before);

    // enough tokens that converting their activations for the f16 product
    // outgrows every other work buffer of the pass
    std::vector<int> ids;
    for (int k = 0; k < 48; k++) {
        ids.push_back(k * 7 % 40);
    }
    auto load = [&](family_model &m, const std::string &path) {
        gpt_vocab vocab;
        const load_result r = load_captured(
            [&kept](const std::string &p, family_model &model, gpt_vocab &v, int n_ctx) {
                return model_load(kept, p, model, v, n_ctx);
            },
            path, m, vocab);
        EXPECT_TRUE(r.ok) << r.err;
    };
    auto eval = [&](const family_model &m, std::vector<float> &logits) {
        // mpt is local and 0 each time, so no figure is carried from one model to the other
        // through the caller; the measure kept in the family's buffer is what could go stale.
        size_t mpt = 0;
        testing::internal::CaptureStdout();
        const bool ok = family_eval_one(kept, m, 2, 0, ids, logits, mpt);
        testing::internal::GetCapturedStdout();
        return ok;
    };
    // each file's logits from a record of its own
    std::vector<float> want[2], got[2];
    const std::string paths[2] = {before_file.path, now_file.path};
    family_model own[2];
    for (int k = 0; k < 2; k++) {
        load(own[k], paths[k]);
        ASSERT_TRUE(eval(own[k], want[k]));
    }
    // The two files must give different logits, otherwise a pass that mixed them up would not be
    // noticed.
    ASSERT_NE(memcmp(want[0].data(), want[1].data(), want[0].size() * sizeof(float)), 0);

    std::optional<family_model> slot;
    const ggml_context *weights = nullptr;
    uint64_t first_measure = 0, first_generation = 0;
    for (int k = 0; k < 2; k++) {
        // The old model is destroyed before the new one is made, which lets the allocator hand out
        // the same weights context again; the optional itself keeps its object at one address.
        slot.reset();
        slot.emplace();
        load(*slot, paths[k]);
        ASSERT_EQ(slot->layers[0].down_w->type, k == 0 ? GGML_TYPE_Q4_0 : GGML_TYPE_F16);
        weights = k == 0 ? slot->ctx : weights;
        // The test rests on this reuse: if the second context had another address, the address
        // alone would tell the models apart and a stale measure would not be provoked.
        ASSERT_EQ(slot->ctx, weights);
        ASSERT_TRUE(eval(*slot, got[k]));
        if (k == 0) {
            eval_buffer &buf = eval_buffer_of(kept);
            free(buf.data);
            first_measure = buf.measured.bytes;
            first_generation = buf.measured.generation;
            buf.size = (size_t)first_measure;
            buf.data = malloc(buf.size);
        } else {
            // The generation tells a fresh measure from a kept one; the larger byte count shows
            // that it reflects the f16 matrix.
            EXPECT_NE(eval_buffer_of(kept).measured.generation, first_generation);
            EXPECT_GT(eval_buffer_of(kept).measured.bytes, first_measure);
        }
        ASSERT_EQ(got[k].size(), want[k].size());
        EXPECT_EQ(memcmp(got[k].data(), want[k].data(), want[k].size() * sizeof(float)), 0) << k;
    }
}

TEST(Models, AFamilyOfOneRowAndABuildFunctionLoadsEvaluatesAndConverts) {
    const table_row in_table(plain_row);
    ASSERT_EQ(family_find("plain"), &plain_row);

    // a file written by the row loads, and its pass follows the definition
    model_spec s = tiny_spec("plain", 0);
    s.seed = 5;
    loaded lm(s);
    std::vector<float> logits;
    size_t mpt = 0;
    const std::vector<int> ids = {3, 17, 0, 39, 8};
    ASSERT_TRUE(lm.eval(2, 0, ids, logits, mpt));
    EXPECT_LT(max_abs_diff(logits, reference_plain(lm.m, ids)), 1e-2);
    temp_file file(model_bytes(s));
    std::string why;
    EXPECT_EQ(model_file_family(file.path, why), &plain_row) << why;

    // a checkpoint of the family converts, the tied output from the embedding
    tool_test::scratch_dir dir("plain");
    tool_test::ck_spec ck;
    ck.model_type = "plain";
    ck.vocab = 264, ck.embd = 32, ck.head = 4, ck.layer = 2;
    tool_test::ck_weights w;
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 0.3f);
    auto add_tensor = [&](const std::string &name, std::vector<int64_t> shape) {
        tool_test::ck_tensor t;
        t.shape = shape;
        // Shapes are [rows, columns] as in a checkpoint, with one or two extents; the ggml tensor
        // of the same matrix has them in reverse, ne[0] being the columns.
        t.values.resize((size_t)(shape.size() == 1 ? shape[0] : shape[0] * shape[1]));
        for (float &v : t.values) v = normal(rng);
        w[name] = t;
    };
    add_tensor("embed.weight", {264, 32});
    add_tensor("norm.weight", {32});
    add_tensor("norm.bias", {32});
    for (int il = 0; il < 2; il++) {
        const std::string l = "blocks." + std::to_string(il);
        add_tensor(l + ".norm.weight", {32});
        add_tensor(l + ".norm.bias", {32});
        // 96 = 3 * 32 rows: query, key and value stacked in one matrix. There is no output.weight
        // in the checkpoint, so the converter must fall back on the embedding.
        add_tensor(l + ".qkv.weight", {96, 32});
        add_tensor(l + ".out.weight", {32, 32});
        add_tensor(l + ".up.weight", {128, 32});
        add_tensor(l + ".down.weight", {32, 128});
    }
    tool_test::ck_write(dir.path, ck, w);
    const std::string out = dir.path + "/plain.bin";
    std::string err;
    ASSERT_TRUE(convert_checkpoint(dir.path, out, MODEL_F32, nullptr, err)) << err;
    family_model m;
    gpt_vocab vocab;
    const load_result r = load_captured(
        [](const std::string &p, family_model &model, gpt_vocab &v, int n_ctx) {
            return model_load(plain_row, p, model, v, n_ctx);
        },
        out, m, vocab);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(m.hp.n_layer, 2);
    // MODEL_F32 keeps the values as they are, so a byte comparison is possible; taking the second
    // layer also catches a wrong layer index.
    EXPECT_EQ(memcmp(m.layers[1].up_w->data, w["blocks.1.up.weight"].values.data(),
                     ggml_nbytes(m.layers[1].up_w)), 0);
    EXPECT_EQ(memcmp(m.output->data, w["embed.weight"].values.data(), ggml_nbytes(m.output)), 0);
}

// GPT-2's checkpoints store every projection [input, output] (Conv1D): the
// model file holds row r of a matrix as column r of the stored one, and the
// converted model follows the definition.
TEST(Models, Gpt2CheckpointsConvertTransposed) {
    tool_test::scratch_dir dir("gpt2");
    tool_test::ck_spec ck;
    ck.model_type = "gpt2";
    ck.extra_config = ",\"n_positions\":512";
    const int E = 32, V = 264;
    tool_test::ck_weights w;
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 0.3f);
    auto add_tensor = [&](const std::string &name, std::vector<int64_t> shape, float offset = 0) {
        tool_test::ck_tensor t;
        t.shape = shape;
        t.values.resize((size_t)(shape.size() == 1 ? shape[0] : shape[0] * shape[1]));
        // An offset of 1 is used for the norm weights, which scale the normalised values and would
        // shrink them strongly if centred on 0.
        for (float &v : t.values) v = offset + normal(rng);
        w["transformer." + name] = t;
    };
    add_tensor("wte.weight", {V, E});
    add_tensor("wpe.weight", {512, E});
    add_tensor("ln_f.weight", {E}, 1.0f);
    add_tensor("ln_f.bias", {E});
    for (int il = 0; il < 2; il++) {
        const std::string l = "h." + std::to_string(il);
        add_tensor(l + ".ln_1.weight", {E}, 1.0f);
        add_tensor(l + ".ln_1.bias", {E});
        add_tensor(l + ".attn.c_attn.weight", {E, 3 * E});
        add_tensor(l + ".attn.c_attn.bias", {3 * E});
        add_tensor(l + ".attn.c_proj.weight", {E, E});
        add_tensor(l + ".attn.c_proj.bias", {E});
        add_tensor(l + ".ln_2.weight", {E}, 1.0f);
        add_tensor(l + ".ln_2.bias", {E});
        add_tensor(l + ".mlp.c_fc.weight", {E, 4 * E});
        add_tensor(l + ".mlp.c_fc.bias", {4 * E});
        add_tensor(l + ".mlp.c_proj.weight", {4 * E, E});
        add_tensor(l + ".mlp.c_proj.bias", {E});
    }
    tool_test::ck_write(dir.path, ck, w);
    const std::string out = dir.path + "/gpt2.bin";
    std::string err;
    ASSERT_TRUE(convert_checkpoint(dir.path, out, MODEL_F32, nullptr, err)) << err;

    family_model m;
    gpt_vocab vocab;
    const load_result r = load_captured(
        [](const std::string &p, family_model &model, gpt_vocab &v, int n_ctx) {
            return model_load(gpt2_family(), p, model, v, n_ctx);
        },
        out, m, vocab);
    ASSERT_TRUE(r.ok) << r.err;
    const std::vector<float> &fc = w["transformer.h.1.mlp.c_fc.weight"].values; // [E, 4E]
    const float *up = (const float *)m.layers[1].up_w->data;                  // 4E rows of E
    for (int row : {0, 5, 4 * E - 1}) {
        for (int col : {0, 17, E - 1}) {
            // Stored as [E, 4E], the value for input col and output row lies at col * 4E + row.
            // Row 5 and column 17 give up[177] and fc[2181].
            EXPECT_EQ(up[row * E + col], fc[(size_t)col * 4 * E + row]) << row << ", " << col;
        }
    }
    std::vector<float> logits;
    size_t mpt = 0;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(family_eval_one(gpt2_family(), m, 1, 0, prompt, logits, mpt));
    testing::internal::GetCapturedStdout();
    EXPECT_LT(max_abs_diff(logits, reference_gpt2(m, prompt)), 1e-2);
}

// The file at out: in's header and records, but its weight type code f16
// and the learned positions of the values given, stored as type.
void write_with_positions(const std::string &in, const std::string &out, int32_t f16,
                          const std::vector<float> &positions, int32_t type) {
    // An ASSERT that fails here ends the helper and marks the test as failed, but the caller
    // continues with its next line.
    model_info info;
    std::string err;
    ASSERT_TRUE(model_read(in, gpt2_family(), info, err)) << err;
    const std::string bytes = tool_test::read_file(in);
    std::string file;
    model_sink sink;
    sink.mem = &file;
    model_hparams h = info.hp;
    h.f16 = f16;
    model_write_header(sink, gpt2_family(), h, info.vocab);
    for (const model_info::record &r : info.records) {
        std::string data = bytes.substr(r.rec.offset, r.nbytes);
        int32_t ftype = r.rec.ftype;
        // Other tensors pass through with their bytes and type; the positions are replaced and
        // stored as type, independent of the type code written to the header.
        if (r.rec.name == "wpe.weight") {
            ASSERT_EQ(positions.size(), (size_t)r.rec.ne[0] * r.rec.ne[1]);
            uint64_t nbytes = 0;
            ASSERT_TRUE(model_type_nbytes(type, r.rec.ne[0], (int64_t)positions.size(), nbytes));
            data.assign(nbytes, '\0');
            if (type == MODEL_F16) {
                for (size_t i = 0; i < positions.size(); i++) {
                    ((ggml_fp16_t *)data.data())[i] = ggml_fp32_to_fp16(positions[i]);
                }
            } else {
                (type == MODEL_Q4_0 ? ggml_quantize_q4_0 : ggml_quantize_q4_1)(
                    positions.data(), data.data(), (int)positions.size(), r.rec.ne[0], 32, nullptr);
            }
            ftype = type;
        }
        model_write_tensor(sink, r.rec.name, r.rec.n_dims, r.rec.ne, ftype, data.data(), data.size());
    }
    tool_test::write_file(out, file);
}

// GPT-2's learned positions stay in f16 where its weight matrices are 4-bit:
// quantize writes them so, and a file written before, which holds them in 4
// bits, still loads and runs. The positions here are small whole numbers,
// which 4 bits hold exactly, so that both files must give the same logits.
TEST(Models, Gpt2KeepsItsLearnedPositionsInF16WhereItsMatricesAre4Bit) {
    tool_test::scratch_dir dir("gpt2_q4");
    const std::string f16 = dir.path + "/f16.bin", src = dir.path + "/src.bin";
    tool_test::write_file(f16, model_bytes(tiny_spec(gpt2_family(), MODEL_F16)));
    for (int32_t q : {MODEL_Q4_0, MODEL_Q4_1}) {
        SCOPED_TRACE(model_type_name(q));
        const model_hparams hp = tiny_spec(gpt2_family(), q).hp;
        std::vector<float> positions((size_t)hp.n_embd * hp.n_positions);
        // 7 shares no factor with 15 or 16, so i * 7 runs through all residues: -7 to 7 for q4_0
        // and -7 to 8 for q4_1. Each block of 32 then has a step of exactly 1 between codes, and
        // the whole numbers survive quantizing unchanged.
        for (size_t i = 0; i < positions.size(); i++) {
            // a block of 32 spans the codes' whole range
            positions[i] = q == MODEL_Q4_0 ? (float)((int)(i * 7 % 15) - 7) : (float)((int)(i * 7 % 16) - 7);
        }
        write_with_positions(f16, src, MODEL_F16, positions, MODEL_F16);
        const std::string now = dir.path + "/now.bin", before = dir.path + "/before.bin";
        std::string err;
        testing::internal::CaptureStderr(); // the note that src has no tokenizer
        const bool quantized = quantize_model(src, now, gpt2_family(), q, nullptr, err);
        testing::internal::GetCapturedStderr();
        // Checked after the capture has ended, so that a failure does not leave standard error
        // captured.
        ASSERT_TRUE(quantized) << err;
        model_info info;
        ASSERT_TRUE(model_read(now, gpt2_family(), info, err)) << err;
        for (const model_info::record &r : info.records) {
            const int32_t want = r.rec.name == "wpe.weight" ? MODEL_F16 : r.rec.n_dims == 2 ? q : MODEL_F32;
            EXPECT_EQ(r.rec.ftype, want) << r.rec.name;
        }
        // gen_model's 4-bit files follow the same plan
        model_info generated;
        tool_test::write_file(dir.path + "/gen.bin", model_bytes(tiny_spec(gpt2_family(), q)));
        ASSERT_TRUE(model_read(dir.path + "/gen.bin", gpt2_family(), generated, err)) << err;
        EXPECT_EQ(generated.records[1].rec.name, "wpe.weight");
        EXPECT_EQ(generated.records[1].rec.ftype, MODEL_F16);

        // Builds the older form from the new file: same header and tensors, with the positions
        // alone in 4 bits.
        write_with_positions(now, before, q, positions, q);
        std::vector<float> logits[2];
        const std::string files[2] = {now, before};
        for (int k = 0; k < 2; k++) {
            family_model m;
            gpt_vocab vocab;
            const load_result r = load_captured(
                [](const std::string &p, family_model &model, gpt_vocab &v, int n_ctx) {
                    return model_load(gpt2_family(), p, model, v, n_ctx);
                },
                files[k], m, vocab);
            ASSERT_TRUE(r.ok) << r.err;
            // Each model keeps the type found in its file, so under one and the same header the
            // loader must accept f16 positions as well as 4-bit ones.
            EXPECT_EQ(m.pos_embd->type, k == 0 ? GGML_TYPE_F16 : (q == MODEL_Q4_0 ? GGML_TYPE_Q4_0 : GGML_TYPE_Q4_1));
            size_t mpt = 0;
            testing::internal::CaptureStdout();
            ASSERT_TRUE(family_eval_one(gpt2_family(), m, 2, 0, {17, 4, 3, 33, 0, 1}, logits[k], mpt));
            testing::internal::GetCapturedStdout();
        }
        ASSERT_EQ(logits[0].size(), logits[1].size());
        EXPECT_EQ(memcmp(logits[0].data(), logits[1].data(), logits[0].size() * sizeof(float)), 0);
    }
}

// A LLaMA-architecture checkpoint converts with its grouped heads, rotary
// base and tied output, and the pass follows the definition; the settings
// the row does not implement are refused by name.
TEST(Models, LlamaCheckpointsConvertAndTheirUnsupportedSettingsAreRefused) {
    const int E = 32, V = 264, F = 64, KV = 16; // 4 heads of 8, 2 key/value heads
    tool_test::ck_weights w;
    std::mt19937 rng(9);
    std::normal_distribution<float> normal(0.0f, 0.3f);
    auto add_tensor = [&](const std::string &name, std::vector<int64_t> shape, float offset = 0) {
        tool_test::ck_tensor t;
        t.shape = shape;
        t.values.resize((size_t)(shape.size() == 1 ? shape[0] : shape[0] * shape[1]));
        for (float &v : t.values) v = offset + normal(rng);
        w[name] = t;
    };
    add_tensor("model.embed_tokens.weight", {V, E});
    add_tensor("model.norm.weight", {E}, 1.0f);
    for (int il = 0; il < 2; il++) {
        const std::string l = "model.layers." + std::to_string(il);
        add_tensor(l + ".input_layernorm.weight", {E}, 1.0f);
        add_tensor(l + ".post_attention_layernorm.weight", {E}, 1.0f);
        add_tensor(l + ".self_attn.q_proj.weight", {E, E});
        add_tensor(l + ".self_attn.k_proj.weight", {KV, E});
        add_tensor(l + ".self_attn.v_proj.weight", {KV, E});
        add_tensor(l + ".self_attn.o_proj.weight", {E, E});
        add_tensor(l + ".mlp.gate_proj.weight", {F, E});
        add_tensor(l + ".mlp.up_proj.weight", {F, E});
        add_tensor(l + ".mlp.down_proj.weight", {E, F});
    }
    const std::string config = ",\"num_attention_heads\":4,\"num_hidden_layers\":2,"
                               "\"intermediate_size\":64,\"num_key_value_heads\":2,"
                               "\"rope_theta\":100000,\"rms_norm_eps\":1e-06,"
                               "\"tie_word_embeddings\":true,\"hidden_act\":\"silu\"";
    struct refusal {
        std::string extra, message;
    };
    // An empty message marks the setting that must convert; the others add one key. hidden_act and
    // num_key_value_heads are then present twice in the text, and the expected messages require
    // the later one to count.
    const std::vector<refusal> refusals = {
        {"", ""},
        {",\"rope_scaling\":{\"type\":\"linear\",\"factor\":2.0}", "rope_scaling is not supported"},
        {",\"hidden_act\":\"gelu\"", "hidden_act 'gelu' is not supported (only silu)"},
        {",\"num_key_value_heads\":3", "4 attention heads are not a multiple of 3 key/value heads"},
        {",\"mlp_bias\":true", "mlp_bias is not supported"},
    };
    for (const refusal &c : refusals) {
        SCOPED_TRACE(c.extra);
        tool_test::scratch_dir dir("llama");
        tool_test::ck_spec ck;
        ck.model_type = "llama";
        ck.extra_config = config + c.extra;
        tool_test::ck_write(dir.path, ck, w);
        const std::string out = dir.path + "/llama.bin";
        std::string err;
        const bool ok = convert_checkpoint(dir.path, out, MODEL_F32, nullptr, err);
        if (!c.message.empty()) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(err, "config.json: " + c.message);
            continue;
        }
        ASSERT_TRUE(ok) << err;
        family_model m;
        gpt_vocab vocab;
        const load_result r = load_captured(
            [](const std::string &p, family_model &model, gpt_vocab &v, int n_ctx) {
                return model_load(llama_family(), p, model, v, n_ctx);
            },
            out, m, vocab);
        ASSERT_TRUE(r.ok) << r.err;
        // The loader prints the real value, not the integer its bits form in the header.
        EXPECT_NE(r.out.find("llama_model_load: rope_theta = 100000\n"), std::string::npos) << r.out;
        EXPECT_EQ(m.hp.n_head_kv, 2);
        EXPECT_EQ(m.output, nullptr); // tied: the embedding serves
        std::vector<float> logits;
        size_t mpt = 0;
        ASSERT_TRUE(family_eval_one(llama_family(), m, 2, 0, prompt, logits, mpt));
        EXPECT_LT(max_abs_diff(logits, reference_llama(m, prompt)), 1e-2);
    }
}
