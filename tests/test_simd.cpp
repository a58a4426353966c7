// The kernel levels against the plain one, bit for bit.
//
// Every entry of a vector level's table runs on the same inputs as the plain
// entry: random data of wide magnitude at lengths around every chunk and tile
// size, special values (NaN, infinities, subnormals, signed zeros), degenerate
// quantization blocks, row counts that are not a multiple of any row group,
// one to many columns and padded strides. Then whole matrix products and row
// kernels run through the executor with the level on and off. The tests are
// instantiated once per vector level; a level this processor cannot run is
// skipped with the reason.
#include "ggml/cpu_features.h"
#include "kernel_fixture.h"
#include "ggml/kernels/kernels.h"
#include "ggml/quants.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The half tables are filled by the first context creation.
struct Tables : ::testing::Environment {
    void SetUp() override {
        ggml_init_params p = {1024, nullptr};
        ggml_free(ggml_init(p));
    }
};
const auto *const tables = ::testing::AddGlobalTestEnvironment(new Tables);

// Restores the level in use when a test ends.
struct LevelGuard {
    ggml_simd_level saved = ggml_simd_active();
    ~LevelGuard() { ggml_simd_set_level(saved); }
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

const ggml_type matrix_types[] = {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1};

bool is_q4(ggml_type t) { return t == GGML_TYPE_Q4_0 || t == GGML_TYPE_Q4_1; }

size_t row_bytes(ggml_type t, int n) { return (size_t)n * ggml_type_size(t) / ggml_blck_size(t); }

// n values written as one row of the type, by the plain conversions.
void put_row(ggml_type type, const std::vector<float> &v, uint8_t *dst) {
    const int n = (int)v.size();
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
}

// A 4-bit row of random bytes: scales and minimums of any bit pattern
// (NaN, infinities, subnormals, zeros of both signs among them) and any codes,
// as a damaged or hand-made model file could hold.
void put_raw_q4_row(ggml_type type, int n, uint8_t *dst) {
    std::uniform_int_distribution<int> byte(0, 255);
    const size_t size = row_bytes(type, n);
    for (size_t i = 0; i < size; i++) {
        dst[i] = (uint8_t)byte(rng);
    }
    // most scales of ordinary size, so that the sums are not all NaN
    const int nb = n / 32;
    const int nscale = type == GGML_TYPE_Q4_0 ? nb : 2 * nb;
    for (int i = 0; i < nscale; i++) {
        uint8_t *p = type == GGML_TYPE_Q4_0 ? dst + 20 * i : dst + 4 * i;
        if (byte(rng) < 200) {
            const float v = wide();
            std::memcpy(p, &v, 4);
        }
    }
}

// Blocks that take the fallback paths of the vector quantizers: zeros of both
// signs at the extremes, non-finite values, a scale whose reciprocal
// overflows, exact ties.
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

// ---------------------------------------------------------------- the levels


std::string level_name(const ::testing::TestParamInfo<ggml_simd_level> &info) {
    return ggml_simd_level_name(info.param);
}

// A vector level's table and the plain one; skipped where the processor
// cannot run the level.
struct Level : ::testing::TestWithParam<ggml_simd_level> {
    const ggml_kernels *fast = nullptr;
    const ggml_kernels *plain = &ggml_kernels_plain;

