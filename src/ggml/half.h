// The half-precision conversions by integer manipulation, and the bits of an
// f32. They need none of the library's tables, so readers of checkpoint
// formats use them too; inside the library every half-to-float conversion is
// the table lookup they fill.
#pragma once

#include "ggml.h"

#include <cmath>
#include <cstdint>
#include <cstring>

static inline uint32_t ggml_fp32_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

static inline float ggml_bits_fp32(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// Exact half -> float by integer manipulation (used to fill table_f32_f16).
static inline float ggml_compute_fp16_to_fp32(ggml_fp16_t h) {
    const uint32_t w = (uint32_t)h << 16;
    const uint32_t sign = w & UINT32_C(0x80000000);
    const uint32_t two_w = w + w;

    const uint32_t exp_offset = UINT32_C(0xE0) << 23;
    const float exp_scale = ggml_bits_fp32(UINT32_C(0x7800000)); // 2^-112
    const float normalized_value = ggml_bits_fp32((two_w >> 4) + exp_offset) * exp_scale;

    const uint32_t magic_mask = UINT32_C(126) << 23;
    const float magic_bias = 0.5f;
    const float denormalized_value = ggml_bits_fp32((two_w >> 17) | magic_mask) - magic_bias;

    const uint32_t denormalized_cutoff = UINT32_C(1) << 27;
    const uint32_t result =
        sign | (two_w < denormalized_cutoff ? ggml_fp32_bits(denormalized_value)
                                            : ggml_fp32_bits(normalized_value));
    return ggml_bits_fp32(result);
}

// Float -> half, round to nearest with ties to even, overflow to infinity,
// every NaN to the quiet pattern with the input's sign.
static inline ggml_fp16_t ggml_compute_fp32_to_fp16(float f) {
    const float scale_to_inf = ggml_bits_fp32(UINT32_C(0x77800000));  // 2^112
    const float scale_to_zero = ggml_bits_fp32(UINT32_C(0x08800000)); // 2^-110
    float base = (std::fabs(f) * scale_to_inf) * scale_to_zero;

    const uint32_t w = ggml_fp32_bits(f);
    const uint32_t shl1_w = w + w;
    const uint32_t sign = w & UINT32_C(0x80000000);
    uint32_t bias = shl1_w & UINT32_C(0xFF000000);
    if (bias < UINT32_C(0x71000000)) {
        bias = UINT32_C(0x71000000);
    }

    base = ggml_bits_fp32((bias >> 1) + UINT32_C(0x07800000)) + base;
    const uint32_t bits = ggml_fp32_bits(base);
    const uint32_t exp_bits = (bits >> 13) & UINT32_C(0x00007C00);
    const uint32_t mantissa_bits = bits & UINT32_C(0x00000FFF);
    const uint32_t nonsign = exp_bits + mantissa_bits;
    return (ggml_fp16_t)((sign >> 16) | (shl1_w > UINT32_C(0xFF000000) ? UINT16_C(0x7E00) : nonsign));
}
