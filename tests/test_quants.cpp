// The 4-bit block formats byte for byte, the row functions, the whole-matrix
// quantizers with their histograms, and the f32/f16 dot products with their
// fixed summation order.
#include "ggml/ggml-impl.h"
#include "ggml/quants.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

float f32_at(const std::vector<uint8_t> &b, size_t off) {
    float v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

// Code of element e of a Q4_0 block / of a code array.
int code_at(const uint8_t *qs, int e) { return e % 2 == 0 ? (qs[e / 2] & 15) : (qs[e / 2] >> 4); }

std::vector<float> block(std::initializer_list<float> head) {
    std::vector<float> x(32, 0.0f);
    std::copy(head.begin(), head.end(), x.begin());
    return x;
}

std::vector<uint8_t> q4_0(const std::vector<float> &x) {
    std::vector<uint8_t> out(x.size() / 32 * 20);
    quantize_row_q4_0(x.data(), out.data(), (int)x.size());
    return out;
}

std::vector<uint8_t> q4_1(const std::vector<float> &x) {
    std::vector<uint8_t> out(x.size() / 32 * 24);
    quantize_row_q4_1(x.data(), out.data(), (int)x.size());
    return out;
}

std::vector<float> random_row(std::mt19937 &rng, int n, float lo, float hi) {
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> x(n);
    for (float &v : x) {
        v = u(rng);
    }
    return x;
}

TEST(Q4_0, BlockExamples) {
    {
        const auto q = q4_0(block({7.0f, -7.0f}));
        EXPECT_EQ(f32_at(q, 0), 1.0f);
        EXPECT_EQ(q[4], 0x1F); // codes 15 (low) and 1 (high)
        for (int j = 1; j < 16; j++) {
            EXPECT_EQ(q[4 + j], 0x88) << j;
        }
        std::vector<float> y(32);
        dequantize_row_q4_0(q.data(), y.data(), 32);
        EXPECT_EQ(y, block({7.0f, -7.0f}));
    }
    {
        // the largest magnitude is negative: d still comes from |x|
        const auto q = q4_0(block({-3.5f}));
        EXPECT_EQ(f32_at(q, 0), 0.5f);
        EXPECT_EQ(code_at(q.data() + 4, 0), 1);
        EXPECT_EQ(code_at(q.data() + 4, 1), 8);
    }
    {
        // halves round away from zero
        const auto q = q4_0(block({7.0f, 2.5f, -2.5f, 0.5f, -0.5f, 1.5f}));
        const uint8_t *qs = q.data() + 4;
        EXPECT_EQ(code_at(qs, 1), 11);
        EXPECT_EQ(code_at(qs, 2), 5);
        EXPECT_EQ(code_at(qs, 3), 9);
        EXPECT_EQ(code_at(qs, 4), 7);
        EXPECT_EQ(code_at(qs, 5), 10);
    }
    {
        // all zero: d = 0, every code 8
        const auto q = q4_0(block({}));
        EXPECT_EQ(f32_at(q, 0), 0.0f);
        for (int j = 0; j < 16; j++) {
            EXPECT_EQ(q[4 + j], 0x88);
        }
    }
}

TEST(Q4_1, BlockExamples) {
    {
        std::vector<float> x(32, 4.0f);
        const auto q = q4_1(x);
        EXPECT_EQ(f32_at(q, 0), 4.0f); // m
        EXPECT_EQ(f32_at(q, 4), 0.0f); // d
        for (int j = 0; j < 16; j++) {
            EXPECT_EQ(q[8 + j], 0x00);
        }
        std::vector<float> y(32);
        dequantize_row_q4_1(q.data(), y.data(), 32);
        EXPECT_EQ(y, x);
    }
    {
        const auto q = q4_1(block({0.0f, 15.0f}));
        EXPECT_EQ(f32_at(q, 0), 0.0f);
        EXPECT_EQ(f32_at(q, 4), 1.0f);
        EXPECT_EQ(q[8], 0xF0);
        EXPECT_EQ(q[9], 0x00);
    }
    {
        // all negative: the maximum is the largest negative value
        std::vector<float> x(32, -2.0f);
        x[3] = -17.0f;
        const auto q = q4_1(x);
        EXPECT_EQ(f32_at(q, 0), -17.0f);
        EXPECT_EQ(f32_at(q, 4), 1.0f);
        EXPECT_EQ(code_at(q.data() + 8, 3), 0);
        EXPECT_EQ(code_at(q.data() + 8, 0), 15);
    }
}

TEST(Q4_1, RowIsThreeArrays) {
    // block 0: [0, 15, 0...] (m 0, d 1); block 1: [1, 31, 1...] (m 1, d 2)
    std::vector<float> x(64, 0.0f);
    x[1] = 15.0f;
    for (int i = 32; i < 64; i++) {
        x[i] = 1.0f;
    }
    x[33] = 31.0f;
    const auto q = q4_1(x);
    ASSERT_EQ(q.size(), 48u);
    EXPECT_EQ(f32_at(q, 0), 0.0f);  // m[0]
    EXPECT_EQ(f32_at(q, 4), 1.0f);  // m[1]
    EXPECT_EQ(f32_at(q, 8), 1.0f);  // d[0]
    EXPECT_EQ(f32_at(q, 12), 2.0f); // d[1]
    EXPECT_EQ(q[16], 0xF0);         // block 0 codes at 16..31
    EXPECT_EQ(q[32], 0xF0);         // block 1 codes at 32..47
    for (int j = 1; j < 16; j++) {
        EXPECT_EQ(q[16 + j], 0x00);
        EXPECT_EQ(q[32 + j], 0x00);
    }
    std::vector<float> y(64);
    dequantize_row_q4_1(q.data(), y.data(), 64);
    EXPECT_EQ(y, x);
}

TEST(Q4, RoundTripErrorBounded) {
    std::mt19937 rng(7);
    const auto x = random_row(rng, 256, -3.0f, 5.0f);
    std::vector<float> y0(256), y1(256);
    dequantize_row_q4_0(q4_0(x).data(), y0.data(), 256);
    dequantize_row_q4_1(q4_1(x).data(), y1.data(), 256);
    for (int b = 0; b < 8; b++) {
        float amax = 0, mn = FLT_MAX, mx = -FLT_MAX;
        for (int l = 0; l < 32; l++) {
            const float v = x[b * 32 + l];
            amax = std::max(amax, std::fabs(v));
            mn = std::min(mn, v);
            mx = std::max(mx, v);
        }
        for (int l = 0; l < 32; l++) {
            const int i = b * 32 + l;
            EXPECT_LE(std::fabs(y0[i] - x[i]), amax / 14 * 1.001f) << i;
            EXPECT_LE(std::fabs(y1[i] - x[i]), (mx - mn) / 30 * 1.001f) << i;
        }
    }
}

// Non-finite inputs and blocks whose scale over- or underflows give codes in
// range, never undefined conversions (run under -fsanitize=undefined).
TEST(Q4, NonFiniteAndExtremeBlocksStayInRange) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float tiny = 1e-40f; // subnormal: 1/d overflows to infinity
    const std::vector<std::vector<float>> cases = {
        block({nan, 1.0f, -1.0f}),
        block({inf, 1.0f, -inf}),
        block({tiny, -tiny, tiny / 2}),
        block({FLT_MAX, -FLT_MAX, 1.0f}),
        std::vector<float>(32, nan),
    };
    for (const auto &x : cases) {
        const auto a = q4_0(x);
        const auto b = q4_1(x);
        for (int e = 0; e < 32; e++) {
            EXPECT_GE(code_at(a.data() + 4, e), 1);
            EXPECT_LE(code_at(a.data() + 4, e), 15);
        }
    }
    // NaN stands for zero in Q4_0
    EXPECT_EQ(code_at(q4_0(block({nan, 1.0f})).data() + 4, 0), 8);
    // a subnormal block keeps its signs
    const auto t = q4_0(block({tiny, -tiny}));
    EXPECT_EQ(code_at(t.data() + 4, 0), 15);
    EXPECT_EQ(code_at(t.data() + 4, 1), 1);
    EXPECT_EQ(code_at(t.data() + 4, 2), 8);
}

