// The kernel table: every inner loop that has a vector version, one table per
// kernel level (plain, AVX2, AVX-512).
//
// The plain table is the reference. A faster level may only hold functions
// that give the same bits as the plain entry for every input, so the level in
// use (chosen once in cpu_features) never changes a result. The kernels of a
// level live in src/ggml/kernels/<level>/, in files of the same names:
//   mul_mat_f32.cpp, mul_mat_f16.cpp, mul_mat_q4.cpp   dot products, transposed
//                                                      accumulation, one-column
//                                                      (generation) products
//   tile.cpp                                           several-column (prompt)
//                                                      products
//   quants.cpp                                         4-bit row conversions
//   rows.cpp                                           half rows, table lookups,
//                                                      maximum, soft-max numerators
//   elementwise.cpp                                    sums, products and scaling
//                                                      of rows, the layer and RMS
//                                                      norms of a row, sums in parts,
//                                                      rotary rotations
//   attention.cpp                                      weighted sums of value rows
//   table.cpp                                          the level's table
// (a level may lack some of them and use another level's entries). The vector
// levels' several-column products share their blocking (tiles.h, tiles.cpp
// here), as their one-column products share theirs; AVX-512 runs short f32
// and f16 rows whole instead, in its tile.cpp.
//
// Exactness: the rules every level keeps, so that it gives the plain bits.
//   - No fused multiply-add: every product is rounded before it is added.
//     The "fma" target feature is never enabled, the build turns contraction
//     off (-ffp-contract=off), and there is no fast-math and no flush of
//     subnormals to zero.
//   - Each output's sum keeps the plain entry's order and precision:
//       f32 and f16 dot products: eight 4-lane f32 accumulators over chunks
//       of 32 elements, reduced as ((0 + 1) + (2 + 3)) + ((4 + 5) + (6 + 7))
//       and then lane by lane as (l0 + l1) + (l2 + l3), the tail in double;
//       4-bit dot products and accumulations: one sequential f32 sum per
//       output, block after block;
//       norms: double sums in row order (a chain), their terms formed in
//       double; the rotations: each product in double, the difference or
//       sum rounded to f32.
//     A vector level lays these out in its registers (two 4-lane
//     accumulators per 256-bit register, four per 512-bit one), or runs
//     independent outputs in its lanes, each lane doing exactly the scalar
//     sequence of operations.
//   - A reordering is allowed only where it cannot change a bit: between
//     independent outputs (blocks, tiles, lanes, rows, tasks), and inside a
//     sum whose every partial sum is exact (ggml_sum_parts_exact, the
//     soft-max's numerators), which may then be taken in parts. The maximum
//     may be taken in any order (only the sign of a zero may differ, which
//     its user does not see).
//   - Conversions are the plain ones: half to float is exact in hardware;
//     float to half in hardware rounds to nearest even like the plain
//     conversion but keeps NaN payloads, so NaN inputs get the plain quiet
//     NaN. What a vector path cannot reproduce cheaply (non-finite or
//     degenerate quantization blocks) goes to the plain code.
//   - The shared kernel tester (tests/test_simd.cpp) holds every entry of
//     every level to the plain entry on the same inputs.
#pragma once

#include "ggml/ggml-impl.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

// One piece of the normal orientation of the matrix product: nr consecutive
// weight rows of one matrix against nc activation rows of the matching
// matrix, every output an independent row dot product.
struct ggml_mul_mat_block {
    int n;      // elements per row
    int nr, nc; // weight rows, activation rows

    const char *w;   // weight row 0
    size_t w_stride; // bytes from one weight row to the next
    const char *x;   // activation row 0, in the weight's format (f32 for f32 weights)
    size_t x_stride; // bytes from one activation row to the next

    char *d;         // result of weight row 0 and activation row 0
    size_t d_stride; // bytes from one activation row's results to the next;
                     // the results of consecutive weight rows are consecutive floats
};

// The kernels of one weight type of the matrix product.
struct ggml_type_kernels {
    // Converts one packed f32 row of k elements into the type's row format
    // (the INIT step of the normal orientation) and back (row gathering);
    // nullptr for f32, whose rows are used as they are.
    void (*from_float)(const float *x, void *y, int k);
    void (*to_float)(const void *x, float *y, int k);

    // Dot product of a weight row with an activation row in the weight's
    // format, both n elements (for f32 and f16 ggml_vec_dot_f32 and
    // ggml_vec_dot_f16).
    void (*vec_dot)(int n, float *s, const void *x, const void *y);

    // Transposed weights: y[i] = y[i] + x[i] * v for a weight column x of n
    // packed elements; y holds partial-result elements (f16 for f16
    // weights, f32 otherwise).
    void (*vec_mad)(int n, void *y, const void *x, float v);

