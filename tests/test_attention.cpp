// The attention node against the chain of nodes it replaces, bit for bit:
// several sequences with their own memories, one query and many, empty and
// long pasts, grouped key heads, the ALiBi bias, and thread counts that cut
// the value sums differently. Half memories against the chain run on the
// same halves.
#include "ggml/ggml-impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// One sequence's share of a case: n_tokens new queries after n_past earlier positions, so its
// memories hold n_past + n_tokens rows.
struct Seq {
    int n_tokens, n_past;
};

// D is the width of one head. The query is D * n_head wide, while a memory row is D * n_head_kv
// wide; with fewer key heads than query heads, several query heads share one.
struct Case {
    const char *name;
    int D, n_head, n_head_kv;
    bool alibi;
    std::vector<Seq> seqs;
};

// The context outlives all cases of a test: their tensors, and the work buffers graphs may take
// from it, pile up until TearDown, so its size must cover the sum over the table.
struct Attention : ::testing::Test {
    ggml_context *ctx = nullptr;
    std::mt19937 rng{7};

    void SetUp() override {
        ggml_init_params p = {(size_t)256 << 20, nullptr};
        ctx = ggml_init(p);
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { ggml_free(ctx); }

    // The generator carries on from call to call, so tensors differ from each other, yet the fixed
    // seed gives the same values on every run.
    void fill(ggml_tensor *t, float scale) {
        std::normal_distribution<float> d(0.0f, scale);
        float *p = (float *)t->data;
        for (int64_t i = 0; i < ggml_nelements(t); i++) {
            p[i] = d(rng);
        }
    }

    // A memory of L rows of n_kv elements of the given type, from f32 values.
    ggml_tensor *memory(ggml_type type, const ggml_tensor *values) {
        ggml_tensor *m = ggml_new_tensor_1d(ctx, type, (int)ggml_nelements(values));
        const float *v = (const float *)values->data;
        for (int64_t i = 0; i < ggml_nelements(values); i++) {
            if (type == GGML_TYPE_F32) {
                ((float *)m->data)[i] = v[i];
            } else {
                ((ggml_fp16_t *)m->data)[i] = ggml_fp32_to_fp16(v[i]);
            }
        }
        return m;
    }

    // Shares m's storage rather than copying it, so values written to m later show through the
    // result and the other way round.
    ggml_tensor *rows(ggml_tensor *m, int D, int G, int L) {
        return ggml_reshape_3d(ctx, ggml_view_1d(ctx, m, D * G * L, 0), D, G, L);
    }

    // Builds a fresh graph record for each call, since a work buffer is sized for one thread
    // count. The result is returned as a copy because the next run of the same node overwrites its
    // data.
    std::vector<float> run(ggml_tensor *out, int threads) {
        ggml_cgraph gf = ggml_build_forward(out);
        gf.n_threads = threads;
        ggml_graph_compute(ctx, &gf);
        const float *d = (const float *)out->data;
        return std::vector<float>(d, d + ggml_nelements(out));
    }
};

// The chain of separate nodes for one sequence: [n_embd, N] for queries qs
// ([n_embd, N]) and memories holding the sequence's rows.
ggml_tensor *chain(ggml_context *ctx, ggml_tensor *qs, ggml_tensor *K, ggml_tensor *V, int n_head,
                   int n_past, float scale, bool alibi) {
    const int D = K->ne[0], N = qs->ne[1];
    // Splits each query of D * n_head values into heads, then brings the heads outermost: [D, N,
    // n_head].
    ggml_tensor *Q = ggml_cpy(ctx, qs, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, n_head, N));
    Q = ggml_permute(ctx, Q, 0, 2, 1, 3);
    ggml_tensor *S = ggml_mul_mat_grouped(ctx, ggml_permute(ctx, K, 0, 2, 1, 3), Q);
    S = ggml_scale(ctx, S, ggml_new_f32(ctx, scale));
    // The bias goes in after the scaling, which must not touch it, and before the mask and the
    // softmax.
    if (alibi) {
        S = ggml_alibi(ctx, S, n_past, n_head);
    }
    // Query i may see positions 0 to n_past + i; later ones become minus infinity and get weight
    // 0. With 9 queries after 21 positions, query 0 sees 22 of the 30.
    S = ggml_diag_mask_inf(ctx, S, n_past);
    S = ggml_soft_max(ctx, S);
    // V turns from [D, G, L] into [L, D, G], so that the product sums over positions; the outer
    // permute brings the result to [D, n_head, N].
    ggml_tensor *O =
        ggml_permute(ctx, ggml_mul_mat_grouped(ctx, ggml_permute(ctx, V, 1, 2, 0, 3), S), 0, 2, 1, 3);
    // The permuted result is not contiguous; this copy joins the heads again and lets run() read
    // the output as a flat array.
    return ggml_cpy(ctx, O, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D * n_head, N));
}