TEST(Q4, WholeMatrixQuantizers) {
    std::mt19937 rng(3);
    const auto x = random_row(rng, 128, -1.0f, 1.0f); // 2 rows of 64

    int64_t hist[16];
    for (int64_t &h : hist) {
        h = 5; // counters are added to, never cleared
    }
    std::vector<uint8_t> out0(80 + 16, 0xEE);
    EXPECT_EQ(ggml_quantize_q4_0(x.data(), out0.data(), 128, 64, 32, hist), 80u);
    int64_t total = 0;
    for (int c = 0; c < 16; c++) {
        total += hist[c];
    }
    EXPECT_EQ(total, 16 * 5 + 128);
    EXPECT_EQ(hist[0], 5); // Q4_0 never produces code 0
    EXPECT_EQ(out0[80], 0xEE);

    // same bytes as the row quantizer, row after row
    std::vector<uint8_t> rows(80);
    quantize_row_q4_0(x.data(), rows.data(), 64);
    quantize_row_q4_0(x.data() + 64, rows.data() + 40, 64);
    EXPECT_EQ(std::vector<uint8_t>(out0.begin(), out0.begin() + 80), rows);

    int64_t hist1[16] = {};
    std::vector<uint8_t> out1(96 + 16, 0xEE);
    EXPECT_EQ(ggml_quantize_q4_1(x.data(), out1.data(), 128, 64, 32, hist1), 96u);
    total = 0;
    for (int c = 0; c < 16; c++) {
        total += hist1[c];
    }
    EXPECT_EQ(total, 128);
    EXPECT_GT(hist1[0], 0); // each block's minimum has code 0
    EXPECT_GT(hist1[15], 0);
    EXPECT_EQ(out1[96], 0xEE);
    std::vector<uint8_t> rows1(96);
    quantize_row_q4_1(x.data(), rows1.data(), 64);
    quantize_row_q4_1(x.data() + 64, rows1.data() + 48, 64);
    EXPECT_EQ(std::vector<uint8_t>(out1.begin(), out1.begin() + 96), rows1);
}

