// The AVX-512 level's table: 512-bit kernels for the dot products, the matrix
// products, the row conversions, the row maximum and the element-wise rows;
// the AVX2 level's where 512 bits measured no faster (the half-table lookups,
// the soft-max numerators) or do not matter (the transposed accumulation of
// 4-bit weights).
#include "ggml/kernels/avx512/avx512.h"

const ggml_kernels ggml_kernels_avx512 = {
    {
        /* Q4_0 */ {ggml_quantize_row_q4_0_avx512, ggml_dequantize_row_q4_0_avx512, ggml_vec_dot_q4_0,
                    ggml_vec_mad_q4_0_avx2, ggml_mul_col_q4_0_avx512, ggml_mul_tile_q4_0_avx512},
        /* Q4_1 */ {ggml_quantize_row_q4_1_avx512, ggml_dequantize_row_q4_1_avx512, ggml_vec_dot_q4_1,
                    ggml_vec_mad_q4_1_avx2, ggml_mul_col_q4_1_avx512, ggml_mul_tile_q4_1_avx512},
        /* I8   */ {},
        /* I16  */ {},
        /* I32  */ {},
        /* F16  */ {ggml_fp32_to_fp16_row_avx512, ggml_fp16_to_fp32_row_avx512, ggml_vec_dot_f16_avx512,
                    ggml_vec_mad_f16_avx512, ggml_mul_col_f16_avx512, ggml_mul_tile_f16_avx512},
        /* F32  */ {nullptr, nullptr, ggml_vec_dot_f32_avx512, ggml_vec_mad_f32_avx512,
                    ggml_mul_col_f32_avx512, ggml_mul_tile_f32_avx512},
    },
    ggml_vec_table_f32_avx2,
    ggml_vec_max_f32_avx512,
    ggml_vec_soft_max_exp_avx2,
    ggml_vec_add_f32_avx512,
    ggml_vec_mul_f32_avx512,
    ggml_vec_scale_f32_avx512,
    ggml_vec_sum_parts_f32_avx512,
    ggml_vec_norm_f32_avx512,
    ggml_vec_rms_norm_f32_avx512,
    ggml_vec_rotate_f32_avx512,
    ggml_vec_rotate_pairs_f32_avx512,
    ggml_vec_mad_rows_f32_avx512,
    ggml_vec_mad_rows_f16_avx512,
    ggml_vec_mad_heads_f32_avx512,
    ggml_vec_mad_heads_f16_avx512,
};
