// The convolutions, fused attention and fused feed-forward kernels, called
// directly task by task and phase by phase as the executor runs them.
#include "ggml/ops/fused-impl.h"
#include "ggml/ops/ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// A regular expression matching the assertion message for condition cond.
std::string assert_re(const std::string &cond) {
    // The ".*" skips whatever stands between the GGML_ASSERT prefix and the condition text, so a
    // test pins the condition and not where the assertion sits.
    std::string re = "GGML_ASSERT: .*: ";
    for (char c : cond) {
        // Escaping makes the condition match literally: "ne00 % 2 == 1" passes through unchanged,
        // while the parentheses and the "*" in the work-buffer conditions would otherwise act as
        // operators.
        if (std::strchr(".[]()*+?{}|^$\\", c)) {
            re += '\\';
        }
        re += c;
    }
    return re;
}

using Kernel = std::function<void(const ggml_compute_params *)>;

// INIT on task 0, then COMPUTE and FINALIZE on every task, with a work buffer
// of wsize bytes that starts out as garbage.
void run(int nth, size_t wsize, const Kernel &kernel) {
    // The non-zero fill means that a kernel counting on a zeroed work buffer computes with garbage
    // instead of passing by luck.
    std::vector<unsigned char> work(wsize, 0xA5);
    // A size of 0 also hands the kernel a null pointer, which the refusal tests use to reach the
    // missing-buffer assertions.
    ggml_compute_params p = {GGML_TASK_INIT, 0, nth, wsize, wsize ? work.data() : nullptr};
    kernel(&p);
    // Tasks run one after another on the calling thread, and every task finishes COMPUTE before
    // the first FINALIZE. This exercises how the work is split, not how threads interleave.
    for (ggml_task_type phase : {GGML_TASK_COMPUTE, GGML_TASK_FINALIZE}) {
        for (int ith = 0; ith < nth; ++ith) {
            p.type = phase;
            p.ith = ith;
            kernel(&p);
        }
    }
}

// Rounds x up to a multiple of m by integer division: up(33, 32) is 64 / 32 * 32 = 64, up(32, 32)
// stays 32 and up(0, 32) is 0.
size_t up(size_t x, size_t m) { return (x + m - 1) / m * m; }

// Work-buffer bytes the executor reserves for each operator.
size_t conv_wsize(const ggml_tensor *k, const ggml_tensor *s) {
    const size_t es = k->type == GGML_TYPE_F16 ? 2 : 4;
    const size_t nk = k->ne[0];
    // The first term holds the kernel with its channel count rounded up to 32; the second holds
    // the source rows with nk / 2 extra positions at each end. For an F32 kernel of 3x1x1 and a
    // source of 4x1 this is 4 * (3 * 32 + (2 + 4) * 32) = 1152 bytes.
    return es * (nk * up(k->ne[1], 32) * k->ne[2] + (2 * (nk / 2) + s->ne[0]) * up(s->ne[1], 32));
}
// Each task gets two float rows of up(M, 4) elements, with 64 bytes of spacing between
// neighbouring tasks but none after the last. M = 5 with 2 tasks gives 8 * 8 * 2 + 64 = 192 bytes.
size_t attn_wsize(int M, int nth) { return 8 * up(M, 4) * nth + 64 * (nth - 1); }
// Same layout as for attention, but the rows are exactly M floats long: M = 5 with 2 tasks gives
// 80 + 64 = 144 bytes.
size_t ff_wsize(int M, int nth) { return 8 * (size_t)M * nth + 64 * (nth - 1); }

// googletest builds a new fixture for each test, so every test starts with its own context and
// with the generator at the same seed. Tensors belong to ctx and must not be used after TearDown.
struct Fused : ::testing::Test {
    ggml_context *ctx = nullptr;
    std::mt19937 rng{1234};

