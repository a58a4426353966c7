// Element types, tensor record layout, shape functions, operator labels and
// the two half-precision conversions.
#include "ggml/ggml-impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>

namespace {

// The suite setup runs once, before the first test that uses this fixture. Tests that read the
// half tables belong here; the tables stay filled after the context is freed.
struct InitTables : ::testing::Test {
    static void SetUpTestSuite() {
        // the first ggml_init fills the half tables
        ggml_init_params p = {1024, nullptr};
        ggml_context *ctx = ggml_init(p);
        ASSERT_NE(ctx, nullptr);
        ggml_free(ctx);
    }
};

// The offsets pin the field order and widths: ne starts at 8 and takes four 4-byte entries up to
// 24, nb takes four 8-byte entries up to 56. A field added or resized in the record shows up here.
TEST(Types, RecordLayout) {
    EXPECT_EQ(sizeof(ggml_tensor), 160u);
    EXPECT_EQ(offsetof(ggml_tensor, type), 0u);
    EXPECT_EQ(offsetof(ggml_tensor, n_dims), 4u);
    EXPECT_EQ(offsetof(ggml_tensor, ne), 8u);
    EXPECT_EQ(offsetof(ggml_tensor, nb), 24u);
    EXPECT_EQ(offsetof(ggml_tensor, op), 56u);
    EXPECT_EQ(offsetof(ggml_tensor, grad), 64u);
    EXPECT_EQ(offsetof(ggml_tensor, data), 144u);
    EXPECT_EQ(sizeof(ggml_tensor) % GGML_MEM_ALIGN, 0u);
}

TEST(Types, BlockTables) {
    struct Row {
        ggml_type type;
        int blck;
        size_t size;
    };
    const Row rows[] = {
        {GGML_TYPE_Q4_0, 32, 20}, {GGML_TYPE_Q4_1, 32, 24}, {GGML_TYPE_I8, 1, 1},
        {GGML_TYPE_I16, 1, 2},    {GGML_TYPE_I32, 1, 4},    {GGML_TYPE_F16, 1, 2},
        {GGML_TYPE_F32, 1, 4},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(ggml_blck_size(r.type), r.blck) << r.type;
        EXPECT_EQ(ggml_type_size(r.type), r.size) << r.type;
    }
    // Bytes per element is block size over block length: 20 / 32 = 0.625 and 24 / 32 = 0.75. Both
    // are exact in binary, so plain equality works.
    EXPECT_EQ(ggml_type_sizef(GGML_TYPE_Q4_0), 0.625f);
    EXPECT_EQ(ggml_type_sizef(GGML_TYPE_Q4_1), 0.75f);
    EXPECT_EQ(ggml_type_sizef(GGML_TYPE_F16), 2.0f);
}

TEST(Types, StridesAndSizes) {
    ggml_init_params p = {4096, nullptr};
    ggml_context *ctx = ggml_init(p);
    ASSERT_NE(ctx, nullptr);

    // Unused dimensions have extent 1, so the row stride of 5 * 4 = 20 bytes repeats in the higher
    // strides.
    ggml_tensor *a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 5);
    EXPECT_EQ(a->n_dims, 1);
    EXPECT_EQ(a->ne[0], 5);
    EXPECT_EQ(a->ne[1], 1);
    EXPECT_EQ(a->ne[3], 1);
    EXPECT_EQ(a->nb[0], 4u);
    EXPECT_EQ(a->nb[1], 20u);
    EXPECT_EQ(a->nb[2], 20u);
    EXPECT_EQ(a->nb[3], 20u);
    EXPECT_EQ(ggml_nbytes(a), 20u);
    EXPECT_EQ(ggml_nrows(a), 1);
    EXPECT_EQ(ggml_nelements(a), 5);

