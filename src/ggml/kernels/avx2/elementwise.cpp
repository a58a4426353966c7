// AVX2 element-wise rows: eight floats (or four doubles) per step, every
// element computed by the same operations as in the plain code, the sums in
// order kept as the one chain they are.
#include "ggml/kernels/avx2/avx2.h"

namespace {

// The eight parts of ggml_vec_sum_parts_f32 in two registers (parts 0 to 3,
// 4 to 7), the tail added to its part, then combined.
AVX2 double sum_parts(int n, const float *x) {
    // Lane k gathers the elements whose index is k modulo 8, each widened to double before it is
    // added.
    __m256d lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm_loadu_ps(x + i)));
        hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm_loadu_ps(x + i + 4)));
    }
    // The aligned stores below need a 32-byte boundary and fault without it.
    alignas(32) double part[8];
    _mm256_store_pd(part, lo);
    _mm256_store_pd(part + 4, hi);
    for (; i < n; i++) {
        // The loop above stops at a multiple of 8, so i & 7 restarts at part 0: with n = 11,
        // elements 8, 9 and 10 join parts 0, 1 and 2.
        part[i & 7] += (double)x[i];
    }
    return ggml_sum_parts_combine(part);
}

// sum + v[0] + v[1] + v[2] + v[3], one addition after the other.
AVX2 double add_in_order(double sum, __m256d v) {
    alignas(32) double l[4];
    _mm256_store_pd(l, v);
    sum += l[0];
    sum += l[1];
    sum += l[2];
    sum += l[3];
    return sum;
}

} // namespace

// Each step loads both inputs before it stores, so z may be the same row as x or y.
AVX2 void ggml_vec_add_f32_avx2(int n, float *z, const float *x, const float *y) {
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(z + i, _mm256_add_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    }
    for (; i < n; i++) {
        z[i] = x[i] + y[i];
    }
}

AVX2 void ggml_vec_mul_f32_avx2(int n, float *z, const float *x, const float *y) {
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(z + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    }
    for (; i < n; i++) {
        z[i] = x[i] * y[i];
    }
}

AVX2 void ggml_vec_scale_f32_avx2(int n, float *y, const float *x, float v) {
    const __m256 vv = _mm256_set1_ps(v);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), vv));
    }
    for (; i < n; i++) {
        y[i] = x[i] * v;
    }
}

AVX2 double ggml_vec_sum_parts_f32_avx2(int n, const float *x) { return sum_parts(n, x); }

AVX2 void ggml_vec_norm_f32_avx2(int n, float *y, const float *x) {
    // the exponent range of the non-zero values, eight at a time
    const __m256i one = _mm256_set1_epi32(1), ff = _mm256_set1_epi32(0xFF);
    const __m256i magnitude = _mm256_set1_epi32(0x7FFFFFFF);
    __m256i vmin = _mm256_set1_epi32(255), vmax = _mm256_setzero_si256();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i b = _mm256_loadu_si256((const __m256i *)(x + i));
        const __m256i e = _mm256_max_epi32(_mm256_and_si256(_mm256_srli_epi32(b, 23), ff), one);
        const __m256i zero = _mm256_cmpeq_epi32(_mm256_and_si256(b, magnitude), _mm256_setzero_si256());
        vmin = _mm256_min_epi32(vmin, _mm256_blendv_epi8(e, _mm256_set1_epi32(255), zero));
        vmax = _mm256_max_epi32(vmax, _mm256_andnot_si256(zero, e));
    }
    alignas(32) int32_t lmin[8], lmax[8];
    _mm256_store_si256((__m256i *)lmin, vmin);
    _mm256_store_si256((__m256i *)lmax, vmax);
    int emin = 255, emax = 0;
    for (int l = 0; l < 8; l++) {
        emin = lmin[l] < emin ? lmin[l] : emin;
        emax = lmax[l] > emax ? lmax[l] : emax;
    }
    ggml_norm_exponents(x, i, n, emin, emax);
    const double mean = ggml_norm_mean(n, x, emin, emax, sum_parts);

    // deviations four at a time; their squares join the one chain in order
    const __m256d vmean = _mm256_set1_pd(mean);
    double sum2 = 0.0;
    i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d d = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(x + i)), vmean);
        _mm_storeu_ps(y + i, _mm256_cvtpd_ps(d));
        sum2 = add_in_order(sum2, _mm256_mul_pd(d, d));
    }
    sum2 = ggml_norm_deviations(x, y, i, n, mean, sum2);
    ggml_vec_scale_f32_avx2(n, y, y, ggml_norm_scale(sum2, n));
}

AVX2 void ggml_vec_rms_norm_f32_avx2(int n, float *y, const float *x, float eps) {
    // squares four at a time; they join the one chain in order
    double sum2 = 0.0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(x + i));
        sum2 = add_in_order(sum2, _mm256_mul_pd(v, v));
    }
    sum2 = ggml_norm_squares(x, i, n, sum2);
    ggml_vec_scale_f32_avx2(n, y, x, ggml_norm_scale(sum2, n, (double)eps));
}

// Both old values are read before either row is stored, since each result needs both. With cosine
// 0 and sine 1, the pair (1, 2) becomes (-2, 1).
AVX2 void ggml_vec_rotate_f32_avx2(int n, float *a, float *b, const double *cs, const double *sn) {
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m256d xa = _mm256_cvtps_pd(_mm_loadu_ps(a + k));
        const __m256d xb = _mm256_cvtps_pd(_mm_loadu_ps(b + k));
        const __m256d c = _mm256_loadu_pd(cs + k), s = _mm256_loadu_pd(sn + k);
        _mm_storeu_ps(a + k, _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_mul_pd(xa, c), _mm256_mul_pd(s, xb))));
        _mm_storeu_ps(b + k, _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(xb, c), _mm256_mul_pd(xa, s))));
    }
    for (; k < n; k++) {
        const double xa = a[k];
        const double xb = b[k];
        a[k] = (float)(xa * cs[k] - sn[k] * xb);
        b[k] = (float)(xb * cs[k] + xa * sn[k]);
    }
}

// Here n counts pairs, so x holds 2 * n floats, with one cosine and sine per pair.
AVX2 void ggml_vec_rotate_pairs_f32_avx2(int n, float *x, const double *cs, const double *sn) {
    // (x0, x1, ..., x7) -> evens in the low half, odds in the high half
    const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m256 v = _mm256_permutevar8x32_ps(_mm256_loadu_ps(x + 2 * k), split);
        const __m256d x0 = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
        const __m256d x1 = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
        const __m256d c = _mm256_loadu_pd(cs + k), s = _mm256_loadu_pd(sn + k);
        const __m128 e = _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_mul_pd(x0, c), _mm256_mul_pd(x1, s)));
        const __m128 o = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(x0, s), _mm256_mul_pd(x1, c)));
        // Interleaves the results back into pair order: e0, o0, e1, o1 here and e2, o2, e3, o3 in
        // the next store.
        _mm_storeu_ps(x + 2 * k, _mm_unpacklo_ps(e, o));
        _mm_storeu_ps(x + 2 * k + 4, _mm_unpackhi_ps(e, o));
    }
    for (; k < n; k++) {
        // Copies are needed because x[2 * k] is overwritten before the second result is computed.
        const double x0 = x[2 * k];
        const double x1 = x[2 * k + 1];
        x[2 * k] = (float)(x0 * cs[k] - x1 * sn[k]);
        x[2 * k + 1] = (float)(x0 * sn[k] + x1 * cs[k]);
    }
}