    void SetUp() override {
        // The 16 MiB pool has to hold every tensor a test creates, because nothing is given back
        // before TearDown. A test with larger shapes or more cases may need a bigger pool.
        ggml_init_params p = {16 << 20, nullptr};
        ctx = ggml_init(p);
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { ggml_free(ctx); }

    // A packed tensor of the given type holding vals (rounded to f16 for F16).
    ggml_tensor *make(ggml_type type, std::vector<int> ne, const std::vector<float> &vals) {
        // Dimensions left out become 1, so {3, 1, 1} and {3} describe the same memory but may be
        // written as the test finds clearer.
        ne.resize(4, 1);
        ggml_tensor *t = ggml_new_tensor_4d(ctx, type, ne[0], ne[1], ne[2], ne[3]);
        EXPECT_EQ((size_t)ggml_nelements(t), vals.size());
        // The loop is bounded by vals, not by the tensor, and the check above only records a
        // mismatch. Callers must therefore pass exactly as many values as the product of ne.
        for (size_t i = 0; i < vals.size(); ++i) {
            // Whatever is not F16 is written as float, so this helper is for F16 and F32 only; the
            // I32 operands of the refusal tests are created without it.
            if (type == GGML_TYPE_F16) {
                ((ggml_fp16_t *)t->data)[i] = ggml_fp32_to_fp16(vals[i]);
            } else {
                ((float *)t->data)[i] = vals[i];
            }
        }
        return t;
    }

    // Draws come from the shared generator, so the data depends on the order of calls: adding a
    // draw early in a test changes all the values drawn after it.
    std::vector<float> random(size_t n, float lo = -1.0f, float hi = 1.0f) {
        std::uniform_real_distribution<float> u(lo, hi);
        std::vector<float> v(n);
        for (float &x : v) {
            x = u(rng);
        }
        return v;
    }

    // Integers from -3 to 3 are exact in f16 as well as f32, and so are their products and short
    // sums. The order of summation then cannot change a result, which allows comparison with
    // EXPECT_EQ.
    std::vector<float> small_ints(size_t n) {
        std::uniform_int_distribution<int> u(-3, 3);
        std::vector<float> v(n);
        for (float &x : v) {
            x = (float)u(rng);
        }
        return v;
    }
};

// Value of element i of a packed F16 or F32 tensor.
float value(const ggml_tensor *t, size_t i) {
    return t->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(((const ggml_fp16_t *)t->data)[i])
                                    : ((const float *)t->data)[i];
}

std::vector<float> values(const ggml_tensor *t) {
    // The result is flat and always float, so tensors of different types can be compared. Vector
    // equality is float equality per element, hence a NaN fails the comparison even if both sides
    // have it.
    std::vector<float> v(ggml_nelements(t));
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = value(t, i);
    }
    return v;
}

// ---------------------------------------------------------------- convolutions

void conv(const ggml_compute_params *p, int stride, const ggml_tensor *k, const ggml_tensor *s,
          ggml_tensor *d) {
    // Any stride other than 1 selects the stride-2 kernel, so callers pass only 1 or 2.
    if (stride == 1) {
        ggml_compute_forward_conv_1d_1s(p, k, s, d);
    } else {
        ggml_compute_forward_conv_1d_2s(p, k, s, d);
    }
}

TEST_F(Fused, ConvolutionExamples) {
    struct Case {
        ggml_type type;
        int stride;
        int nth;
        std::vector<float> expected;
    };
    // The middle tap sits on the output position and taps beyond the ends count as zero. Over four
    // ones, {1, 2, 3} gives 2 + 3 = 5, then 6, 6, and 1 + 2 = 3; stride 2 keeps positions 0 and 2,
    // hence 5 and 6. A kernel applied backwards would give 3, 6, 6, 3 + 2 = 5.
    const Case cases[] = {
        {GGML_TYPE_F32, 1, 1, {5, 6, 6, 3}},
        {GGML_TYPE_F16, 1, 2, {5, 6, 6, 3}},
        {GGML_TYPE_F32, 2, 3, {5, 6}},
        {GGML_TYPE_F16, 2, 1, {5, 6}},
    };
    for (const Case &c : cases) {
        ggml_tensor *k = make(c.type, {3, 1, 1}, {1, 2, 3});
        ggml_tensor *s = make(GGML_TYPE_F32, {4, 1}, {1, 1, 1, 1});
        ggml_tensor *d = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4 / c.stride, 1);
        run(c.nth, conv_wsize(k, s),
            [&](const ggml_compute_params *p) { conv(p, c.stride, k, s, d); });
        EXPECT_EQ(values(d), c.expected) << "type " << c.type << " stride " << c.stride;
    }
}

