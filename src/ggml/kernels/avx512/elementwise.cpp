// AVX-512 element-wise rows: sixteen floats (or eight doubles) per step,
// every element computed by the same operations as in the plain code, the
// sums in order kept as the one chain they are.
#include "ggml/kernels/avx512/avx512.h"

namespace {

// The eight parts of ggml_vec_sum_parts_f32, one per lane, the tail added to
// its part, then combined.
AVX512 double sum_parts(int n, const float *x) {
    __m512d acc = _mm512_setzero_pd();
    int i = 0;
    // Element i lands in lane i % 8, and each lane adds its elements in increasing order in double
    // precision.
    for (; i + 8 <= n; i += 8) {
        acc = _mm512_add_pd(acc, _mm512_cvtps_pd(_mm256_loadu_ps(x + i)));
    }
    alignas(64) double part[8];
    _mm512_store_pd(part, acc);
    // i is a multiple of 8 here, so i & 7 carries on where the lanes stopped: for n = 11, x[8],
    // x[9] and x[10] go to parts 0, 1 and 2.
    for (; i < n; i++) {
        part[i & 7] += (double)x[i];
    }
    return ggml_sum_parts_combine(part);
}

// sum + v[0] + ... + v[7], one addition after the other.
AVX512 double add_in_order(double sum, __m512d v) {
    alignas(64) double l[8];
    _mm512_store_pd(l, v);
    for (int k = 0; k < 8; k++) {
        sum += l[k];
    }
    return sum;
}

} // namespace

// Both operands are read before the store, so z may be x or y itself. The last n % 16 elements
// take the scalar loop, and n = 0 writes nothing.
AVX512 void ggml_vec_add_f32_avx512(int n, float *z, const float *x, const float *y) {
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        _mm512_storeu_ps(z + i, _mm512_add_ps(_mm512_loadu_ps(x + i), _mm512_loadu_ps(y + i)));
    }
    for (; i < n; i++) {
        z[i] = x[i] + y[i];
    }
}

AVX512 void ggml_vec_mul_f32_avx512(int n, float *z, const float *x, const float *y) {
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        _mm512_storeu_ps(z + i, _mm512_mul_ps(_mm512_loadu_ps(x + i), _mm512_loadu_ps(y + i)));
    }
    for (; i < n; i++) {
        z[i] = x[i] * y[i];
    }
}

// ggml_vec_norm_f32_avx512 calls this with y as both source and destination, so each load must
// stay ahead of the store to the same elements.
AVX512 void ggml_vec_scale_f32_avx512(int n, float *y, const float *x, float v) {
    const __m512 vv = _mm512_set1_ps(v);
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        _mm512_storeu_ps(y + i, _mm512_mul_ps(_mm512_loadu_ps(x + i), vv));
    }
    for (; i < n; i++) {
        y[i] = x[i] * v;
    }
}

AVX512 double ggml_vec_sum_parts_f32_avx512(int n, const float *x) { return sum_parts(n, x); }

AVX512 void ggml_vec_norm_f32_avx512(int n, float *y, const float *x) {
    // the exponent range of the non-zero values, sixteen at a time
    const __m512i one = _mm512_set1_epi32(1), ff = _mm512_set1_epi32(0xFF);
    const __m512i magnitude = _mm512_set1_epi32(0x7FFFFFFF);
    __m512i vmin = _mm512_set1_epi32(255), vmax = _mm512_setzero_si512();
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512i b = _mm512_loadu_si512(x + i);
        const __m512i e = _mm512_max_epi32(_mm512_and_si512(_mm512_srli_epi32(b, 23), ff), one);
        const __mmask16 nonzero = _mm512_test_epi32_mask(b, magnitude);
        vmin = _mm512_mask_min_epi32(vmin, nonzero, vmin, e);
        vmax = _mm512_mask_max_epi32(vmax, nonzero, vmax, e);
    }
    int emin = _mm512_reduce_min_epi32(vmin), emax = _mm512_reduce_max_epi32(vmax);
    ggml_norm_exponents(x, i, n, emin, emax);
    const double mean = ggml_norm_mean(n, x, emin, emax, sum_parts);

    // deviations eight at a time; their squares join the one chain in order
    const __m512d vmean = _mm512_set1_pd(mean);
    double sum2 = 0.0;
    i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m512d d = _mm512_sub_pd(_mm512_cvtps_pd(_mm256_loadu_ps(x + i)), vmean);
        _mm256_storeu_ps(y + i, _mm512_cvtpd_ps(d));
        sum2 = add_in_order(sum2, _mm512_mul_pd(d, d));
    }
    sum2 = ggml_norm_deviations(x, y, i, n, mean, sum2);
    ggml_vec_scale_f32_avx512(n, y, y, ggml_norm_scale(sum2, n));
}