    // For a quantized type nb[0] is the size of a whole block, not of an element. A row of 64 is
    // two blocks of 32, so nb[1] is 2 * 20 = 40, and three rows make 120.
    ggml_tensor *q0 = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, 64, 3);
    EXPECT_EQ(q0->nb[0], 20u);
    EXPECT_EQ(q0->nb[1], 40u);
    EXPECT_EQ(q0->nb[2], 120u);
    EXPECT_EQ(q0->nb[3], 120u);
    EXPECT_EQ(ggml_nbytes(q0), 120u);

    ggml_tensor *q1 = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_1, 64, 3);
    EXPECT_EQ(q1->nb[0], 24u);
    EXPECT_EQ(q1->nb[1], 48u);
    EXPECT_EQ(q1->nb[2], 144u);
    EXPECT_EQ(q1->nb[3], 144u);

    // The extent of 4 in the third dimension is what keeps this tensor from counting as a matrix
    // or a vector.
    ggml_tensor *m = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 3, 2, 4);
    EXPECT_TRUE(ggml_is_contiguous(m));
    EXPECT_TRUE(ggml_is_padded_1d(m));
    EXPECT_FALSE(ggml_is_matrix(m));
    EXPECT_FALSE(ggml_is_vector(m));
    EXPECT_TRUE(ggml_can_repeat(a, a));
    EXPECT_TRUE(ggml_is_vector(a));
    EXPECT_FALSE(ggml_is_scalar(a));

    ggml_free(ctx);
}

TEST(Types, OperatorLabels) {
    // Entries must follow the order of the operator enum. If an operator is added without a label
    // here, the last entry is null and its comparison fails; too many entries do not compile.
    const char *expected[GGML_OP_COUNT] = {
        "NONE",     "DUP",          "ADD",      "SUB",        "MUL",          "DIV",
        "SQR",      "SQRT",         "SUM",      "MEAN",       "REPEAT",       "ABS",
        "SGN",      "NEG",          "STEP",     "RELU",       "GELU",         "SILU",
        "NORM",     "MUL_MAT",      "SCALE",    "CPY",        "RESHAPE",      "VIEW",
        "PERMUTE",  "TRANSPOSE",    "GET_ROWS", "DIAG_MASK_INF", "SOFT_MAX",  "ROPE",
        "GPTNEOX_ROPE", "ALIBI",    "CONV_1D_1S", "CONV_1D_2S", "FLASH_ATTN", "FLASH_FF",
        "RMS_NORM", "ATTENTION",
    };
    for (int i = 0; i < GGML_OP_COUNT; i++) {
        EXPECT_STREQ(GGML_OP_LABEL[i], expected[i]) << i;
        EXPECT_NE(GGML_OP_SYMBOL[i], nullptr) << i;
    }
    EXPECT_STREQ(GGML_OP_SYMBOL[GGML_OP_CPY], "x-\\>y");
    // The hex escape ends before the x, which is no hex digit, so the x stays a character of its
    // own.
    EXPECT_STREQ(GGML_OP_SYMBOL[GGML_OP_SQRT], "\xe2\x88\x9ax");
    EXPECT_STREQ(GGML_OP_SYMBOL[GGML_OP_MEAN], "\xce\xa3x/n");
    EXPECT_STREQ(GGML_OP_SYMBOL[GGML_OP_MUL_MAT], "X*Y");
}