// Several channels, a wider kernel and small integers, so that every sum is
// exact and any wrong tap, channel or position shows.
TEST_F(Fused, ConvolutionMatchesDirectSum) {
    const int K = 5, Ci = 3, Co = 4, T = 7, nh = K / 2;
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        for (int stride : {1, 2}) {
            const std::vector<float> kv = small_ints(K * Ci * Co);
            const std::vector<float> sv = small_ints(T * Ci);
            ggml_tensor *k = make(type, {K, Ci, Co}, kv);
            ggml_tensor *s = make(GGML_TYPE_F32, {T, Ci}, sv);

            // stride 2 over an odd length: T / 2 outputs per channel; one
            // sentinel after the last row must survive
            const int nout = T / stride;
            // The tensor is allocated flat with one spare float and then relabelled by hand as
            // nout x Co. The spare element thus lies directly behind the last row but still inside
            // the tensor's own memory. With T = 7 and stride 2 there are 3 * 4 = 12 outputs and
            // the sentinel is element 12.
            ggml_tensor *d = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, nout * Co + 1);
            d->n_dims = 2;
            d->ne[0] = nout;
            d->ne[1] = Co;
            // The byte strides have to follow the new shape, since those set at allocation
            // describe a single long row.
            d->nb[1] = 4 * nout;
            d->nb[2] = d->nb[3] = d->nb[1] * Co;
            ((float *)d->data)[nout * Co] = 1234.5f;

            run(3, conv_wsize(k, s),
                [&](const ggml_compute_params *p) { conv(p, stride, k, s, d); });

            for (int oc = 0; oc < Co; ++oc) {
                for (int o = 0; o < nout; ++o) {
                    const int i0 = o * stride;
                    float ref = 0.0f;
                    for (int tap = 0; tap < K; ++tap) {
                        // Tap nh is centred on source position i0. At i0 = 0 with nh = 2, taps 0
                        // and 1 fall on -2 and -1 and are skipped, which equals padding the source
                        // with zeros.
                        const int t = i0 + tap - nh;
                        if (t < 0 || t >= T) {
                            continue;
                        }
                        for (int ch = 0; ch < Ci; ++ch) {
                            // The kernel is stored tap first, then input channel, then output
                            // channel; the source holds one row of T samples per channel.
                            ref += kv[(oc * Ci + ch) * K + tap] * sv[ch * T + t];
                        }
                    }
                    EXPECT_EQ(((float *)d->data)[oc * nout + o], ref)
                        << "type " << type << " stride " << stride << " oc " << oc << " o " << o;
                }
            }
            EXPECT_EQ(((float *)d->data)[nout * Co], 1234.5f) << "stride " << stride;
        }
    }
}

// EXPECT_DEATH runs its statement in a child process, so the abort leaves this test and its
// tensors intact for the next case.
TEST_F(Fused, ConvolutionRefusesBadOperands) {
    ggml_tensor *k3 = make(GGML_TYPE_F32, {3, 1, 1}, {1, 2, 3});
    ggml_tensor *k2 = make(GGML_TYPE_F32, {2, 1, 1}, {1, 2});
    ggml_tensor *ki = ggml_new_tensor_3d(ctx, GGML_TYPE_I32, 3, 1, 1);
    ggml_tensor *s = make(GGML_TYPE_F32, {4, 1}, {1, 1, 1, 1});
    ggml_tensor *s16 = make(GGML_TYPE_F16, {4, 1}, {1, 1, 1, 1});
    ggml_tensor *d = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 1);

    // Sized for k3, which is also enough for the other operands: k2 needs 1024 bytes against these
    // 1152. The operand checks are thus reached with an adequate buffer.
    const size_t ws = conv_wsize(k3, s);
    EXPECT_DEATH(run(1, ws, [&](const ggml_compute_params *p) { conv(p, 1, k2, s, d); }),
                 assert_re("ne00 % 2 == 1"));
    EXPECT_DEATH(run(1, ws, [&](const ggml_compute_params *p) { conv(p, 1, ki, s, d); }),
                 assert_re("false"));
    EXPECT_DEATH(run(1, ws, [&](const ggml_compute_params *p) { conv(p, 2, k3, s16, d); }),
                 assert_re("src1->type == GGML_TYPE_F32"));
    // never stage into a missing or short work buffer
    for (size_t w : {(size_t)0, ws - 4}) {
        // Size 0 arrives as a null pointer, and ws - 4 is a real buffer that is one float too
        // short, so both halves of the condition are covered.
        EXPECT_DEATH(run(1, w, [&](const ggml_compute_params *p) { conv(p, 1, k3, s, d); }),
                     assert_re("params->wdata != NULL && params->wsize >= wneed"));
    }
}

