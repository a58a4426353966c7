// The vector kernels against the plain ones, bit for bit: each kernel on
// random data of several lengths (tails and lengths below one chunk included)
// and on special values, then whole matrix products through the executor
// with the vector kernels on and off.
#include "ggml/quants.h"
#include "ggml/simd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

bool have_avx2() { return ggml_simd_detect() == GGML_SIMD_AVX2; }

// The half tables are filled by the first context creation.
struct Tables : ::testing::Environment {
    void SetUp() override {
        ggml_init_params p = {1024, nullptr};
        ggml_free(ggml_init(p));
    }
};
const auto *const tables = ::testing::AddGlobalTestEnvironment(new Tables);

#define REQUIRE_AVX2()                                                                             \
    do {                                                                                           \
        if (!have_avx2()) {                                                                        \
            GTEST_SKIP() << "this processor has no AVX2 + F16C";                                   \
        }                                                                                          \
    } while (0)

// Restores the detected kernel variant when a test ends.
struct Level {
    ~Level() { ggml_simd_set_level(GGML_SIMD_AVX2); }
};

uint32_t bits(float f) { return ggml_fp32_bits(f); }

// The same bits, or both NaN: where two NaNs meet in one operation, which
// payload survives depends on the operand order the compiler picked, in the
// plain code as much as in the vector code.
::testing::AssertionResult same(float a, float b) {
    if (bits(a) == bits(b) || (std::isnan(a) && std::isnan(b))) {
        return ::testing::AssertionSuccess();
    }
    char text[96];
    std::snprintf(text, sizeof text, "%a (0x%08x) vs %a (0x%08x)", a, bits(a), b, bits(b));
    return ::testing::AssertionFailure() << text;
}

void expect_same(const float *a, const float *b, size_t n, const char *what) {
    for (size_t i = 0; i < n; i++) {
        ASSERT_TRUE(same(a[i], b[i])) << what << " element " << i;
    }
}

std::mt19937 rng(20240611);

// Values of wide magnitude, so that any change of summation order shows.
float wide() {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::uniform_int_distribution<int> e(-12, 12);
    return std::ldexp(u(rng), e(rng));
}

const float specials[] = {0.0f,
                          -0.0f,
                          1e-40f,  // f32 subnormal
                          -1e-41f, // f32 subnormal
                          6e-8f,   // f16 subnormal range
                          -3e-5f,
                          65504.0f,
                          65520.0f, // rounds to f16 infinity
                          3.0e38f,
                          INFINITY,
                          -INFINITY,
                          NAN,
                          -NAN,
                          ggml_bits_fp32(0x7F800001), // signalling NaN
                          ggml_bits_fp32(0xFFA00000)};

std::vector<float> random_row(size_t n, double special_share = 0.0) {
    std::vector<float> v(n);
    std::uniform_real_distribution<double> pick(0.0, 1.0);
    std::uniform_int_distribution<size_t> which(0, sizeof specials / sizeof specials[0] - 1);
    for (float &x : v) {
        x = pick(rng) < special_share ? specials[which(rng)] : wide();
    }
    return v;
}

std::vector<ggml_fp16_t> to_half(const std::vector<float> &v) {
    std::vector<ggml_fp16_t> h(v.size());
    for (size_t i = 0; i < v.size(); i++) {
        h[i] = ggml_fp32_to_fp16(v[i]);
    }
    return h;
}

// ---------------------------------------------------------------- dispatch