TEST(Half, FloatToHalfCases) {
    struct Case {
        float x;
        uint16_t h;
    };
    const float qnan = std::numeric_limits<float>::quiet_NaN();
    // Ties go to the even half. 65520 lies midway between 65504, the largest finite half, and the
    // next step of 32, so it becomes infinity while 65519 rounds down. 2^-25 is midway between 0
    // and the smallest subnormal and gives 0; 1.5 * 2^-24 is midway between codes 1 and 2 and
    // gives 2. NaNs keep their sign but lose their payload.
    const Case cases[] = {
        {1.0f, 0x3C00},
        {-0.0f, 0x8000},
        {0.0f, 0x0000},
        {65504.0f, 0x7BFF},
        {65519.0f, 0x7BFF},
        {65520.0f, 0x7C00},
        {1e10f, 0x7C00},
        {-1e10f, 0xFC00},
        {std::ldexp(1.0f, -24), 0x0001},
        {std::ldexp(1.0f, -25), 0x0000},
        {1.5f * std::ldexp(1.0f, -24), 0x0002},
        {1.0f + std::ldexp(1.0f, -11), 0x3C00},
        {1.0f + 1.5f * std::ldexp(1.0f, -11), 0x3C01},
        {std::numeric_limits<float>::infinity(), 0x7C00},
        {-std::numeric_limits<float>::infinity(), 0xFC00},
        {qnan, 0x7E00},
        {-qnan, 0xFE00},
        {ggml_bits_fp32(0x7F800001), 0x7E00}, // signalling NaN
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ggml_fp32_to_fp16(c.x), c.h) << std::hexfloat << c.x;
    }
}

TEST_F(InitTables, EveryHalfRoundTrips) {
    // The counter is wider than 16 bits because a 16-bit one would wrap to 0 and never reach
    // 65536.
    for (uint32_t h = 0; h < 65536; h++) {
        const float f = ggml_fp16_to_fp32((ggml_fp16_t)h);
        // Comparing bits rather than values lets NaNs match and tells -0 from +0.
        EXPECT_EQ(ggml_fp32_bits(ggml_compute_fp16_to_fp32((ggml_fp16_t)h)), ggml_fp32_bits(f));
        // Narrowing folds NaNs into 0x7E00 or 0xFE00, so a code such as 0x7C01 could not come back
        // as itself.
        if (std::isnan(f)) {
            continue;
        }
        ASSERT_EQ(ggml_fp32_to_fp16(f), h) << h;
    }
    // Fixed values anchor the widening, since a round trip alone would also pass if both
    // directions shared the same error.
    EXPECT_EQ(ggml_fp16_to_fp32(0x3C00), 1.0f);
    EXPECT_EQ(ggml_fp16_to_fp32(0x0001), std::ldexp(1.0f, -24));
    // -0 equals +0 in a comparison, so the sign has to be read directly.
    EXPECT_TRUE(std::signbit(ggml_fp16_to_fp32(0x8000)));
    EXPECT_EQ(ggml_fp16_to_fp32(0x7C00), std::numeric_limits<float>::infinity());
    // NaN payloads survive the widening
    EXPECT_EQ(ggml_fp32_bits(ggml_fp16_to_fp32(0x7C01)), 0x7FC02000u); // payload kept, quieted by the scaling
}

TEST_F(InitTables, ActivationTables) {
    // GELU(1.0) through the table is the half nearest 0.8411920
    const ggml_fp16_t one = ggml_fp32_to_fp16(1.0f);
    // The tables are indexed by the bits of the half input and hold the bits of a half result.
    // Halves between 0.5 and 1 are 1/2048 apart: 0.8411920 * 2048 is about 1722.76, so the nearest
    // is 1723 / 2048 = 0.84130859375.
    EXPECT_EQ(ggml_fp16_to_fp32(table_gelu_f16[one]), 0.84130859375f);
    EXPECT_EQ(ggml_fp16_to_fp32(table_gelu_f16[0]), 0.0f);
    EXPECT_EQ(ggml_fp16_to_fp32(table_exp_f16[0]), 1.0f);
    EXPECT_EQ(ggml_fp16_to_fp32(table_silu_f16[0]), 0.0f);
    // exp of -inf is 0, of +inf is +inf
    EXPECT_EQ(ggml_fp16_to_fp32(table_exp_f16[0xFC00]), 0.0f);
    EXPECT_EQ(ggml_fp16_to_fp32(table_exp_f16[0x7C00]), std::numeric_limits<float>::infinity());
}

} // namespace