// ---------------------------------------------------------------- f16 pair dot product

TEST_F(Fused, PairDotEqualsSingleDotProducts) {
    // The lengths cover the empty vector, both sides of 32, and longer ones with a remainder, such
    // as 95 = 2 * 32 + 31, so that block and leftover handling are both compared.
    for (int n : {0, 1, 7, 31, 32, 33, 40, 64, 95, 200}) {
        std::vector<ggml_fp16_t> x0(n), x1(n), y(n);
        const std::vector<float> a = random(n, -4, 4), b = random(n, -4, 4), c = random(n, -4, 4);
        for (int i = 0; i < n; ++i) {
            x0[i] = ggml_fp32_to_fp16(a[i]);
            // The scaled values reach about 4000, well inside the f16 range, so none becomes
            // infinite.
            x1[i] = ggml_fp32_to_fp16(b[i] * 1000.0f); // wide range, cancellations
            y[i] = ggml_fp32_to_fp16(c[i]);
        }
        float s0, s1, r0, r1;
        ggml_vec_dot_f16_pair(n, &s0, &s1, x0.data(), x1.data(), y.data());
        ggml_vec_dot_f16(n, &r0, x0.data(), y.data());
        ggml_vec_dot_f16(n, &r1, x1.data(), y.data());
        // Equality is exact, so the pair version must round as the single one does. Changing the
        // order of additions in only one of them can break this test.
        EXPECT_EQ(s0, r0) << "n " << n;
        EXPECT_EQ(s1, r1) << "n " << n;
    }
}

// ---------------------------------------------------------------- fused attention

struct Attn {
    // Only pointers are held and the context owns the tensors. Copying an Attn is therefore cheap,
    // and the refusal tests copy a valid one and replace a single operand.
    ggml_tensor *q, *k, *v;
};

// q (D, N, H), k (D, M, H), v transposed (M, D, H), random in [-1, 1].
Attn make_attn(Fused &f, ggml_type type, int D, int N, int M, int H) {
    Attn a;
    a.q = f.make(type, {D, N, H}, f.random((size_t)D * N * H));
    a.k = f.make(type, {D, M, H}, f.random((size_t)D * M * H));
    a.v = f.make(type, {M, D, H}, f.random((size_t)M * D * H));
    return a;
}

ggml_tensor *flash(ggml_context *ctx, const Attn &a, bool masked, int nth) {
    // The output takes the shape of q and is F32 even when the operands are F16.
    ggml_tensor *d = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, a.q->ne[0], a.q->ne[1], a.q->ne[2], 1);
    run(nth, attn_wsize(a.k->ne[1], nth), [&](const ggml_compute_params *p) {
        ggml_compute_forward_flash_attn(p, a.q, a.k, a.v, masked, d);
    });
    return d;
}

// Softmax(q k^T / sqrt(D), causal mask) v in double precision.
std::vector<double> attention_ref(const Attn &a, bool masked) {
    const int D = a.q->ne[0], N = a.q->ne[1], H = a.q->ne[2], M = a.k->ne[1], P = M - N;
    std::vector<double> out((size_t)D * N * H);
    for (int h = 0; h < H; ++h) {
        for (int iq = 0; iq < N; ++iq) {
            std::vector<double> w(M);
            double mx = -INFINITY;
            for (int ik = 0; ik < M; ++ik) {
                double s = 0;
                for (int c = 0; c < D; ++c) {
                    s += (double)value(a.q, ((size_t)h * N + iq) * D + c) *
                         value(a.k, ((size_t)h * M + ik) * D + c);
                }
                // P is the number of keys that precede the queries. With N = 2 and M = 5, P is 3:
                // row 0 loses key 4 and row 1 loses none. As long as P >= 0 each row keeps at
                // least key 0, so mx is finite.
                w[ik] = (masked && ik > P + iq) ? -INFINITY : s / std::sqrt((double)D);
                mx = std::max(mx, w[ik]);
            }
            double sum = 0;
            for (double &x : w) {
                // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and
                // the sum is at least 1. A masked score of -INFINITY becomes a weight of exactly
                // 0.
                x = std::exp(x - mx);
                sum += x;
            }
            for (int c = 0; c < D; ++c) {
                double o = 0;
                for (int ik = 0; ik < M; ++ik) {
                    // v is stored transposed: row c holds component c for all M keys, so the key
                    // index runs fastest.
                    o += w[ik] / sum * value(a.v, ((size_t)h * D + c) * M + ik);
                }
                out[((size_t)h * N + iq) * D + c] = o;
            }
        }
    }
    return out;
}