TEST(SimdDispatch, LevelSwitchSelectsTheTables) {
    Level restore;
    EXPECT_EQ(ggml_simd_set_level(GGML_SIMD_PLAIN), GGML_SIMD_PLAIN);
    EXPECT_EQ(ggml_simd_active(), GGML_SIMD_PLAIN);
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1}) {
        EXPECT_EQ(ggml_mul_mat_get_kernels(type), ggml_mul_mat_plain_kernels(type));
    }

    // a level above what the processor has is lowered to it
    EXPECT_EQ(ggml_simd_set_level(GGML_SIMD_AVX2), ggml_simd_detect());
    if (have_avx2()) {
        EXPECT_EQ(ggml_mul_mat_get_kernels(GGML_TYPE_F16), ggml_mul_mat_avx2_kernels(GGML_TYPE_F16));
        EXPECT_NE(ggml_mul_mat_get_kernels(GGML_TYPE_F16), ggml_mul_mat_plain_kernels(GGML_TYPE_F16));
    }
    EXPECT_EQ(ggml_mul_mat_get_kernels(GGML_TYPE_I32), nullptr);

    // the capability queries describe the variant in use; fused multiply-add
    // never is
    EXPECT_EQ(ggml_cpu_has_avx2(), have_avx2() ? 1 : 0);
    EXPECT_EQ(ggml_cpu_has_f16c(), have_avx2() ? 1 : 0);
    EXPECT_EQ(ggml_cpu_has_fma(), 0);
    ggml_simd_set_level(GGML_SIMD_PLAIN);
    EXPECT_EQ(ggml_cpu_has_avx2(), 0);
    EXPECT_EQ(ggml_cpu_has_f16c(), 0);
}

TEST(SimdDispatchDeathTest, EnvironmentForcesPlainKernels) {
    // the variable is read once per process: check it in a fresh one
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char *value : {"1", "yes"}) {
        setenv("GGML_FORCE_PLAIN", value, 1);
        EXPECT_EXIT(std::exit(ggml_simd_active() == GGML_SIMD_PLAIN ? 0 : 1),
                    ::testing::ExitedWithCode(0), "")
            << value;
    }
    for (const char *value : {"0", ""}) {
        setenv("GGML_FORCE_PLAIN", value, 1);
        EXPECT_EXIT(std::exit(ggml_simd_active() == ggml_simd_detect() ? 0 : 1),
                    ::testing::ExitedWithCode(0), "")
            << value;
    }
    unsetenv("GGML_FORCE_PLAIN");
}

// ---------------------------------------------------------------- half floats

TEST(SimdHalf, WideningEveryHalf) {
    REQUIRE_AVX2();
    std::vector<ggml_fp16_t> h(1 << 16);
    for (size_t i = 0; i < h.size(); i++) {
        h[i] = (ggml_fp16_t)i;
    }
    std::vector<float> got(h.size());
    ggml_fp16_to_fp32_row_avx2(h.data(), got.data(), (int)h.size());
    for (size_t i = 0; i < h.size(); i++) {
        // NaN payloads included
        ASSERT_EQ(bits(got[i]), bits(table_f32_f16[i])) << std::hex << i;
    }
}

TEST(SimdHalf, RoundingMatchesPlainConversion) {
    REQUIRE_AVX2();
    // every 4099th bit pattern (all exponents, signs and many mantissas), the
    // neighbours of every half's rounding boundaries, and the special values
    std::vector<float> x;
    for (uint64_t u = 0; u <= 0xFFFFFFFFu; u += 4099) {
        x.push_back(ggml_bits_fp32((uint32_t)u));
    }
    for (uint32_t h = 0; h < 0x7C00; h++) {
        const uint32_t f = bits(table_f32_f16[h]);
        for (uint32_t mid : {f + 0x1000u, f + 0xFFFu, f + 0x1001u}) { // ties and their neighbours
            x.push_back(ggml_bits_fp32(mid));
            x.push_back(-ggml_bits_fp32(mid));
        }
    }
    x.insert(x.end(), std::begin(specials), std::end(specials));
    x.push_back(ggml_bits_fp32(0x7FBFFFFF));
    x.push_back(ggml_bits_fp32(0xFFFFFFFF));
    x.push_back(ggml_bits_fp32(0x33000000)); // 2^-25: half of the smallest subnormal
    x.push_back(ggml_bits_fp32(0x33000001));

    std::vector<ggml_fp16_t> got(x.size());
    ggml_fp32_to_fp16_row_avx2(x.data(), got.data(), (int)x.size());
    for (size_t i = 0; i < x.size(); i++) {
        ASSERT_EQ(got[i], ggml_compute_fp32_to_fp16(x[i])) << std::hex << bits(x[i]);
    }
}