    // Every output of a block (normal orientation), each the row dot product
    // vec_dot of a weight row with an activation row: mul_col for blocks of
    // one activation row (generation), mul_tile for any number of them
    // (prompt batches).
    void (*mul_col)(const struct ggml_mul_mat_block *b);
    void (*mul_tile)(const struct ggml_mul_mat_block *b);
};

struct ggml_kernels {
    // Indexed by the weight type; every entry of an unsupported type is nullptr.
    struct ggml_type_kernels type[GGML_TYPE_COUNT];

    // y[i] = table[half(x[i])] widened: an f32 read through a half table.
    void (*vec_table_f32)(int n, float *y, const float *x, const ggml_fp16_t *table);

    // The f32 maximum of x[0..n), from -inf, as "x > max ? x : max" (NaN never
    // enters; the sign of a zero result may differ from a sequential scan,
    // which its only user, the soft-max, does not see).
    float (*vec_max_f32)(int n, const float *x);

    // Soft-max numerators: p[i] = 0 where x[i] is -inf, otherwise x[i] - m
    // read through table_exp_f16 (p may be x).
    void (*vec_soft_max_exp)(int n, float *p, const float *x, float m);

    // ---- element-wise rows (elementwise.cpp)

    // z[i] = x[i] + y[i], z[i] = x[i] * y[i] and y[i] = x[i] * v in f32; the
    // result may be one of the operands.
    void (*vec_add_f32)(int n, float *z, const float *x, const float *y);
    void (*vec_mul_f32)(int n, float *z, const float *x, const float *y);
    void (*vec_scale_f32)(int n, float *y, const float *x, float v);

    // The sum of x[0..n) widened to double in eight parts: part l adds the
    // elements i = l (mod 8) in ascending order, and the parts are combined
    // as ggml_sum_parts_combine does. Callers use it where no order of the
    // additions can change the sum.
    double (*vec_sum_parts_f32)(int n, const float *x);

    // One row of the layer norm (y may be x): the mean as the double sum of
    // the row in ascending order divided by n (the sum taken in parts when
    // ggml_sum_parts_exact says no partial sum can round), the deviations
    // x[i] - mean in double rounded to f32, the scale 1 / sqrt(q / n + eps)
    // in double rounded to f32 with q the sum of the squared (unrounded)
    // deviations in ascending order, then y[i] = y[i] * scale in f32.
    void (*vec_norm_f32)(int n, float *y, const float *x);

    // One row of the RMS norm (y may be x): q the double sum of the squares
    // of the row's elements (each square exact in double) in ascending
    // order, the scale 1 / sqrt(q / n + eps) in double rounded to f32 with
    // eps widened from f32, then y[i] = x[i] * scale in f32.
    void (*vec_rms_norm_f32)(int n, float *y, const float *x, float eps);

    // Rotations of the rotary kernels, each product in double, the difference
    // or sum rounded to f32: (a[k], b[k]) becomes (a cs[k] - sn[k] b,
    // b cs[k] + a sn[k]) for k < n (split halves); the pairs variant turns
    // (x[2k], x[2k + 1]) into (x0 cs[k] - x1 sn[k], x0 sn[k] + x1 cs[k])
    // (adjacent pairs).
    void (*vec_rotate_f32)(int n, float *a, float *b, const double *cs, const double *sn);
    void (*vec_rotate_pairs_f32)(int n, float *x, const double *cs, const double *sn);

    // ---- attention (attention.cpp)

    // Weighted sums of m rows of n elements, x_r at x + r * stride (f32, or
    // halves widened): y[i] = y[i] + x_r[i] * v[r] in f32 for r = 0 ... m - 1
    // in order, each element the sequence of ggml_vec_mad_f32 calls.
    void (*vec_mad_rows_f32)(int n, int m, float *y, const void *x, size_t stride, const float *v);
    void (*vec_mad_rows_f16)(int n, int m, float *y, const void *x, size_t stride, const float *v);

    // The same sums for the rows of several heads at m positions, position by
    // position: at position r the row of head a is x_ra at x + r * stride +
    // a * x_stride, and its n_y sums y_ac at y + (a n_y + c) n take it with
    // the weight v[(a n_y + c) v_stride + r], for a < n_x, c < n_y.
    void (*vec_mad_heads_f32)(int n, int m, int n_x, int n_y, float *y, const void *x,
                              size_t stride, size_t x_stride, const float *v, size_t v_stride);
    void (*vec_mad_heads_f16)(int n, int m, int n_x, int n_y, float *y, const void *x,
                              size_t stride, size_t x_stride, const float *v, size_t v_stride);
};