TEST_F(Fused, FlashAttnMatchesDirectAttention) {
    struct Case {
        ggml_type type;
        bool masked;
        int D, N, P, H, nth;
    };
    // The shapes mix widths such as 7 and 33 that are no multiple of 8 with special splits: one
    // case has a single row for two tasks, and the last has P = 0, where row 0 sees key 0 alone.
    const Case cases[] = {
        {GGML_TYPE_F32, false, 16, 3, 2, 2, 1}, {GGML_TYPE_F32, true, 16, 3, 2, 2, 3},
        {GGML_TYPE_F32, true, 7, 1, 3, 1, 2},   {GGML_TYPE_F16, false, 40, 4, 3, 1, 2},
        {GGML_TYPE_F16, true, 33, 2, 5, 3, 4},  {GGML_TYPE_F16, true, 8, 3, 0, 1, 1},
    };
    for (const Case &c : cases) {
        const Attn a = make_attn(*this, c.type, c.D, c.N, c.P + c.N, c.H);
        const std::vector<float> got = values(flash(ctx, a, c.masked, c.nth));
        const std::vector<double> ref = attention_ref(a, c.masked);
        ASSERT_EQ(got.size(), ref.size());
        // the f16 exponential table and, for f16, the rounded weights
        const double tol = c.type == GGML_TYPE_F16 ? 4e-3 : 2e-3;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], ref[i], tol) << "type " << c.type << " D " << c.D << " i " << i;
        }
        // rows are independent of the task split
        EXPECT_EQ(got, values(flash(ctx, a, c.masked, 1)));
    }
}

// The causal mask: query row i sees keys 0 ... P + i.
TEST_F(Fused, FlashAttnMaskExamples) {
    const int D = 8;
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        // N = 1, P = 3: all four keys take part
        const Attn one = make_attn(*this, type, D, 1, 4, 1);
        EXPECT_EQ(values(flash(ctx, one, true, 1)), values(flash(ctx, one, false, 1)));

        // N = 2, P = 3: row 0 sees keys 0..3, row 1 keys 0..4
        const Attn two = make_attn(*this, type, D, 2, 5, 1);
        const std::vector<float> masked = values(flash(ctx, two, true, 2));
        const std::vector<float> open = values(flash(ctx, two, false, 2));

        const std::vector<float> q = values(two.q), k = values(two.k), v = values(two.v);
        Attn first;
        first.q = make(type, {D, 1}, std::vector<float>(q.begin(), q.begin() + D));
        first.k = make(type, {D, 4}, std::vector<float>(k.begin(), k.begin() + 4 * D));
        std::vector<float> v4;
        // Dropping key 4 from k means leaving out its last row, but in the transposed v it means
        // taking the first four of the five elements in every row.
        for (int c = 0; c < D; ++c) {
            v4.insert(v4.end(), v.begin() + c * 5, v.begin() + c * 5 + 4);
        }
        first.v = make(type, {4, D}, v4);
        const std::vector<float> row0 = values(flash(ctx, first, false, 1));

        for (int c = 0; c < D; ++c) {
            // The match is exact, so the masked key must add precisely nothing to the total and to
            // the weighted sum, even though M is 5 in one run and 4 in the other.
            EXPECT_EQ(masked[c], row0[c]) << "type " << type << " c " << c;
            EXPECT_EQ(masked[D + c], open[D + c]) << "type " << type << " c " << c;
        }
        // Shows that key 4 does change row 0 when it is visible. Without this, the equality above
        // could also hold for a key of negligible weight and would prove little about the mask.
        EXPECT_NE(std::vector<float>(masked.begin(), masked.begin() + D),
                  std::vector<float>(open.begin(), open.begin() + D));
    }
}