// ---------------------------------------------------------------- dot products

const int lengths[] = {0, 1, 7, 8, 31, 32, 33, 40, 64, 95, 256, 1000, 4099};

TEST(SimdDot, F32AndF16MatchPlainTree) {
    REQUIRE_AVX2();
    for (double share : {0.0, 0.05}) {
        for (int n : lengths) {
            SCOPED_TRACE(testing::Message() << "n " << n << " specials " << share);
            for (int rep = 0; rep < 4; rep++) {
                const std::vector<float> x = random_row(n, share);
                const std::vector<float> y = random_row(n, share);
                float a, b;
                ggml_vec_dot_f32_avx2(n, &a, x.data(), y.data());
                ggml_vec_dot_f32_plain(n, &b, x.data(), y.data());
                ASSERT_TRUE(same(a, b)) << "f32";

                const std::vector<ggml_fp16_t> hx = to_half(x), hy = to_half(y);
                ggml_vec_dot_f16_avx2(n, &a, hx.data(), hy.data());
                ggml_vec_dot_f16_plain(n, &b, hx.data(), hy.data());
                ASSERT_TRUE(same(a, b)) << "f16";
            }
        }
    }
}

TEST(SimdDot, SignedZeroAndInfinityResults) {
    REQUIRE_AVX2();
    // all products -0: the tree keeps the sign; one infinity wins; inf - inf is NaN
    struct Case {
        float x0, y0, x1, y1;
    } cases[] = {{-0.0f, 1.0f, 0.0f, -1.0f},
                 {INFINITY, 2.0f, 1.0f, 1.0f},
                 {INFINITY, 1.0f, -INFINITY, 1.0f},
                 {1e30f, 1e30f, 1e-30f, 1e-30f}};
    for (const Case &c : cases) {
        for (int n : {2, 32, 35}) {
            std::vector<float> x(n, -0.0f), y(n, 1.0f);
            x[0] = c.x0, y[0] = c.y0;
            x[n - 1] = c.x1, y[n - 1] = c.y1;
            float a, b;
            ggml_vec_dot_f32_avx2(n, &a, x.data(), y.data());
            ggml_vec_dot_f32_plain(n, &b, x.data(), y.data());
            EXPECT_TRUE(same(a, b)) << n;
            const std::vector<ggml_fp16_t> hx = to_half(x), hy = to_half(y);
            ggml_vec_dot_f16_avx2(n, &a, hx.data(), hy.data());
            ggml_vec_dot_f16_plain(n, &b, hx.data(), hy.data());
            EXPECT_TRUE(same(a, b)) << n;
        }
    }
}

// ---------------------------------------------------------------- 4-bit rows

// Blocks that take the fallback paths: zeros of both signs at the extremes,
// non-finite values, a scale whose reciprocal overflows, exact ties.
std::vector<float> awkward_blocks() {
    std::vector<float> v;
    auto block = [&](auto f) {
        for (int l = 0; l < 32; l++) {
            v.push_back(f(l));
        }
    };
    block([](int) { return 0.0f; });
    block([](int l) { return l % 2 ? -0.0f : 0.0f; });
    block([](int l) { return l == 0 ? -0.0f : (float)l; });        // min is a zero
    block([](int l) { return l == 5 ? 0.0f : -(float)(l + 1); });  // max is a zero
    block([](int l) { return l == 3 ? -0.0f : 1.0f + (float)l; }); // -0 then +0 order
    block([](int) { return 4.0f; });
    block([](int l) { return l == 7 ? INFINITY : (float)l; });
    block([](int l) { return l == 9 ? -INFINITY : (float)l; });
    block([](int l) { return l == 2 ? NAN : (float)l; });
    block([](int l) { return l == 0 ? 3.0e38f : -3.0e38f; }); // max - min overflows
    block([](int l) { return l ? 1e-45f * (float)(l % 3) : -1e-45f; }); // subnormal scale
    block([](int l) { return (float)(l % 15) - 7.0f; });               // ties at .5 * d
    block([](int l) { return l == 0 ? 7.0f : 2.5f * (float)(l % 3 - 1); });
    block([](int l) { return l == 0 ? -3.5f : 0.25f * (float)l; });
    return v;
}