TEST(Q4DeathTest, WholeMatrixShapeChecks) {
    std::vector<float> x(128, 1.0f);
    std::vector<uint8_t> out(256);
    int64_t hist[16] = {};
    EXPECT_DEATH(ggml_quantize_q4_0(x.data(), out.data(), 128, 64, 16, hist), "qk == 32");
    EXPECT_DEATH(ggml_quantize_q4_1(x.data(), out.data(), 128, 40, 32, hist), "k % qk == 0");
    EXPECT_DEATH(ggml_quantize_q4_0(x.data(), out.data(), 96, 64, 32, hist), "n % k == 0");
    EXPECT_DEATH(ggml_quantize_q4_1(x.data(), out.data(), 128, 0, 32, hist), "k > 0");
}

// Dot products and scaled accumulations against an evaluation built from the
// expanded rows: one f32 sum, byte pair after byte pair.
TEST(Q4, RowDotAndScaledAccumulation) {
    std::mt19937 rng(11);
    const int n = 96;
    const auto a = random_row(rng, n, -2.0f, 3.0f);
    const auto b = random_row(rng, n, -1.0f, 1.0f);

    struct Fmt {
        const char *name;
        std::vector<uint8_t> (*quant)(const std::vector<float> &);
        void (*dequant)(const void *, float *, int);
        void (*dot)(int, float *, const void *, const void *);
        void (*mad)(int, float *, const void *, float);
    };
    const Fmt fmts[] = {
        {"q4_0", q4_0, dequantize_row_q4_0, ggml_vec_dot_q4_0, ggml_vec_mad_q4_0},
        {"q4_1", q4_1, dequantize_row_q4_1, ggml_vec_dot_q4_1, ggml_vec_mad_q4_1},
    };
    for (const Fmt &f : fmts) {
        SCOPED_TRACE(f.name);
        const auto qa = f.quant(a);
        const auto qb = f.quant(b);
        std::vector<float> ea(n), eb(n);
        f.dequant(qa.data(), ea.data(), n);
        f.dequant(qb.data(), eb.data(), n);

        float want = 0.0f;
        for (int e = 0; e < n; e += 2) {
            const float p0 = ea[e] * eb[e];
            const float p1 = ea[e + 1] * eb[e + 1];
            want = want + (p0 + p1);
        }
        float got = -1.0f;
        f.dot(n, &got, qa.data(), qb.data());
        EXPECT_EQ(got, want);

        // the row with itself: the sum of the squared expanded values
        float self_want = 0.0f;
        for (int e = 0; e < n; e += 2) {
            self_want = self_want + (ea[e] * ea[e] + ea[e + 1] * ea[e + 1]);
        }
        f.dot(n, &got, qa.data(), qa.data());
        EXPECT_EQ(got, self_want);

        const float v = 0.37f;
        std::vector<float> y = random_row(rng, n + 1, -1.0f, 1.0f);
        std::vector<float> y_want = y;
        for (int e = 0; e < n; e++) {
            const float p = ea[e] * v;
            y_want[e] = y_want[e] + p;
        }
        f.mad(n, y.data(), qa.data(), v);
        EXPECT_EQ(y, y_want); // includes the untouched element n
    }
}

// ---------------------------------------------------------------- f32 / f16 dot products