// The soft-max total is the four double partial sums (one per position
// modulo 4) added to an f32 total one at a time, each addition rounded.
// With weights 1 at keys 0 and 4 and 2^-23 at keys 1 to 3 (scores −16) the
// partial sums are 2, 2^-23, 2^-23, 2^-23: each later addition is a tie
// that rounds back to 2, so key 0 gets exactly 1/2. Rounding the exact
// total 2 + 1.5 * 2^-22 once would give 2 + 2^-21 instead.
TEST_F(Fused, FlashAttnSoftmaxRoundsEachPartialSum) {
    // With D = 1 and a query of 1 the scores equal the keys. In f16, exp(-16), about 1.125e-7,
    // rounds to 2^-23, and exp(-20), about 2e-9, rounds to 0, so the last three keys fill their
    // positions without adding to the partial sums.
    const std::vector<float> keys = {0, -16, -16, -16, 0, -20, -20, -20};
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        Attn a;
        a.q = make(type, {1, 1}, {1});
        a.k = make(type, {1, 8}, keys);
        // Only key 0 has a non-zero value, so the output is its weight itself.
        a.v = make(type, {8, 1}, {1, 0, 0, 0, 0, 0, 0, 0});
        EXPECT_EQ(values(flash(ctx, a, false, 1)), std::vector<float>{0.5f}) << "type " << type;
    }
}

TEST_F(Fused, FlashAttnRefusesBadOperands) {
    const Attn a = make_attn(*this, GGML_TYPE_F32, 8, 3, 5, 1);
    ggml_tensor *d = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 3);
    // The buffer size and task count are explicit so that a case can undersize the buffer. For M =
    // 5 and two tasks, 192 - 4 = 188 bytes still hold the 64 that task 0 needs, and the assertion
    // fires in task 1.
    auto call = [&](const Attn &x, size_t ws, int nth) {
        run(nth, ws, [&](const ggml_compute_params *p) {
            ggml_compute_forward_flash_attn(p, x.q, x.k, x.v, true, d);
        });
    };

    // Two keys for three queries make P = 2 - 3 = -1.
    Attn fewer_keys = a; // M < N
    fewer_keys.k = make(GGML_TYPE_F32, {8, 2}, random(16));
    EXPECT_DEATH(call(fewer_keys, attn_wsize(5, 1), 1), assert_re("P >= 0"));

    Attn short_values = a; // value rows shorter than the key count
    short_values.v = make(GGML_TYPE_F32, {4, 8}, random(32));
    EXPECT_DEATH(call(short_values, attn_wsize(5, 1), 1), assert_re("nev0 == M"));

    Attn ints = a;
    ints.q = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 8, 3);
    EXPECT_DEATH(call(ints, attn_wsize(5, 1), 1), assert_re("false"));

    // the last task's region does not fit
    EXPECT_DEATH(call(a, attn_wsize(5, 2) - 4, 2),
                 assert_re("params->wdata != NULL && ((size_t)params->ith * region + 2 * "
                           "(size_t)Mup) * sizeof(float) <= params->wsize"));
    // The pattern need only occur somewhere in the message, so the beginning of the longer
    // condition is enough.
    EXPECT_DEATH(call(a, 0, 1), assert_re("params->wdata != NULL"));
}

// ---------------------------------------------------------------- fused feed-forward

struct FF {
    // One output row is c1 + c0 * gelu(b0 * a + b1), with M hidden values in between. The matrices
    // a, b0 and c0 are F16 and the biases b1 and c1 are F32; c0 is stored transposed, with M as
    // its row length.
    ggml_tensor *a, *b0, *b1, *c0, *c1;
};

FF make_ff(Fused &f, int D, int M, int n1, int n2) {
    FF x;
    x.a = f.make(GGML_TYPE_F16, {D, n1, n2}, f.random((size_t)D * n1 * n2));
    x.b0 = f.make(GGML_TYPE_F16, {D, M, n2}, f.random((size_t)D * M * n2));
    x.b1 = f.make(GGML_TYPE_F32, {M}, f.random(M));
    x.c0 = f.make(GGML_TYPE_F16, {M, D, n2}, f.random((size_t)M * D * n2));
    x.c1 = f.make(GGML_TYPE_F32, {D}, f.random(D));
    return x;
}