TEST(SimdQ4, RowQuantizersMatchPlain) {
    REQUIRE_AVX2();
    std::vector<std::vector<float>> rows = {awkward_blocks()};
    for (int n : {32, 64, 320, 4096}) {
        rows.push_back(random_row(n));
        rows.push_back(random_row(n, 0.02));
    }
    for (const std::vector<float> &x : rows) {
        const int k = (int)x.size();
        SCOPED_TRACE(k);
        std::vector<uint8_t> a(k / 32 * 24, 0xEE), b(k / 32 * 24, 0xEE);
        ggml_quantize_row_q4_0_avx2(x.data(), a.data(), k);
        quantize_row_q4_0(x.data(), b.data(), k);
        EXPECT_EQ(a, b) << "q4_0";
        ggml_quantize_row_q4_1_avx2(x.data(), a.data(), k);
        quantize_row_q4_1(x.data(), b.data(), k);
        EXPECT_EQ(a, b) << "q4_1";

        // and the expansions of what came out
        std::vector<float> ea(k), eb(k);
        quantize_row_q4_0(x.data(), b.data(), k);
        ggml_dequantize_row_q4_0_avx2(b.data(), ea.data(), k);
        dequantize_row_q4_0(b.data(), eb.data(), k);
        expect_same(ea.data(), eb.data(), k, "dequantize q4_0");
        quantize_row_q4_1(x.data(), b.data(), k);
        ggml_dequantize_row_q4_1_avx2(b.data(), ea.data(), k);
        dequantize_row_q4_1(b.data(), eb.data(), k);
        expect_same(ea.data(), eb.data(), k, "dequantize q4_1");
    }
}

// ---------------------------------------------------------------- transposed accumulation

TEST(SimdMad, EveryTypeMatchesPlain) {
    REQUIRE_AVX2();
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1}) {
        const ggml_mul_mat_kernels *fast = ggml_mul_mat_avx2_kernels(type);
        const ggml_mul_mat_kernels *plain = ggml_mul_mat_plain_kernels(type);
        const bool blocks = type != GGML_TYPE_F32;
        for (int n : {1, 7, 32, 40, 64, 1000, 1024}) {
            if (blocks && n % 32 != 0) {
                continue;
            }
            SCOPED_TRACE(testing::Message() << "type " << type << " n " << n);
            const std::vector<float> xv = random_row(n, type == GGML_TYPE_F32 ? 0.03 : 0.0);
            std::vector<uint8_t> x(n * 4);
            switch (type) {
            case GGML_TYPE_F32: std::memcpy(x.data(), xv.data(), 4 * (size_t)n); break;
            case GGML_TYPE_F16: {
                const std::vector<ggml_fp16_t> h = to_half(random_row(n, 0.03));
                std::memcpy(x.data(), h.data(), 2 * (size_t)n);
                break;
            }
            case GGML_TYPE_Q4_0: quantize_row_q4_0(xv.data(), x.data(), n); break;
            default: quantize_row_q4_1(xv.data(), x.data(), n); break;
            }
            for (float v : {wide(), 0.0f, -0.0f, INFINITY}) {
                std::vector<uint8_t> ya(n * 4), yb;
                if (type == GGML_TYPE_F16) {
                    const std::vector<ggml_fp16_t> h = to_half(random_row(n, 0.03));
                    std::memcpy(ya.data(), h.data(), 2 * (size_t)n);
                } else {
                    const std::vector<float> y0 = random_row(n, 0.03);
                    std::memcpy(ya.data(), y0.data(), 4 * (size_t)n);
                }
                yb = ya;
                fast->vec_mad(n, ya.data(), x.data(), v);
                plain->vec_mad(n, yb.data(), x.data(), v);
                if (type == GGML_TYPE_F16) {
                    for (int i = 0; i < n; i++) {
                        const float a = table_f32_f16[((ggml_fp16_t *)ya.data())[i]];
                        const float b = table_f32_f16[((ggml_fp16_t *)yb.data())[i]];
                        ASSERT_TRUE(same(a, b)) << i;
                    }
                } else {
                    expect_same((float *)ya.data(), (float *)yb.data(), n, "vec_mad");
                }
            }
        }
    }
}