AVX512 void ggml_vec_rms_norm_f32_avx512(int n, float *y, const float *x, float eps) {
    // squares eight at a time; they join the one chain in order
    double sum2 = 0.0;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m512d v = _mm512_cvtps_pd(_mm256_loadu_ps(x + i));
        sum2 = add_in_order(sum2, _mm512_mul_pd(v, v));
    }
    sum2 = ggml_norm_squares(x, i, n, sum2);
    ggml_vec_scale_f32_avx512(n, y, x, ggml_norm_scale(sum2, n, (double)eps));
}

// Turns each pair (a[k], b[k]) by its own cs[k] and sn[k], computing in double and rounding to
// float once per result. With cs[k] = 0 and sn[k] = 1 the pair (2, 3) becomes (-3, 2).
AVX512 void ggml_vec_rotate_f32_avx512(int n, float *a, float *b, const double *cs, const double *sn) {
    int k = 0;
    for (; k + 8 <= n; k += 8) {
        // Both old values are held in registers, as the new b needs a from before it is
        // overwritten.
        const __m512d xa = _mm512_cvtps_pd(_mm256_loadu_ps(a + k));
        const __m512d xb = _mm512_cvtps_pd(_mm256_loadu_ps(b + k));
        const __m512d c = _mm512_loadu_pd(cs + k), s = _mm512_loadu_pd(sn + k);
        _mm256_storeu_ps(a + k, _mm512_cvtpd_ps(_mm512_sub_pd(_mm512_mul_pd(xa, c), _mm512_mul_pd(s, xb))));
        _mm256_storeu_ps(b + k, _mm512_cvtpd_ps(_mm512_add_pd(_mm512_mul_pd(xb, c), _mm512_mul_pd(xa, s))));
    }
    for (; k < n; k++) {
        const double xa = a[k];
        const double xb = b[k];
        a[k] = (float)(xa * cs[k] - sn[k] * xb);
        b[k] = (float)(xb * cs[k] + xa * sn[k]);
    }
}

AVX512 void ggml_vec_rotate_pairs_f32_avx512(int n, float *x, const double *cs, const double *sn) {
    // (x0, x1, ..., x15) -> evens in the low half, odds in the high half
    const __m512i split = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    // and back: e0 o0 e1 o1 ... from [e0..e7 | o0..o7]
    const __m512i merge = _mm512_setr_epi32(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    int k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m512 v = _mm512_permutexvar_ps(split, _mm512_loadu_ps(x + 2 * k));
        const __m512d x0 = _mm512_cvtps_pd(_mm512_castps512_ps256(v));
        // Taken out as four doubles because the eight-float form of this extract needs AVX512DQ,
        // which the target attribute does not enable; the casts leave the bits as they are.
        const __m512d x1 = _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
        const __m512d c = _mm512_loadu_pd(cs + k), s = _mm512_loadu_pd(sn + k);
        const __m256 e = _mm512_cvtpd_ps(_mm512_sub_pd(_mm512_mul_pd(x0, c), _mm512_mul_pd(x1, s)));
        const __m256 o = _mm512_cvtpd_ps(_mm512_add_pd(_mm512_mul_pd(x0, s), _mm512_mul_pd(x1, c)));
        const __m512 eo = _mm512_castpd_ps(
            _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(e)), _mm256_castps_pd(o), 1));
        _mm512_storeu_ps(x + 2 * k, _mm512_permutexvar_ps(merge, eo));
    }
    for (; k < n; k++) {
        const double x0 = x[2 * k];
        const double x1 = x[2 * k + 1];
        x[2 * k] = (float)(x0 * cs[k] - x1 * sn[k]);
        x[2 * k + 1] = (float)(x0 * sn[k] + x1 * cs[k]);
    }
}