void run_ff(const FF &x, ggml_tensor *d, int nth, size_t ws) {
    run(nth, ws, [&](const ggml_compute_params *p) {
        ggml_compute_forward_flash_ff(p, x.a, x.b0, x.b1, x.c0, x.c1, d);
    });
}

// The 16 bits of the f16 input serve directly as the table index, so both the argument and the
// result carry f16 precision.
float gelu_table(float x) { return ggml_fp16_to_fp32(table_gelu_f16[ggml_fp32_to_fp16(x)]); }

TEST_F(Fused, FlashFFMatchesDirectFeedForward) {
    struct Case {
        int D, M, n1, n2, nth;
    };
    // The row counts n1 * n2 are 3, 4 and 5. The last case has 8 tasks for 5 rows, so some tasks
    // have no row of their own.
    for (const Case &c : {Case{8, 5, 3, 1, 1}, Case{33, 40, 2, 2, 3}, Case{64, 7, 5, 1, 8}}) {
        const FF x = make_ff(*this, c.D, c.M, c.n1, c.n2);
        ggml_tensor *d = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.D, c.n1, c.n2);
        run_ff(x, d, c.nth, ff_wsize(c.M, c.nth));

        for (int i2 = 0; i2 < c.n2; ++i2) {
            for (int i1 = 0; i1 < c.n1; ++i1) {
                // Rows are numbered across both outer dimensions. b0 and c0 have separate weights
                // for each i2, while the biases b1 and c1 are shared.
                const size_t row = (size_t)i2 * c.n1 + i1;
                std::vector<double> h(c.M);
                for (int m = 0; m < c.M; ++m) {
                    double s = 0;
                    for (int e = 0; e < c.D; ++e) {
                        s += (double)value(x.a, row * c.D + e) *
                             value(x.b0, ((size_t)i2 * c.M + m) * c.D + e);
                    }
                    // The bias is added in float before the lookup. A sum that differs slightly
                    // from the kernel's may select a neighbouring table entry, which the tolerance
                    // below has to absorb.
                    h[m] = gelu_table((float)s + value(x.b1, m));
                }
                for (int e = 0; e < c.D; ++e) {
                    double o = value(x.c1, e);
                    for (int m = 0; m < c.M; ++m) {
                        o += h[m] * value(x.c0, ((size_t)i2 * c.D + e) * c.M + m);
                    }
                    EXPECT_NEAR(value(d, row * c.D + e), o, 5e-3)
                        << "D " << c.D << " row " << row << " e " << e;
                }
            }
        }
    }
}

TEST_F(Fused, FlashFFRefusesBadOperands) {
    const FF x = make_ff(*this, 8, 5, 2, 1);
    ggml_tensor *d = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 2);

    FF f32 = x;
    f32.b0 = make(GGML_TYPE_F32, {8, 5}, random(40));
    EXPECT_DEATH(run_ff(f32, d, 1, ff_wsize(5, 1)), assert_re("false"));

    FF short_bias = x;
    // Four bias values against M = 5 hidden ones.
    short_bias.b1 = make(GGML_TYPE_F32, {4}, random(4));
    EXPECT_DEATH(run_ff(short_bias, d, 1, ff_wsize(5, 1)), assert_re("neb10 == M"));

    // The buffer is sized for two tasks, 144 bytes, but three run. Tasks 0 and 1 end at bytes 40
    // and 144 and fit; task 2 would end at 248.
    EXPECT_DEATH(run_ff(x, d, 3, ff_wsize(5, 2)),
                 assert_re("params->wdata != NULL && ((size_t)params->ith * region + 2 * "
                           "(size_t)M) * sizeof(float) <= params->wsize"));
}

} // namespace

// ---------------------------------------------------------------- through the executor

namespace {

struct FusedGraph : Fused {
    // runs the graph of t on nth threads
    void compute(ggml_tensor *t, int nth) {
        // The graph is kept on the heap because the struct carries its node arrays inline and is
        // large for a stack frame.
        auto g = std::make_unique<ggml_cgraph>(ggml_build_forward(t));
        g->n_threads = nth;
        ggml_graph_compute(ctx, g.get());
    }