// ---------------------------------------------------------------- blocks of outputs

// Weight rows and activation rows in the type's format, run through the
// fast and the plain block kernels.
TEST(SimdBlock, EveryTypeShapeAndColumnCount) {
    REQUIRE_AVX2();
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1}) {
        const bool q4 = type == GGML_TYPE_Q4_0 || type == GGML_TYPE_Q4_1;
        const ggml_mul_mat_kernels *fast = ggml_mul_mat_avx2_kernels(type);
        const ggml_mul_mat_kernels *plain = ggml_mul_mat_plain_kernels(type);
        for (int n : {32, 40, 96, 544}) {
            if (q4 && n % 32 != 0) {
                continue;
            }
            const size_t row = (size_t)n * ggml_type_size(type) / ggml_blck_size(type);
            for (int nr : {1, 7, 8, 9, 20}) {
                for (int nc : {1, 2, 3, 4, 5, 8, 9, 17}) {
                    SCOPED_TRACE(testing::Message()
                                 << "type " << type << " n " << n << " nr " << nr << " nc " << nc);
                    const double share = q4 ? 0.0 : 0.01;
                    // rows padded by 12 bytes: strides other than the row size
                    const size_t ws = row + 12, xs = row + 4;
                    std::vector<uint8_t> w(ws * nr), x(xs * nc);
                    auto put = [&](uint8_t *dst, const std::vector<float> &v) {
                        switch (type) {
                        case GGML_TYPE_F32: std::memcpy(dst, v.data(), 4 * v.size()); break;
                        case GGML_TYPE_F16: {
                            const std::vector<ggml_fp16_t> h = to_half(v);
                            std::memcpy(dst, h.data(), 2 * h.size());
                            break;
                        }
                        case GGML_TYPE_Q4_0: quantize_row_q4_0(v.data(), dst, n); break;
                        default: quantize_row_q4_1(v.data(), dst, n); break;
                        }
                    };
                    for (int r = 0; r < nr; r++) {
                        put(&w[ws * r], random_row(n, share));
                    }
                    for (int c = 0; c < nc; c++) {
                        put(&x[xs * c], random_row(n, share));
                    }
                    // results: nr consecutive floats per column, columns 3 floats apart
                    const size_t ds = sizeof(float) * (nr + 3);
                    std::vector<float> da(ds / 4 * nc, -1.0f), db = da;
                    ggml_mul_mat_block b;
                    b.n = n;
                    b.nr = nr;
                    b.nc = nc;
                    b.w = (const char *)w.data();
                    b.w_stride = ws;
                    b.x = (const char *)x.data();
                    b.x_stride = xs;
                    b.d_stride = ds;
                    b.d = (char *)da.data();
                    fast->mul_block(&b);
                    b.d = (char *)db.data();
                    plain->mul_block(&b);
                    expect_same(da.data(), db.data(), da.size(), "block");
                }
            }
        }
    }
}

// ---------------------------------------------------------------- whole products

struct SimdMulMat : ::testing::Test {
    ggml_context *ctx = nullptr;
    Level restore;

    void SetUp() override {
        REQUIRE_AVX2();
        ggml_init_params p = {64 << 20, nullptr};
        ctx = ggml_init(p);
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override {
        if (ctx) {
            ggml_free(ctx);
        }
    }

    ggml_tensor *values(int ne0, int ne1, int ne2) {
        ggml_tensor *t = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ne0, ne1, ne2);
        const std::vector<float> v = random_row((size_t)ggml_nelements(t));
        std::memcpy(t->data, v.data(), 4 * v.size());
        return t;
    }

