// Block geometry and single-block quantizers of the two 4-bit formats, shared
// by the row functions, the matrix product and the whole-matrix quantizers.
#pragma once

#include "ggml/ggml-impl.h"

#include <cstdint>

// Elements per block, and bytes per block of each format.
#define GGML_QK 32
#define GGML_Q4_0_BLOCK 20 // f32 scale + 16 code bytes
#define GGML_Q4_1_BLOCK 24 // f32 minimum + f32 scale + 16 code bytes

// Quantize the 32 values x into a scale (and minimum) and 16 code bytes.
void ggml_quantize_block_q4_0(const float *x, float *d, uint8_t *qs);
void ggml_quantize_block_q4_1(const float *x, float *m, float *d, uint8_t *qs);