    ggml_tensor *f32_copy(const ggml_tensor *t) {
        ggml_tensor *c = ggml_new_tensor(ctx, GGML_TYPE_F32, t->n_dims, t->ne);
        const std::vector<float> v = values(t);
        std::memcpy(c->data, v.data(), v.size() * sizeof(float));
        return c;
    }
};

// The fused attention against the explicit chain MUL_MAT, SCALE,
// DIAG_MASK_INF, SOFT_MAX, MUL_MAT. The scores, the mask, the exponentials
// and the weighted sums are computed alike; the two soft-max totals are
// summed in different orders, so the normalisers may differ in the last bit
// (f32), and an f16-rounded weight may then differ by one f16 step.
TEST_F(FusedGraph, FlashAttnEqualsExplicitChain) {
    struct Case {
        ggml_type type;
        bool masked;
        int D, N, P, H;
    };
    const Case cases[] = {
        {GGML_TYPE_F32, false, 16, 4, 3, 2},
        {GGML_TYPE_F32, true, 33, 3, 5, 2},
        {GGML_TYPE_F16, false, 40, 2, 6, 3},
        {GGML_TYPE_F16, true, 64, 5, 2, 1},
    };
    for (const Case &c : cases) {
        const Attn a = make_attn(*this, c.type, c.D, c.N, c.P + c.N, c.H);

        ggml_tensor *fused = ggml_flash_attn(ctx, a.q, a.k, a.v, c.masked);
        compute(fused, 3);

        // MUL_MAT takes f32 activations; an f16 weight rounds them back to f16
        ggml_tensor *q = c.type == GGML_TYPE_F16 ? f32_copy(a.q) : a.q;
        // The product has one row of M scores per query, shape (M, N, H), which is the direction
        // in which the soft-max normalises.
        ggml_tensor *kq = ggml_mul_mat(ctx, a.k, q);
        kq = ggml_scale(ctx, kq, ggml_new_f32(ctx, (float)(1.0 / std::sqrt((double)c.D))));
        if (c.masked) {
            kq = ggml_diag_mask_inf(ctx, kq, c.P);
        }
        kq = ggml_soft_max(ctx, kq);
        // Multiplying the transposed v by the weights, both with rows of length M, yields (D, N,
        // H), the layout of the fused result, so the two can be compared element by element.
        ggml_tensor *chain = ggml_mul_mat(ctx, a.v, kq);
        compute(chain, 2);

        const std::vector<float> got = values(fused), want = values(chain);
        ASSERT_EQ(got.size(), want.size());
        // The coarsest f16 step below 1 is 2^-11, about 4.9e-4. Since values lie in [-1, 1], a
        // weight off by one step moves the output by no more than that.
        const double tol = c.type == GGML_TYPE_F16 ? 1e-3 : 1e-6;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], want[i], tol)
                << "type " << c.type << " masked " << c.masked << " i " << i;
        }
    }
}

// The executor's work-buffer size suits the kernels, and the results do not
// depend on the number of threads.
TEST_F(FusedGraph, ConvolutionAndFeedForwardThroughExecutor) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        ggml_tensor *k = make(type, {5, 3, 6}, random(5 * 3 * 6));
        ggml_tensor *s = make(GGML_TYPE_F32, {11, 3}, random(11 * 3));
        for (int stride : {1, 2}) {
            ggml_tensor *g = stride == 1 ? ggml_conv_1d_1s(ctx, k, s) : ggml_conv_1d_2s(ctx, k, s);
            compute(g, 4);
            // An odd length at stride 2 gives 11 / 2 = 5 outputs per channel, and the graph's own
            // tensor must have the same count for the comparison to hold.
            ggml_tensor *d = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 11 / stride, 6);
            run(1, conv_wsize(k, s),
                [&](const ggml_compute_params *p) { conv(p, stride, k, s, d); });
            EXPECT_EQ(values(g), values(d)) << "type " << type << " stride " << stride;
        }
    }

    const FF x = make_ff(*this, 24, 10, 5, 2);
    ggml_tensor *g = ggml_flash_ff(ctx, x.a, x.b0, x.b1, x.c0, x.c1);
    compute(g, 4);
    ggml_tensor *d = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 24, 5, 2);
    // One direct task against four threads in the graph: the comparison is exact, so a row's value
    // must not depend on which task computes it.
    run_ff(x, d, 1, ff_wsize(10, 1));
    EXPECT_EQ(values(g), values(d));
}

} // namespace