    // A tensor of the given type holding the rows of src.
    ggml_tensor *as_type(ggml_type type, const ggml_tensor *src) {
        ggml_tensor *w = ggml_new_tensor_3d(ctx, type, src->ne[0], src->ne[1], src->ne[2]);
        for (int r = 0; r < ggml_nrows(src); r++) {
            const float *x = (const float *)src->data + (size_t)r * src->ne[0];
            char *row = (char *)w->data + (size_t)r * w->nb[1];
            switch (type) {
            case GGML_TYPE_F32: std::memcpy(row, x, 4 * (size_t)src->ne[0]); break;
            case GGML_TYPE_F16:
                for (int i = 0; i < src->ne[0]; i++) {
                    ((ggml_fp16_t *)row)[i] = ggml_fp32_to_fp16(x[i]);
                }
                break;
            case GGML_TYPE_Q4_0: quantize_row_q4_0(x, row, src->ne[0]); break;
            default: quantize_row_q4_1(x, row, src->ne[0]); break;
            }
        }
        return w;
    }

    std::vector<float> compute(ggml_tensor *a, ggml_tensor *b, int threads, ggml_simd_level level) {
        ggml_simd_set_level(level);
        ggml_tensor *y = ggml_mul_mat(ctx, a, b);
        ggml_cgraph gf = ggml_build_forward(y);
        gf.n_threads = threads;
        ggml_graph_compute(ctx, &gf);
        const float *d = (const float *)y->data;
        return std::vector<float>(d, d + ggml_nelements(y));
    }

    void expect_fast_equals_plain(ggml_tensor *a, ggml_tensor *b) {
        for (int threads : {1, 2, 3, 4}) {
            const std::vector<float> fast = compute(a, b, threads, GGML_SIMD_AVX2);
            const std::vector<float> plain = compute(a, b, threads, GGML_SIMD_PLAIN);
            ASSERT_EQ(fast.size(), plain.size());
            for (size_t i = 0; i < fast.size(); i++) {
                ASSERT_TRUE(same(fast[i], plain[i])) << "threads " << threads << " element " << i;
            }
        }
    }
};

TEST_F(SimdMulMat, NormalOrientationEveryType) {
    struct Shape {
        int k, rows, cols, mats;
    } shapes[] = {{64, 9, 1, 1}, {96, 33, 3, 2}, {256, 20, 5, 1}, {128, 17, 9, 3}, {64, 8, 32, 1}};
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1}) {
        for (const Shape &s : shapes) {
            SCOPED_TRACE(testing::Message() << "type " << type << " k " << s.k << " rows " << s.rows
                                            << " cols " << s.cols << " mats " << s.mats);
            ggml_tensor *w = as_type(type, values(s.k, s.rows, s.mats));
            ggml_tensor *x = values(s.k, s.cols, s.mats);
            expect_fast_equals_plain(w, x);
        }
    }
}

TEST_F(SimdMulMat, F32RowsWithTailAndStridedActivations) {
    // rows of 45 elements (a tree chunk and a tail), activations as a view
    // with rows 52 floats apart
    ggml_tensor *w = values(45, 11, 1);
    ggml_tensor *wide_x = values(52, 4, 1);
    ggml_tensor *x = ggml_view_2d(ctx, wide_x, 45, 4, wide_x->nb[1], 0);
    expect_fast_equals_plain(w, x);
}

TEST_F(SimdMulMat, TransposedEveryType) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1}) {
        SCOPED_TRACE(type);
        // storage rows of 64 outputs; the view's rows are its columns
        ggml_tensor *store = as_type(type, values(64, 7, 2));
        ggml_tensor *view = ggml_view_tensor(ctx, store);
        view->ne[0] = 7;
        view->ne[1] = 64;
        view->nb[0] = store->nb[1];
        view->nb[1] = ggml_type_size(type);
        ggml_tensor *x = values(7, 3, 2);
        expect_fast_equals_plain(view, x);
    }
}

} // namespace
