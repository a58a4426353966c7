// Element-wise rows: sums and products of rows, scaling, the layer and RMS
// norms of a row, the sum of a row in eight parts and the rotations of the rotary
// kernels.
#include "ggml/kernels/plain/plain.h"

#include <cmath>

// Scalar loops over one row, in the order and precision that fix the reference bits. Both norms
// reduce the row to a double sum of squares, turn that into a single f32 scale and apply it
// through ggml_vec_scale_f32_plain; the layer norm subtracts the mean first. Elements are read
// before their slot is written, so the norms also work in place.
void ggml_vec_add_f32_plain(int n, float *z, const float *x, const float *y) {
    for (int i = 0; i < n; i++) {
        z[i] = x[i] + y[i];
    }
}

void ggml_vec_mul_f32_plain(int n, float *z, const float *x, const float *y) {
    for (int i = 0; i < n; i++) {
        z[i] = x[i] * y[i];
    }
}

void ggml_vec_scale_f32_plain(int n, float *y, const float *x, float v) {
    for (int i = 0; i < n; i++) {
        y[i] = x[i] * v;
    }
}

double ggml_vec_sum_parts_f32_plain(int n, const float *x) {
    double part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int l = 0; l < 8; l++) {
            part[l] += (double)x[i + l];
        }
    }
    // Here i is a multiple of 8, so i & 7 continues the parts: for n = 11, elements 8, 9 and 10
    // join parts 0, 1 and 2.
    for (; i < n; i++) {
        part[i & 7] += (double)x[i];
    }
    return ggml_sum_parts_combine(part);
}

void ggml_vec_norm_f32_plain(int n, float *y, const float *x) {
    // An inverted range, so the first non-zero element sets both ends.
    int emin = 255, emax = 0;
    ggml_norm_exponents(x, 0, n, emin, emax);
    const double mean = ggml_norm_mean(n, x, emin, emax, ggml_vec_sum_parts_f32_plain);
    // Needs the finished mean: when y is x, this step overwrites the input.
    const double sum2 = ggml_norm_deviations(x, y, 0, n, mean, 0.0);
    ggml_vec_scale_f32_plain(n, y, y, ggml_norm_scale(sum2, n));
}

void ggml_vec_rms_norm_f32_plain(int n, float *y, const float *x, float eps) {
    const double sum2 = ggml_norm_squares(x, 0, n, 0.0);
    ggml_vec_scale_f32_plain(n, y, x, ggml_norm_scale(sum2, n, (double)eps));
}

void ggml_vec_rotate_f32_plain(int n, float *a, float *b, const double *cs, const double *sn) {
    for (int k = 0; k < n; k++) {
        // Both inputs are saved first, since b[k] needs the old a[k]. With cs = 0 and sn = 1, (1,
        // 2) becomes (-2, 1).
        const double xa = a[k];
        const double xb = b[k];
        a[k] = (float)(xa * cs[k] - sn[k] * xb);
        b[k] = (float)(xb * cs[k] + xa * sn[k]);
    }
}

void ggml_vec_rotate_pairs_f32_plain(int n, float *x, const double *cs, const double *sn) {
    for (int k = 0; k < n; k++) {
        const double x0 = x[2 * k];
        const double x1 = x[2 * k + 1];
        x[2 * k] = (float)(x0 * cs[k] - x1 * sn[k]);
        x[2 * k + 1] = (float)(x0 * sn[k] + x1 * cs[k]);
    }
}