    void SetUp() override {
        KT_SKIP_UNLESS_LEVEL(GetParam());
        fast = ggml_kernels_of(GetParam());
        ASSERT_NE(fast, nullptr);
    }
};

#define LEVEL_SUITE(suite)                                                                         \
    INSTANTIATE_TEST_SUITE_P(Levels, suite, ::testing::ValuesIn(kt::vector_levels()), level_name)

// ---------------------------------------------------------------- selection

TEST(SimdDispatch, LevelSwitchSelectsTheTables) {
    LevelGuard restore;
    EXPECT_EQ(ggml_simd_set_level(GGML_SIMD_PLAIN), GGML_SIMD_PLAIN);
    EXPECT_EQ(ggml_simd_active(), GGML_SIMD_PLAIN);
    EXPECT_EQ(ggml_kernels_active(), &ggml_kernels_plain);
    EXPECT_EQ(ggml_cpu_has_avx2(), 0);
    EXPECT_EQ(ggml_cpu_has_f16c(), 0);
    EXPECT_EQ(ggml_cpu_has_avx512(), 0);

    const ggml_simd_level best = ggml_simd_detect();
    EXPECT_EQ(ggml_simd_missing(best), nullptr);
    for (int l = 0; l < GGML_SIMD_LEVELS; l++) {
        const ggml_simd_level level = (ggml_simd_level)l;
        SCOPED_TRACE(ggml_simd_level_name(level));
        // a level above what the processor has is lowered to it
        const ggml_simd_level got = ggml_simd_set_level(level);
        EXPECT_EQ(got, l <= best ? level : best);
        EXPECT_EQ(ggml_simd_active(), got);
        EXPECT_EQ(ggml_kernels_active(), ggml_kernels_of(got));
        EXPECT_EQ(ggml_simd_missing(level) == nullptr, l <= best);
        EXPECT_EQ(ggml_kernels_of(level) != nullptr, l <= best);
        // the capability queries describe the level in use; fused
        // multiply-add never is
        EXPECT_EQ(ggml_cpu_has_avx2(), got >= GGML_SIMD_AVX2 ? 1 : 0);
        EXPECT_EQ(ggml_cpu_has_f16c(), got >= GGML_SIMD_AVX2 ? 1 : 0);
        EXPECT_EQ(ggml_cpu_has_avx512(), got >= GGML_SIMD_AVX512 ? 1 : 0);
        EXPECT_EQ(ggml_cpu_has_fma(), 0);
    }
    EXPECT_STREQ(ggml_simd_level_name(GGML_SIMD_AVX512), "avx512");
    EXPECT_NE(ggml_simd_missing(GGML_SIMD_LEVELS), nullptr);
    EXPECT_EQ(ggml_kernels_of(GGML_SIMD_LEVELS), nullptr);
}

// Every level's table is complete for the matrix types and empty for the
// others (the executor rejects those before a kernel is looked up).
TEST(SimdDispatch, TablesAreComplete) {
    for (int l = 0; l < GGML_SIMD_LEVELS; l++) {
        const ggml_kernels *k = ggml_kernels_of((ggml_simd_level)l);
        if (k == nullptr) {
            continue;
        }
        SCOPED_TRACE(ggml_simd_level_name((ggml_simd_level)l));
        for (int t = 0; t < GGML_TYPE_COUNT; t++) {
            const ggml_type_kernels &e = k->type[t];
            const bool matrix = t == GGML_TYPE_F32 || t == GGML_TYPE_F16 || is_q4((ggml_type)t);
            const bool converted = matrix && t != GGML_TYPE_F32;
            EXPECT_EQ(e.from_float != nullptr, converted) << t;
            EXPECT_EQ(e.to_float != nullptr, converted) << t;
            EXPECT_EQ(e.vec_dot != nullptr, matrix) << t;
            EXPECT_EQ(e.vec_mad != nullptr, matrix) << t;
            EXPECT_EQ(e.mul_col != nullptr, matrix) << t;
            EXPECT_EQ(e.mul_tile != nullptr, matrix) << t;
        }
        EXPECT_NE(k->vec_table_f32, nullptr);
        EXPECT_NE(k->vec_max_f32, nullptr);
        EXPECT_NE(k->vec_soft_max_exp, nullptr);
        EXPECT_NE(k->vec_add_f32, nullptr);
        EXPECT_NE(k->vec_mul_f32, nullptr);
        EXPECT_NE(k->vec_scale_f32, nullptr);
        EXPECT_NE(k->vec_sum_parts_f32, nullptr);
        EXPECT_NE(k->vec_norm_f32, nullptr);
        EXPECT_NE(k->vec_rms_norm_f32, nullptr);
        EXPECT_NE(k->vec_rotate_f32, nullptr);
        EXPECT_NE(k->vec_rotate_pairs_f32, nullptr);
    }
}

TEST(SimdDispatchDeathTest, EnvironmentSelectsTheLevel) {
    // the variables are read once per process: check them in fresh ones
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ggml_simd_level best = ggml_simd_detect();
    auto lowered = [&](ggml_simd_level l) { return l > best ? best : l; };
    struct Case {
        const char *simd;  // nullptr: unset
        const char *plain; // GGML_FORCE_PLAIN, nullptr: unset
        ggml_simd_level level;
        bool rejected;
    } cases[] = {
        {nullptr, nullptr, best, false},
        {"", nullptr, best, false},
        {"plain", nullptr, GGML_SIMD_PLAIN, false},
        {"avx2", nullptr, lowered(GGML_SIMD_AVX2), false},
        {"avx512", nullptr, lowered(GGML_SIMD_AVX512), false},
        {"AVX2", nullptr, best, true}, // names are exact
        {"sse9", nullptr, best, true},
        {nullptr, "1", GGML_SIMD_PLAIN, false},
        {nullptr, "yes", GGML_SIMD_PLAIN, false},
        {nullptr, "0", best, false},
        {nullptr, "", best, false},
        {"avx512", "1", GGML_SIMD_PLAIN, false}, // the plain override wins
        {"bogus", "1", GGML_SIMD_PLAIN, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "GGML_SIMD=" << (c.simd ? c.simd : "(unset)")
                                        << " GGML_FORCE_PLAIN=" << (c.plain ? c.plain : "(unset)"));
        c.simd ? setenv("GGML_SIMD", c.simd, 1) : unsetenv("GGML_SIMD");
        c.plain ? setenv("GGML_FORCE_PLAIN", c.plain, 1) : unsetenv("GGML_FORCE_PLAIN");
        EXPECT_EXIT(
            {
                const char *rejected = ggml_simd_env_rejected();
                const bool ok = ggml_simd_active() == c.level &&
                                ggml_kernels_active() == ggml_kernels_of(c.level) &&
                                (rejected != nullptr) == c.rejected &&
                                (!c.rejected || std::strcmp(rejected, c.simd) == 0);
                std::exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
    unsetenv("GGML_SIMD");
    unsetenv("GGML_FORCE_PLAIN");
}

// ---------------------------------------------------------------- half rows

using SimdHalf = Level;

TEST_P(SimdHalf, WideningEveryHalf) {
    std::vector<ggml_fp16_t> h(1 << 16);
    for (size_t i = 0; i < h.size(); i++) {
        h[i] = (ggml_fp16_t)i;
    }
    // the whole table, and short rows for the tails
    for (int n : {(int)h.size(), 1, 7, 9, 15, 17, 33}) {
        const ggml_fp16_t *src = h.data() + (h.size() - n) / 2;
        std::vector<float> got(n), want(n);
        fast->type[GGML_TYPE_F16].to_float(src, got.data(), n);
        plain->type[GGML_TYPE_F16].to_float(src, want.data(), n);
        for (int i = 0; i < n; i++) {
            // NaN payloads included
            ASSERT_EQ(bits(got[i]), bits(want[i])) << std::hex << src[i];
        }
    }
}

TEST_P(SimdHalf, RoundingMatchesPlainConversion) {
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

    for (int n : {(int)x.size(), 1, 7, 9, 15, 17, 33}) {
        std::vector<ggml_fp16_t> got(n), want(n);
        const float *src = x.data() + x.size() - n; // the specials are at the end
        fast->type[GGML_TYPE_F16].from_float(src, got.data(), n);
        plain->type[GGML_TYPE_F16].from_float(src, want.data(), n);
        for (int i = 0; i < n; i++) {
            ASSERT_EQ(got[i], want[i]) << std::hex << bits(src[i]);
        }
    }
}

LEVEL_SUITE(SimdHalf);

// ---------------------------------------------------------------- dot products

using SimdDot = Level;

const int lengths[] = {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 40, 63, 64, 65, 95, 256, 1000, 4099};

TEST_P(SimdDot, F32AndF16MatchPlainTree) {
    for (double share : {0.0, 0.05}) {
        for (int n : lengths) {
            SCOPED_TRACE(testing::Message() << "n " << n << " specials " << share);
            for (int rep = 0; rep < 4; rep++) {
                const std::vector<float> x = random_row(n, share);
                const std::vector<float> y = random_row(n, share);
                float a, b;
                fast->type[GGML_TYPE_F32].vec_dot(n, &a, x.data(), y.data());
                plain->type[GGML_TYPE_F32].vec_dot(n, &b, x.data(), y.data());
                ASSERT_TRUE(same(a, b)) << "f32";

                const std::vector<ggml_fp16_t> hx = to_half(x), hy = to_half(y);
                fast->type[GGML_TYPE_F16].vec_dot(n, &a, hx.data(), hy.data());
                plain->type[GGML_TYPE_F16].vec_dot(n, &b, hx.data(), hy.data());
                ASSERT_TRUE(same(a, b)) << "f16";
            }
        }
    }
}

TEST_P(SimdDot, SignedZeroAndInfinityResults) {
    // all products -0: the tree keeps the sign; one infinity wins; inf - inf is NaN
    struct Case {
        float x0, y0, x1, y1;
    } cases[] = {{-0.0f, 1.0f, 0.0f, -1.0f},
                 {INFINITY, 2.0f, 1.0f, 1.0f},
                 {INFINITY, 1.0f, -INFINITY, 1.0f},
                 {1e30f, 1e30f, 1e-30f, 1e-30f}};
    for (const Case &c : cases) {
        for (int n : {2, 32, 35, 64}) {
            std::vector<float> x(n, -0.0f), y(n, 1.0f);
            x[0] = c.x0, y[0] = c.y0;
            x[n - 1] = c.x1, y[n - 1] = c.y1;
            float a, b;
            fast->type[GGML_TYPE_F32].vec_dot(n, &a, x.data(), y.data());
            plain->type[GGML_TYPE_F32].vec_dot(n, &b, x.data(), y.data());
            EXPECT_TRUE(same(a, b)) << n;
            const std::vector<ggml_fp16_t> hx = to_half(x), hy = to_half(y);
            fast->type[GGML_TYPE_F16].vec_dot(n, &a, hx.data(), hy.data());
            plain->type[GGML_TYPE_F16].vec_dot(n, &b, hx.data(), hy.data());
            EXPECT_TRUE(same(a, b)) << n;
        }
    }
}

TEST_P(SimdDot, Q4RowsOfAnyBytes) {
    for (ggml_type type : {GGML_TYPE_Q4_0, GGML_TYPE_Q4_1}) {
        for (int n : {32, 64, 96, 1024}) {
            SCOPED_TRACE(testing::Message() << "type " << type << " n " << n);
            std::vector<uint8_t> x(row_bytes(type, n)), y(x.size());
            for (int rep = 0; rep < 8; rep++) {
                put_raw_q4_row(type, n, x.data());
                put_raw_q4_row(type, n, y.data());
                float a, b;
                fast->type[type].vec_dot(n, &a, x.data(), y.data());
                plain->type[type].vec_dot(n, &b, x.data(), y.data());
                ASSERT_TRUE(same(a, b));
            }
        }
    }
}

LEVEL_SUITE(SimdDot);

// ---------------------------------------------------------------- 4-bit rows

using SimdQ4 = Level;

TEST_P(SimdQ4, RowQuantizersAndExpandersMatchPlain) {
    std::vector<std::vector<float>> rows = {awkward_blocks()};
    for (int n : {32, 64, 320, 544, 4096}) {
        rows.push_back(random_row(n));
        rows.push_back(random_row(n, 0.02));
    }
    for (ggml_type type : {GGML_TYPE_Q4_0, GGML_TYPE_Q4_1}) {
        for (const std::vector<float> &x : rows) {
            const int k = (int)x.size();
            SCOPED_TRACE(testing::Message() << "type " << type << " k " << k);
            std::vector<uint8_t> a(row_bytes(type, k), 0xEE), b = a;
            fast->type[type].from_float(x.data(), a.data(), k);
            plain->type[type].from_float(x.data(), b.data(), k);
            EXPECT_EQ(a, b);

            // the expansions of what came out, and of rows of any bytes
            std::vector<float> ea(k), eb(k);
            fast->type[type].to_float(b.data(), ea.data(), k);
            plain->type[type].to_float(b.data(), eb.data(), k);
            expect_same(ea.data(), eb.data(), k, "expansion");
            put_raw_q4_row(type, k, b.data());
            fast->type[type].to_float(b.data(), ea.data(), k);
            plain->type[type].to_float(b.data(), eb.data(), k);
            expect_same(ea.data(), eb.data(), k, "expansion of any bytes");
        }
    }
}

LEVEL_SUITE(SimdQ4);

// ---------------------------------------------------------------- transposed accumulation

using SimdMad = Level;

TEST_P(SimdMad, EveryTypeMatchesPlain) {
    for (ggml_type type : matrix_types) {
        for (int n : {1, 7, 15, 17, 32, 40, 64, 1000, 1024}) {
            if (is_q4(type) && n % 32 != 0) {
                continue;
            }
            SCOPED_TRACE(testing::Message() << "type " << type << " n " << n);
            std::vector<uint8_t> x(n * 4);
            if (is_q4(type)) {
                put_row(type, random_row(n), x.data());
            } else {
                put_row(type, random_row(n, 0.03), x.data());
            }
            for (float v : {wide(), 0.0f, -0.0f, INFINITY}) {
                // partial results: f16 for f16 weights, f32 otherwise
                const ggml_type part = type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
                std::vector<uint8_t> ya(n * 4);
                put_row(part, random_row(n, 0.03), ya.data());
                std::vector<uint8_t> yb = ya;
                fast->type[type].vec_mad(n, ya.data(), x.data(), v);
                plain->type[type].vec_mad(n, yb.data(), x.data(), v);
                if (part == GGML_TYPE_F16) {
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

TEST_P(SimdMad, WeightedRowSumsMatchPlain) {
    // rows 3 elements wider than they are summed (a stride past the row),
    // widths around every register group, special values among rows and weights
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        const auto fast_rows = type == GGML_TYPE_F32 ? fast->vec_mad_rows_f32 : fast->vec_mad_rows_f16;
        const auto plain_rows =
            type == GGML_TYPE_F32 ? plain->vec_mad_rows_f32 : plain->vec_mad_rows_f16;
        for (int n : {1, 7, 8, 15, 16, 33, 64, 100, 128, 136, 256}) {
            for (int m : {1, 5, 40}) {
                SCOPED_TRACE(testing::Message() << "type " << type << " n " << n << " m " << m);
                const size_t stride = (size_t)(n + 3) * ggml_type_size(type);
                std::vector<uint8_t> x(stride * m);
                for (int r = 0; r < m; r++) {
                    put_row(type, random_row(n + 3, 0.02), x.data() + stride * r);
                }
                std::vector<float> v = random_row(m, 0.1);
                v[0] = 0.0f;
                std::vector<float> ya = random_row(n, 0.02);
                std::vector<float> yb = ya;
                fast_rows(n, m, ya.data(), x.data(), stride, v.data());
                plain_rows(n, m, yb.data(), x.data(), stride, v.data());
                expect_same(ya.data(), yb.data(), n, "vec_mad_rows");
            }
        }
    }
}

TEST_P(SimdMad, WeightedHeadSumsMatchPlain) {
    // 3 positions of 5 heads' rows (a gap after each head and each position),
    // 1 or 3 sums per head, weights with a stride, zero weights among them
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        const auto fast_heads =
            type == GGML_TYPE_F32 ? fast->vec_mad_heads_f32 : fast->vec_mad_heads_f16;
        const auto plain_heads =
            type == GGML_TYPE_F32 ? plain->vec_mad_heads_f32 : plain->vec_mad_heads_f16;
        for (int n : {1, 8, 15, 40, 60, 64, 100}) {
            for (int n_y : {1, 3}) {
                SCOPED_TRACE(testing::Message() << "type " << type << " n " << n << " n_y " << n_y);
                const int m = 3, n_x = 5, v_stride = 7;
                const size_t x_stride = (size_t)(n + 2) * ggml_type_size(type);
                const size_t stride = x_stride * n_x + 64;
                std::vector<uint8_t> x(stride * m);
                for (int r = 0; r < m; r++) {
                    for (int a = 0; a < n_x; a++) {
                        put_row(type, random_row(n + 2, 0.02), x.data() + stride * r + x_stride * a);
                    }
                }
                std::vector<float> v = random_row((size_t)n_x * n_y * v_stride, 0.1);
                v[1] = 0.0f;
                std::vector<float> ya = random_row((size_t)n_x * n_y * n, 0.02);
                std::vector<float> yb = ya;
                fast_heads(n, m, n_x, n_y, ya.data(), x.data(), stride, x_stride, v.data(), v_stride);
                plain_heads(n, m, n_x, n_y, yb.data(), x.data(), stride, x_stride, v.data(), v_stride);
                expect_same(ya.data(), yb.data(), ya.size(), "vec_mad_heads");
            }
        }
    }
}

LEVEL_SUITE(SimdMad);

// ---------------------------------------------------------------- blocks of outputs

// Weight rows and activation rows in the type's format, run through a level's
// block kernel and the plain one.
struct SimdBlock : Level {
    enum Rows { VALUES, SPECIALS, RAW };

    // rows: what the rows hold. VALUES: random values converted by the
    // plain conversions; SPECIALS: some special values among them (f32 and
    // f16); RAW: 4-bit rows of any bytes.
    void check(ggml_type type, int n, int nr, int nc, Rows rows, bool one_column) {
        SCOPED_TRACE(testing::Message() << "type " << type << " n " << n << " nr " << nr << " nc "
                                        << nc << " rows " << rows);
        const size_t row = row_bytes(type, n);
        // rows padded: strides other than the row size
        const size_t ws = row + 12, xs = row + 4;
        std::vector<uint8_t> w(ws * nr), x(xs * nc);
        auto fill = [&](uint8_t *dst) {
            if (rows == RAW && is_q4(type)) {
                put_raw_q4_row(type, n, dst);
            } else {
                put_row(type, random_row(n, rows == SPECIALS ? 0.01 : 0.0), dst);
            }
        };
        for (int r = 0; r < nr; r++) {
            fill(&w[ws * r]);
        }
        for (int c = 0; c < nc; c++) {
            fill(&x[xs * c]);
        }
        // results: nr consecutive floats per column, columns 3 floats apart;
        // the gaps must stay untouched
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
        (one_column ? fast->type[type].mul_col : fast->type[type].mul_tile)(&b);
        b.d = (char *)db.data();
        plain->type[type].mul_tile(&b);
        expect_same(da.data(), db.data(), da.size(), one_column ? "mul_col" : "mul_tile");
    }
};

// Row counts around every row group (8, 16, 64 rows) and rows of every
// length class.
const int block_rows[] = {1, 7, 8, 9, 15, 16, 17, 31, 33, 63, 64, 65, 100, 130};

TEST_P(SimdBlock, OneColumnEveryTypeAndShape) {
    for (ggml_type type : matrix_types) {
        for (int n : {1, 17, 32, 40, 64, 96, 224, 544, 3000, 8192}) {
            if (is_q4(type) && n % 32 != 0) {
                continue;
            }
            for (int nr : block_rows) {
                if (n >= 3000 && nr != 7 && nr != 65) {
                    continue; // long rows: one short and one long row count suffice
                }
                check(type, n, nr, 1, is_q4(type) ? RAW : SPECIALS, true);
                check(type, n, nr, 1, VALUES, true);
            }
        }
    }
}

TEST_P(SimdBlock, SeveralColumnsEveryTypeAndShape) {
    for (ggml_type type : matrix_types) {
        for (int n : {32, 40, 96, 544, 3000, 8192}) {
            if (is_q4(type) && n % 32 != 0) {
                continue;
            }
            for (int nr : {1, 7, 8, 9, 17, 20, 50, 65}) {
                for (int nc : {1, 2, 3, 4, 5, 8, 9, 17, 32, 33}) {
                    // long rows: a few shapes suffice (one and several row
                    // groups, the tile remainders)
                    const bool long_row = n >= 3000;
                    if (long_row &&
                        ((nr != 7 && nr != 50) || (nc != 1 && nc != 3 && nc != 5 && nc != 17))) {
                        continue;
                    }
                    if (!long_row && (nr == 50 || nr == 65) && nc > 9) {
                        continue;
                    }
                    check(type, n, nr, nc, is_q4(type) && nc % 2 ? RAW : SPECIALS, false);
                }
            }
        }
    }
}

// The several-column kernels cut a block into tiles of weight rows x
// activation rows, the weight rows into panels (and 4-bit rows into groups of
// 16), the activation rows into panels of at most 32 and long rows into
// segments: every column count up to 40 against row counts just off those
// sizes, with rows that are all tail, end in a tail, or end just past a
// segment.
TEST_P(SimdBlock, SeveralColumnsTileEdges) {
    const struct {
        int n, nr;
    } shapes[] = {{17, 25}, {100, 49}, {64, 23}, {96, 16}, {32, 49}, {1056, 33}, {2080, 7}};
    for (ggml_type type : matrix_types) {
        for (const auto &s : shapes) {
            if (is_q4(type) && s.n % 32 != 0) {
                continue;
            }
            for (int nc = 2; nc <= 40; nc++) {
                check(type, s.n, s.nr, nc, is_q4(type) && nc % 2 ? RAW : VALUES, false);
            }
        }
    }
}

LEVEL_SUITE(SimdBlock);

// ---------------------------------------------------------------- row kernels

using SimdRowKernels = Level;

TEST_P(SimdRowKernels, TableLookupMaxAndSoftMaxNumerators) {
    const ggml_fp16_t *half_tables[] = {table_gelu_f16, table_silu_f16, table_exp_f16};
    for (int n : lengths) {
        for (double share : {0.0, 0.2}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " specials " << share);
            std::vector<float> x = random_row(n, share);
            std::vector<float> a(n), b(n);
            for (const ggml_fp16_t *table : half_tables) {
                fast->vec_table_f32(n, a.data(), x.data(), table);
                plain->vec_table_f32(n, b.data(), x.data(), table);
                expect_same(a.data(), b.data(), n, "table");
            }

            // the maximum: the same value; only the sign of a zero may differ
            const float ma = fast->vec_max_f32(n, x.data());
            const float mb = plain->vec_max_f32(n, x.data());
            EXPECT_TRUE(same(ma, mb) || (ma == 0.0f && mb == 0.0f)) << ma << " vs " << mb;

            // numerators of scores of a few units, some masked
            std::uniform_real_distribution<float> score(-6.0f, 6.0f);
            for (float &v : x) {
                v = std::isfinite(v) ? score(rng) : v;
            }
            if (n > 2) {
                x[n / 2] = -INFINITY;
            }
            for (float m : {mb, 0.0f, -0.0f, 5.5f, INFINITY, NAN}) {
                fast->vec_soft_max_exp(n, a.data(), x.data(), m);
                plain->vec_soft_max_exp(n, b.data(), x.data(), m);
                expect_same(a.data(), b.data(), n, "numerators");
            }
            // in place
            std::vector<float> ia = x, ib = x;
            fast->vec_soft_max_exp(n, ia.data(), ia.data(), 1.0f);
            plain->vec_soft_max_exp(n, ib.data(), ib.data(), 1.0f);
            expect_same(ia.data(), ib.data(), n, "numerators in place");
        }
    }
}

LEVEL_SUITE(SimdRowKernels);

// ---------------------------------------------------------------- element-wise rows

using SimdElementwise = Level;

// Sums, products and scaling of rows, apart and in place, with special
// values among the operands and as the factor.
TEST_P(SimdElementwise, ArithmeticRows) {
    for (int n : lengths) {
        SCOPED_TRACE(testing::Message() << "n " << n);
        const std::vector<float> x = random_row(n, 0.2), y = random_row(n, 0.2);
        std::vector<float> a(n), b(n);
        for (auto op : {&ggml_kernels::vec_add_f32, &ggml_kernels::vec_mul_f32}) {
            (fast->*op)(n, a.data(), x.data(), y.data());
            (plain->*op)(n, b.data(), x.data(), y.data());
            expect_same(a.data(), b.data(), n, "row");
            std::vector<float> ia = x, ib = x;
            (fast->*op)(n, ia.data(), ia.data(), y.data());
            (plain->*op)(n, ib.data(), ib.data(), y.data());
            expect_same(ia.data(), ib.data(), n, "in place");
        }
        for (float v : {wide(), 0.0f, -0.0f, 1e-40f, INFINITY, NAN}) {
            fast->vec_scale_f32(n, a.data(), x.data(), v);
            plain->vec_scale_f32(n, b.data(), x.data(), v);
            expect_same(a.data(), b.data(), n, "scale");
        }
    }
}

// The sum in parts keeps the parts' order exactly, so it matches even where
// the order matters (values spread over 80 binades); the layer norm of a row
// matches on rows that take the parts (values of two binades, zeros) and
// rows that must take the chain (wide values, infinities, NaN, and a row
// whose sum in parts would be 1 where the chain gives 0: 1 + 2^60 rounds to
// 2^60), apart and in place; so does the RMS norm, whose squares always
// take the chain.
TEST_P(SimdElementwise, SumsInPartsAndLayerNorm) {
    std::normal_distribution<float> normal(1.0f, 3.0f);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::uniform_int_distribution<int> e(-40, 40);
    for (int n : lengths) {
        SCOPED_TRACE(testing::Message() << "n " << n);
        std::vector<std::vector<float>> rows = {random_row(n), random_row(n, 0.1),
                                                std::vector<float>(n, 0.0f), {}, {}};
        std::vector<float> narrow;
        for (int i = 0; i < n; i++) {
            rows[3].push_back(normal(rng));
            rows[4].push_back(std::ldexp(u(rng), e(rng)));
            narrow.push_back(std::copysign(1.0f + 3.0f * std::fabs(u(rng)), u(rng)));
        }
        rows.push_back(narrow);
        if (n >= 26) {
            std::vector<float> r(n, 0.0f);
            r[3] = 1.0f;
            r[16] = std::ldexp(1.0f, 60);
            r[25] = -r[16];
            rows.push_back(r);
        }
        for (const std::vector<float> &x : rows) {
            const double sa = fast->vec_sum_parts_f32(n, x.data());
            const double sb = plain->vec_sum_parts_f32(n, x.data());
            EXPECT_TRUE(std::memcmp(&sa, &sb, sizeof sa) == 0 || (std::isnan(sa) && std::isnan(sb)))
                << sa << " vs " << sb;
            std::vector<float> a(n), b(n);
            fast->vec_norm_f32(n, a.data(), x.data());
            plain->vec_norm_f32(n, b.data(), x.data());
            expect_same(a.data(), b.data(), n, "norm");
            std::vector<float> ia = x, ib = x;
            fast->vec_norm_f32(n, ia.data(), ia.data());
            plain->vec_norm_f32(n, ib.data(), ib.data());
            expect_same(ia.data(), ib.data(), n, "norm in place");
            fast->vec_rms_norm_f32(n, a.data(), x.data(), 1e-6f);
            plain->vec_rms_norm_f32(n, b.data(), x.data(), 1e-6f);
            expect_same(a.data(), b.data(), n, "rms norm");
            ia = x;
            ib = x;
            fast->vec_rms_norm_f32(n, ia.data(), ia.data(), 1e-5f);
            plain->vec_rms_norm_f32(n, ib.data(), ib.data(), 1e-5f);
            expect_same(ia.data(), ib.data(), n, "rms norm in place");
        }
    }
}

// Both rotations on random rows and angles, specials among the elements and
// the cosines.
TEST_P(SimdElementwise, Rotations) {
    for (int n : lengths) {
        SCOPED_TRACE(testing::Message() << "n " << n);
        std::vector<double> cs(n), sn(n);
        for (int k = 0; k < n; k++) {
            const double angle = 0.37 * k + 1.0;
            cs[k] = k % 13 == 5 ? (double)specials[k % (sizeof specials / sizeof specials[0])] : std::cos(angle);
            sn[k] = std::sin(angle);
        }
        const std::vector<float> x = random_row(2 * (size_t)n, 0.1);
        std::vector<float> a = x, b = x;
        fast->vec_rotate_f32(n, a.data(), a.data() + n, cs.data(), sn.data());
        plain->vec_rotate_f32(n, b.data(), b.data() + n, cs.data(), sn.data());
        expect_same(a.data(), b.data(), a.size(), "halves");
        a = x;
        b = x;
        fast->vec_rotate_pairs_f32(n, a.data(), cs.data(), sn.data());
        plain->vec_rotate_pairs_f32(n, b.data(), cs.data(), sn.data());
        expect_same(a.data(), b.data(), a.size(), "pairs");
    }
}

LEVEL_SUITE(SimdElementwise);

// ---------------------------------------------------------------- through the executor

struct SimdGraph : Level {
    ggml_context *ctx = nullptr;
    LevelGuard restore;

    void SetUp() override {
        Level::SetUp();
        if (IsSkipped()) {
            return;
        }
        ggml_init_params p = {(size_t)64 << 20, nullptr};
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
            put_row(type, std::vector<float>(x, x + src->ne[0]),
                    (uint8_t *)w->data + (size_t)r * w->nb[1]);
        }
        return w;
    }

    // The node y computed at a level on threads threads.
    std::vector<float> compute(ggml_tensor *y, int threads, ggml_simd_level level) {
        ggml_simd_set_level(level);
        ggml_cgraph gf = ggml_build_forward(y);
        gf.n_threads = threads;
        ggml_graph_compute(ctx, &gf);
        const float *d = (const float *)y->data;
        return std::vector<float>(d, d + ggml_nelements(y));
    }

    // make builds the node anew (on copies of in-place inputs) for each run.
    template <typename Make> void expect_level_equals_plain(Make make, std::vector<int> threads) {
        for (int t : threads) {
            const std::vector<float> fast = compute(make(), t, GetParam());
            const std::vector<float> plain = compute(make(), t, GGML_SIMD_PLAIN);
            ASSERT_EQ(fast.size(), plain.size());
            SCOPED_TRACE(testing::Message() << "threads " << t);
            expect_same(fast.data(), plain.data(), fast.size(), "node");
        }
    }
};

TEST_P(SimdGraph, MatrixProductsNormalOrientation) {
    struct Shape {
        int k, rows, cols, mats;
    } shapes[] = {{64, 9, 1, 1},   {96, 33, 3, 2}, {256, 20, 5, 1}, {128, 17, 9, 3},
                  {64, 8, 32, 1},  {96, 70, 1, 2}, {1024, 130, 1, 1}};
    for (ggml_type type : matrix_types) {
        for (const Shape &s : shapes) {
            SCOPED_TRACE(testing::Message() << "type " << type << " k " << s.k << " rows " << s.rows
                                            << " cols " << s.cols << " mats " << s.mats);
            ggml_tensor *w = as_type(type, values(s.k, s.rows, s.mats));
            ggml_tensor *x = values(s.k, s.cols, s.mats);
            expect_level_equals_plain([&] { return ggml_mul_mat(ctx, w, x); }, {1, 2, 3, 4});
        }
    }
}

TEST_P(SimdGraph, F32RowsWithTailAndStridedActivations) {
    // rows of 45 elements (a tree chunk and a tail), activations as a view
    // with rows 52 floats apart
    ggml_tensor *w = values(45, 11, 1);
    ggml_tensor *wide_x = values(52, 4, 1);
    ggml_tensor *x = ggml_view_2d(ctx, wide_x, 45, 4, wide_x->nb[1], 0);
    expect_level_equals_plain([&] { return ggml_mul_mat(ctx, w, x); }, {1, 3});
}

TEST_P(SimdGraph, MatrixProductsTransposed) {
    for (ggml_type type : matrix_types) {
        SCOPED_TRACE(type);
        // storage rows of 64 outputs; the view's rows are its columns
        ggml_tensor *store = as_type(type, values(64, 7, 2));
        ggml_tensor *view = ggml_view_tensor(ctx, store);
        view->ne[0] = 7;
        view->ne[1] = 64;
        view->nb[0] = store->nb[1];
        view->nb[1] = ggml_type_size(type);
        ggml_tensor *x = values(7, 3, 2);
        expect_level_equals_plain([&] { return ggml_mul_mat(ctx, view, x); }, {1, 2, 3, 4});
    }
}

TEST_P(SimdGraph, ActivationsOfEveryHalfAndOfRoundedValues) {
    // every half value exactly, in rows of 1000 (a tail of 0 mod 8)
    std::vector<float> halves(65000);
    for (size_t h = 0; h < halves.size(); h++) {
        halves[h] = ggml_fp16_to_fp32((ggml_fp16_t)h);
    }
    auto node = [&](bool gelu, const std::vector<float> &in, int ne0) {
        ggml_tensor *x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, (int)in.size() / ne0);
        std::memcpy(x->data, in.data(), 4 * in.size());
        return gelu ? ggml_gelu(ctx, x) : ggml_silu(ctx, x);
    };
    for (bool gelu : {true, false}) {
        expect_level_equals_plain([&] { return node(gelu, halves, 1000); }, {1, 3});
        // f32 values between halves and the special values, rows with tails
        for (int ne0 : {1, 7, 9, 37}) {
            const std::vector<float> in = random_row((size_t)ne0 * 5, 0.2);
            expect_level_equals_plain([&] { return node(gelu, in, ne0); }, {1, 3});
        }
    }
}

TEST_P(SimdGraph, SoftMaxMaskedRowsZerosAndNaN) {
    const float inf = INFINITY;
    struct Case {
        int ne0;
        std::vector<float> row;
    } cases[] = {
        {10, {1, -inf, 2, -inf, -inf, 3, 0.5f, -inf, 7, -2}},        // masked entries
        {9, {-inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf}}, // all masked: NaN
        {12, {-0.0f, 0.0f, -0.0f, -3, -1e-40f, 0.0f, -inf, -0.0f, -7, -0.0f, 0.0f, -1}}, // zero maxima
        {8, {NAN, 1, 2, -NAN, -inf, 3, 4, 5}},      // NaN inputs
        {11, {inf, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}, // an infinite maximum
        {3, {60000, -60000, 1e30f}},                // past the half range
    };
    auto node = [&](const std::vector<float> &in, int ne0) {
        ggml_tensor *x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, (int)in.size() / ne0);
        std::memcpy(x->data, in.data(), 4 * in.size());
        return ggml_soft_max(ctx, x);
    };
    for (const Case &c : cases) {
        expect_level_equals_plain([&] { return node(c.row, c.ne0); }, {1, 3});
    }
    // rows as the attention makes them, causal masks over several lengths
    for (int ne0 : {1, 5, 8, 16, 33, 100}) {
        // scores of a few units, so that the exponentials are not all 0 or 1
        std::vector<float> rows = random_row((size_t)ne0 * 6, 0.05);
        std::uniform_real_distribution<float> score(-6.0f, 6.0f);
        for (float &v : rows) {
            v = std::isfinite(v) ? score(rng) : v;
        }
        for (int r = 0; r < 6; r++) {
            for (int i = 0; i < ne0; i++) {
                if (i > r + ne0 / 2) {
                    rows[(size_t)r * ne0 + i] = -inf;
                }
            }
        }
        expect_level_equals_plain([&] { return node(rows, ne0); }, {1, 3});
    }
}

TEST_P(SimdGraph, AttentionOfSeveralSequences) {
    // generation (the keys split over the tasks) and prompts (split by heads)
    // side by side, long and empty pasts, grouped heads, head widths with a
    // tail, ALiBi on the 40-wide heads
    struct Case {
        int D, n_head, G;
        std::vector<std::array<int, 2>> seqs; // N, n_past
        std::vector<int> threads;
    } cases[] = {
        {64, 4, 2, {{1, 150}, {8, 3}}, {1, 3}},
        {40, 4, 2, {{1, 150}, {8, 3}}, {1, 3}},
        {64, 16, 16, {{1, 699}, {1, 0}}, {1, 4, 8}},
        {64, 16, 4, {{1, 2099}, {2, 30}}, {1, 3, 8}},
        {40, 3, 1, {{3, 1}, {1, 37}, {12, 5}}, {1, 4}},
    };
    for (const Case &c : cases) {
        for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            SCOPED_TRACE(testing::Message() << "type " << type << " D " << c.D << " heads "
                                            << c.n_head << "/" << c.G << " past "
                                            << c.seqs[0][1]);
            int n_tokens = 0;
            for (const auto &sh : c.seqs) {
                n_tokens += sh[0];
            }
            ggml_tensor *q = values(c.D * c.n_head, n_tokens, 1);
            std::vector<ggml_attention_seq> seqs;
            int first = 0;
            for (const auto &sh : c.seqs) {
                const int L = sh[0] + sh[1];
                ggml_tensor *k = as_type(type, values(c.D, c.G, L));
                ggml_tensor *v = as_type(type, values(c.D, c.G, L));
                seqs.push_back({first, sh[0], sh[1], k, v});
                first += sh[0];
            }
            expect_level_equals_plain(
                [&] {
                    return ggml_attention(ctx, q, seqs.data(), (int)seqs.size(), 0.125f, c.D == 40);
                },
                c.threads);
        }
    }
}

LEVEL_SUITE(SimdGraph);

} // namespace