// Fields in order: head width, query heads, key heads, ALiBi, then {n_tokens, n_past} per
// sequence. Query heads must be a multiple of key heads, as in 9 over 3.
const Case cases[] = {
    {"one query, no past", 8, 2, 2, false, {{1, 0}}},
    {"one query, long past", 64, 4, 4, false, {{1, 700}}},
    {"prompt", 64, 4, 4, false, {{37, 0}}},
    {"prompt after a past", 16, 3, 3, false, {{9, 21}}},
    {"several sequences", 32, 4, 4, false, {{1, 5}, {7, 0}, {1, 300}, {3, 2}}},
    {"grouped heads", 64, 9, 3, false, {{1, 40}, {6, 11}}},
    {"grouped, many queries", 16, 8, 2, false, {{70, 200}}},
    {"alibi", 32, 6, 6, true, {{1, 30}, {12, 4}}},
    {"odd head width", 40, 2, 1, true, {{5, 3}}},
    {"sixteen heads, long past", 64, 16, 16, false, {{1, 2099}, {1, 0}}},
    {"grouped generation beside a prompt", 64, 16, 4, true, {{1, 1000}, {2, 30}, {20, 7}}},
};

TEST_F(Attention, EqualsTheChainOfNodes) {
    for (const Case &c : cases) {
        for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            SCOPED_TRACE(testing::Message() << c.name << (type == GGML_TYPE_F16 ? ", f16" : ""));
            const int n_embd = c.D * c.n_head, G = c.n_head_kv;
            int n_tokens = 0;
            for (const Seq &s : c.seqs) {
                n_tokens += s.n_tokens;
            }
            const float scale = 1.0f / std::sqrt((float)c.D);
            ggml_tensor *q = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_embd, n_tokens);
            fill(q, 1.0f);

            std::vector<ggml_attention_seq> seqs;
            std::vector<ggml_tensor *> want;
            // Column of the sequence's first query in the shared q: sequences of 1, 7, 1 and 3
            // tokens start at 0, 1, 8 and 9.
            int first = 0;
            for (const Seq &s : c.seqs) {
                const int L = s.n_past + s.n_tokens;
                ggml_tensor *kv[2];
                ggml_tensor *chain_kv[2] = {};
                // m is 0 for the keys and 1 for the values.
                for (int m = 0; m < 2; m++) {
                    ggml_tensor *v = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.D * G * L);
                    fill(v, 1.0f);
                    ggml_tensor *mem = memory(type, v);
                    kv[m] = rows(mem, c.D, G, L);
                    // the chain reads half keys as they are and half values widened
                    chain_kv[m] = m == 0 ? kv[m] : rows(memory(GGML_TYPE_F32, v), c.D, G, L);
                    // Rounding to half loses bits, so the chain's values are replaced by the
                    // widened halves; with the original floats the two sides would sum different
                    // numbers.
                    if (m == 1 && type == GGML_TYPE_F16) {
                        for (int64_t i = 0; i < ggml_nelements(v); i++) {
                            ((float *)chain_kv[1]->data)[i] =
                                ggml_fp16_to_fp32(((ggml_fp16_t *)mem->data)[i]);
                        }
                    }
                }
                seqs.push_back({first, s.n_tokens, s.n_past, kv[0], kv[1]});
                // A view of this sequence's columns, so the chain reads the very queries the fused
                // node gets.
                ggml_tensor *qs =
                    ggml_view_2d(ctx, q, n_embd, s.n_tokens, q->nb[1], (size_t)first * q->nb[1]);
                want.push_back(chain(ctx, qs, chain_kv[0], chain_kv[1], c.n_head, s.n_past, scale,
                                     c.alibi));
                first += s.n_tokens;
            }
            ggml_tensor *fused = ggml_attention(ctx, q, seqs.data(), (int)seqs.size(), scale, c.alibi);
            EXPECT_EQ(fused->op, GGML_OP_ATTENTION);

            // Both sides run on the same thread count, because the split of the value sums can
            // change their rounding; results of different counts are not compared.
            for (int threads : {1, 3, 4, 8}) {
                SCOPED_TRACE(testing::Message() << threads << " threads");
                const std::vector<float> got = run(fused, threads);
                for (size_t si = 0; si < seqs.size(); si++) {
                    const std::vector<float> w = run(want[si], threads);
                    const float *g = got.data() + (size_t)seqs[si].first * n_embd;
                    for (size_t i = 0; i < w.size(); i++) {
                        // Comparing bit patterns tells -0 from +0, which a float comparison would
                        // not, and lets identical NaNs match.
                        ASSERT_EQ(ggml_fp32_bits(g[i]), ggml_fp32_bits(w[i]))
                            << "sequence " << si << " element " << i << ": " << g[i] << " vs "
                            << w[i];
                    }
                }
            }
        }
    }
}

} // namespace