struct VecDot : ::testing::Test {
    static void SetUpTestSuite() {
        ggml_init_params p = {1024, nullptr};
        ggml_context *ctx = ggml_init(p); // fills the half tables
        ASSERT_NE(ctx, nullptr);
        ggml_free(ctx);
    }
};

// The stated order, evaluated differently: chunk positions m = 0..31 each get
// their own f32 running sum (position m is accumulator m / 4, lane m % 4), the
// 32 sums fold as a tree, the remainder adds in double.
float reference_dot(const std::vector<float> &x, const std::vector<float> &y) {
    const int n = (int)x.size();
    const int np = n / 32 * 32;
    float pos[32] = {};
    for (int i = 0; i < np; i++) {
        const float p = x[i] * y[i];
        pos[i % 32] = pos[i % 32] + p;
    }
    float lane[4];
    for (int l = 0; l < 4; l++) {
        float acc[8];
        for (int j = 0; j < 8; j++) {
            acc[j] = pos[4 * j + l];
        }
        lane[l] = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    }
    double total = (lane[0] + lane[1]) + (lane[2] + lane[3]);
    for (int k = np; k < n; k++) {
        const float p = x[k] * y[k];
        total += p;
    }
    return (float)total;
}

float naive_dot(const std::vector<float> &x, const std::vector<float> &y) {
    float s = 0;
    for (size_t i = 0; i < x.size(); i++) {
        s = s + x[i] * y[i];
    }
    return s;
}

std::vector<ggml_fp16_t> to_f16(const std::vector<float> &x) {
    std::vector<ggml_fp16_t> h(x.size());
    for (size_t i = 0; i < x.size(); i++) {
        h[i] = ggml_fp32_to_fp16(x[i]);
    }
    return h;
}

std::vector<float> from_f16(const std::vector<ggml_fp16_t> &h) {
    std::vector<float> x(h.size());
    for (size_t i = 0; i < h.size(); i++) {
        x[i] = ggml_fp16_to_fp32(h[i]);
    }
    return x;
}

TEST_F(VecDot, FixedOrderOnRandomRows) {
    std::mt19937 rng(5);
    bool order_visible = false;
    for (int n : {1, 7, 31, 32, 40, 64, 100, 257}) {
        SCOPED_TRACE(n);
        // wide magnitudes make every summation order round differently
        std::vector<float> x(n), y(n);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        std::uniform_int_distribution<int> ex(-12, 12);
        for (int i = 0; i < n; i++) {
            x[i] = std::ldexp(u(rng), ex(rng));
            y[i] = std::ldexp(u(rng), ex(rng));
        }
        float got;
        ggml_vec_dot_f32(n, &got, x.data(), y.data());
        EXPECT_EQ(got, reference_dot(x, y));
        order_visible |= got != naive_dot(x, y);

        const auto hx = to_f16(x), hy = to_f16(y);
        ggml_vec_dot_f16(n, &got, hx.data(), hy.data());
        EXPECT_EQ(got, reference_dot(from_f16(hx), from_f16(hy)));
    }
    EXPECT_TRUE(order_visible); // the data tells the orders apart
}

TEST_F(VecDot, TailAddsInDouble) {
    // n < 32: everything in the double tail from 0; f32 would lose the 1
    {
        const std::vector<float> x = {65536.0f * 4096, 1.0f, -65536.0f * 4096}, y = {1, 1, 1};
        float got;
        ggml_vec_dot_f32(3, &got, x.data(), y.data());
        EXPECT_EQ(got, 1.0f);
        EXPECT_EQ(naive_dot(x, y), 0.0f);
    }
    // n = 40: the first 32 through the tree (total 2^28), the last 8 in double
    {
        std::vector<float> x(40, 0.0f), y(40, 1.0f);
        x[0] = 268435456.0f;
        for (int k = 32; k < 39; k++) {
            x[k] = 1.0f;
        }
        x[39] = -268435456.0f;
        float got;
        ggml_vec_dot_f32(40, &got, x.data(), y.data());
        EXPECT_EQ(got, 7.0f);
    }
    // the same in f16: products 2^28, 1, -2^28 of exact halves
    {
        const std::vector<float> x = {16384.0f, 1.0f, -16384.0f}, y = {16384.0f, 1.0f, 16384.0f};
        const auto hx = to_f16(x), hy = to_f16(y);
        float got;
        ggml_vec_dot_f16(3, &got, hx.data(), hy.data());
        EXPECT_EQ(got, 1.0f);
    }
}

} // namespace