// The double sum of a row of soft-max numerators p[0..n), each +0 or a half
// value widened, at most 1: a multiple of 2^-24. Every partial sum of fewer
// than 2^29 of them is exact in double, so any order of the additions gives
// the same sum, and it is taken in parts. Only NaN numerators (NaN inputs)
// could make the order matter (which NaN the sum carries): then the sum is
// taken in order.
inline double ggml_soft_max_sum(const struct ggml_kernels *k, const float *p, int n) {
    if (n < (1 << 28)) {
        const double sum = k->vec_sum_parts_f32(n, p);
        if (sum == sum) {
            return sum;
        }
    }
    double sum = 0.0;
    for (int i = 0; i < n; i++) {
        sum += (double)p[i];
    }
    return sum;
}

// The layer norm's epsilon: the f32 constant 1e-5 widened.
constexpr double ggml_norm_eps = (double)1e-5f;

// The combination of the eight parts of a sum in parts.
inline double ggml_sum_parts_combine(const double *part) {
    return ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
}

// The biased exponent of an f32 (its bits b) as the layer norm's sum uses it:
// 1 for subnormals (and zeros, which it leaves out), 255 for infinities and
// NaN.
inline int ggml_norm_exponent(uint32_t b) {
    const int e = (int)((b >> 23) & 0xFF);
    return e == 0 ? 1 : e;
}

// Whether the double sum of n f32 values, whose non-zero values have biased
// exponents (ggml_norm_exponent) from emin to emax, is the same in every
// order of the additions: every non-zero value is a multiple of 2^(e - 150)
// below 2^(e - 126), so every partial sum is a multiple of 2^(emin - 150)
// below n 2^(emax - 126), which a double holds exactly when
// ceil(log2 n) + emax - emin <= 29. Rows with infinities or NaNs do not
// qualify; rows of zeros do (emin 255, emax 0: every sum is +0).
inline bool ggml_sum_parts_exact(int n, int emin, int emax) {
    int log2n = 0;
    while (log2n < 31 && ((int64_t)1 << log2n) < n) {
        log2n++;
    }
    return emax < 255 && log2n + emax - emin <= 29;
}

// The steps of the layer norm of a row that every level shares.

// Widens [emin, emax] by the exponents of the non-zero values of x[i..n).
inline void ggml_norm_exponents(const float *x, int i, int n, int &emin, int &emax) {
    for (; i < n; i++) {
        const uint32_t b = ggml_fp32_bits(x[i]);
        const int e = ggml_norm_exponent(b);
        if ((b & 0x7FFFFFFFu) != 0) {
            emin = e < emin ? e : emin;
            emax = e > emax ? e : emax;
        }
    }
}

// The mean of x[0..n), whose non-zero values have exponents emin to emax:
// the sum by parts(n, x) where no order can change it, else in ascending
// order.
inline double ggml_norm_mean(int n, const float *x, int emin, int emax,
                             double (*parts)(int, const float *)) {
    double sum = 0.0;
    if (ggml_sum_parts_exact(n, emin, emax)) {
        sum = parts(n, x);
    } else {
        for (int i = 0; i < n; i++) {
            sum += (double)x[i];
        }
    }
    return sum / n;
}

// The deviations of x[i..n) from the mean into y, their squares added to
// sum2 in order; returns the new sum2.
inline double ggml_norm_deviations(const float *x, float *y, int i, int n, double mean,
                                   double sum2) {
    for (; i < n; i++) {
        const double d = (double)x[i] - mean;
        y[i] = (float)d;
        sum2 += d * d;
    }
    return sum2;
}

// The squares of x[i..n) in double added to sum2 in order; returns the new
// sum2.
inline double ggml_norm_squares(const float *x, int i, int n, double sum2) {
    for (; i < n; i++) {
        const double v = (double)x[i];
        sum2 += v * v;
    }
    return sum2;
}

// The scale of a row of n values (deviations for the layer norm) whose
// squares sum to sum2.
inline float ggml_norm_scale(double sum2, int n, double eps = ggml_norm_eps) {
    return (float)(1.0 / std::sqrt(sum2 / n + eps));
}

extern const struct ggml_kernels ggml_kernels_plain;

// The vector levels exist in x86-64 builds (the build defines
// GGML_KERNELS_X86 when it compiles them).
#if GGML_KERNELS_X86
extern const struct ggml_kernels ggml_kernels_avx2;
extern const struct ggml_kernels ggml_kernels_avx512;
#endif

// A per-thread buffer of at least bytes bytes, aligned to 64, for kernels that
// keep expanded operands; valid until the same thread asks again.
void *ggml_kernel_scratch(size_t bytes);

// Addresses within a block: the result of weight row r and activation row c,
// weight row r, activation row c.
inline float *ggml_block_result(const struct ggml_mul_mat_block *b, int r, int c) {
    return (float *)(b->d + (size_t)c * b->d_stride) + r;
}
inline const char *ggml_block_wrow(const struct ggml_mul_mat_block *b, int r) {
    return b->w + (size_t)r * b->w_stride;
}
inline const char *ggml_block_xrow(const struct ggml_mul_mat_block *b, int c) {
    return b->x + (size_t)c * b->x_stride;
}
