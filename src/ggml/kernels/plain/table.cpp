// The plain level's table. Its one-column and several-column products are
// the same loop of row dot products.
#include "ggml/kernels/plain/plain.h"

// Entries are matched to the struct's members purely by position, so the order here has to follow
// the declaration. The Q4_0 and Q4_1 quantizers, for example, share one signature, and swapping
// them would still compile. The empty braces for I8, I16 and I32 hold those places; without them
// the F16 row would land in the I8 slot. F32 has null in both conversion places, so a caller has
// to rule that type out before converting through the table.
const ggml_kernels ggml_kernels_plain = {
    {
        /* Q4_0 */ {quantize_row_q4_0, dequantize_row_q4_0, ggml_vec_dot_q4_0,
                    ggml_vec_mad_q4_0_plain, ggml_mul_rows_q4_0_plain, ggml_mul_rows_q4_0_plain},
        /* Q4_1 */ {quantize_row_q4_1, dequantize_row_q4_1, ggml_vec_dot_q4_1,
                    ggml_vec_mad_q4_1_plain, ggml_mul_rows_q4_1_plain, ggml_mul_rows_q4_1_plain},
        /* I8   */ {},
        /* I16  */ {},
        /* I32  */ {},
        /* F16  */ {ggml_fp32_to_fp16_row_plain, ggml_fp16_to_fp32_row_plain,
                    ggml_vec_dot_f16_plain,
                    ggml_vec_mad_f16_plain, ggml_mul_rows_f16_plain, ggml_mul_rows_f16_plain},
        /* F32  */ {nullptr, nullptr,
                    ggml_vec_dot_f32_plain,
                    ggml_vec_mad_f32_plain, ggml_mul_rows_f32_plain, ggml_mul_rows_f32_plain},
    },
    ggml_vec_table_f32_plain,
    ggml_vec_max_f32_plain,
    ggml_vec_soft_max_exp_plain,
    ggml_vec_add_f32_plain,
    ggml_vec_mul_f32_plain,
    ggml_vec_scale_f32_plain,
    ggml_vec_sum_parts_f32_plain,
    ggml_vec_norm_f32_plain,
    ggml_vec_rms_norm_f32_plain,
    ggml_vec_rotate_f32_plain,
    ggml_vec_rotate_pairs_f32_plain,
    ggml_vec_mad_rows_f32_plain,
    ggml_vec_mad_rows_f16_plain,
    ggml_vec_mad_heads_f32_plain,
    ggml_vec_mad_heads_f16_plain,
};
