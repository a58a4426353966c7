// Kernels that fuse several steps: the two zero-padded 1-D convolutions
// (stride 1 and stride 2), fused attention (scores, optional causal mask,
// soft-max and the weighted sum of values, without materialising the score
// matrix) and the fused feed-forward block (projection, bias, GELU,
// projection, bias).
//
// All four split their output rows over the tasks in ceiling chunks. The
// convolutions stage the kernel and a zero-padded copy of the signal in the
// shared work buffer during INIT; the fused kernels give every task its own
// region of the work buffer for the scores of the row it is working on.
#include "ggml/ops/fused-impl.h"
#include "ggml/ops/ops.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>

void ggml_vec_dot_f16_pair(int n, float *s0, float *s1, const ggml_fp16_t *x0,
                           const ggml_fp16_t *x1, const ggml_fp16_t *y) {
    // Eight accumulators of four lanes over 32-element chunks: lane l of
    // accumulator j sums the products at offsets 4j + l of each chunk.
    const int np = n & ~31;
    float a0[32] = {0.0f};
    float a1[32] = {0.0f};
    for (int i = 0; i < np; i += 32) {
        for (int e = 0; e < 32; ++e) {
            const float yv = GGML_FP16_TO_FP32(y[i + e]);
            a0[e] = a0[e] + GGML_FP16_TO_FP32(x0[i + e]) * yv;
            a1[e] = a1[e] + GGML_FP16_TO_FP32(x1[i + e]) * yv;
        }
    }

    const auto finish = [&](const float *a, const ggml_fp16_t *x) {
        float r[4];
        for (int l = 0; l < 4; ++l) {
            r[l] = ((a[l] + a[4 + l]) + (a[8 + l] + a[12 + l])) +
                   ((a[16 + l] + a[20 + l]) + (a[24 + l] + a[28 + l]));
        }
        double sum = (double)((r[0] + r[1]) + (r[2] + r[3]));
        for (int k = np; k < n; ++k) {
            sum += (double)(GGML_FP16_TO_FP32(x[k]) * GGML_FP16_TO_FP32(y[k]));
        }
        return (float)sum;
    };
    *s0 = finish(a0, x0);
    *s1 = finish(a1, x1);
}

namespace {

inline void dot(int n, float *s, const ggml_fp16_t *x, const ggml_fp16_t *y) {
    ggml_vec_dot_f16(n, s, x, y);
}
inline void dot(int n, float *s, const float *x, const float *y) { ggml_vec_dot_f32(n, s, x, y); }

inline void store(ggml_fp16_t *dst, float v) { *dst = GGML_FP32_TO_FP16(v); }
inline void store(float *dst, float v) { *dst = v; }

template <typename T> inline const T *at(const void *base, size_t offset) {
    return (const T *)((const char *)base + offset);
}

// Ceiling-chunk share [*r0, *r1) of nr rows for task ith of nth.
inline void row_share(const ggml_compute_params *params, int64_t nr, int64_t *r0, int64_t *r1) {
    const int64_t dr = (nr + params->nth - 1) / params->nth;
    *r0 = dr * params->ith;
    *r1 = std::min(*r0 + dr, nr);
}

// ---------------------------------------------------------------- convolutions

// E is the element type of the kernel and therefore of the staged work
// buffer: ggml_fp16_t for an F16 kernel, float for an F32 kernel.
template <typename E>
void conv_1d(const ggml_compute_params *params, const ggml_tensor *src0, const ggml_tensor *src1,
             ggml_tensor *dst, int stride) {
    const int ne00 = src0->ne[0]; // taps
    const int ne01 = src0->ne[1]; // input channels
    const int ne02 = src0->ne[2]; // output channels
    const int ne10 = src1->ne[0]; // signal positions
    const int ne11 = src1->ne[1]; // signal channels
    const int ne0 = dst->ne[0];
    const int ne1 = dst->ne[1];

    const size_t nb00 = src0->nb[0];
    const size_t nb01 = src0->nb[1];
    const size_t nb02 = src0->nb[2];
    const size_t nb10 = src1->nb[0];
    const size_t nb11 = src1->nb[1];
    const size_t nb1 = dst->nb[1];

    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(ne00 % 2 == 1);
    if constexpr (std::is_same_v<E, ggml_fp16_t>) {
        GGML_ASSERT(nb00 == sizeof(ggml_fp16_t));
    } else {
        GGML_ASSERT(nb00 == sizeof(float));
    }
    GGML_ASSERT(nb10 == sizeof(float));

    // Shapes the constructor guarantees; a kernel called on other tensors
    // would read or write outside them.
    GGML_ASSERT(ne11 == ne01);
    GGML_ASSERT(ne1 == ne02);
    if (stride == 1) {
        GGML_ASSERT(ne0 == ne10);
    } else {
        GGML_ASSERT(ne0 == ne10 / 2);
    }

    const int nk = ne00;
    const int nh = nk / 2;
    const int ew = (ne01 + 31) / 32 * 32;

    // kernel area, then the padded signal area
    const size_t kernel_elems = (size_t)ne02 * (size_t)ew * (size_t)nk;
    const size_t signal_elems = ((size_t)ne10 + 2 * (size_t)nh) * (size_t)ew;
    const size_t wneed = (kernel_elems + signal_elems) * sizeof(E);
    GGML_ASSERT(params->wdata != NULL && params->wsize >= wneed);

    E *const wk = (E *)params->wdata;
    E *const ws = wk + kernel_elems;

    if (params->type == GGML_TASK_INIT) {
        std::memset(params->wdata, 0, params->wsize);

        for (int i02 = 0; i02 < ne02; ++i02) {
            for (int i01 = 0; i01 < ne01; ++i01) {
                const E *src = at<E>(src0->data, (size_t)i02 * nb02 + (size_t)i01 * nb01);
                E *dst_data = wk + (size_t)i02 * ew * nk;
                for (int i00 = 0; i00 < ne00; ++i00) {
                    dst_data[(size_t)i00 * ew + i01] = src[i00];
                }
            }
        }

        for (int i11 = 0; i11 < ne11; ++i11) {
            const float *src = at<float>(src1->data, (size_t)i11 * nb11);
            for (int i10 = 0; i10 < ne10; ++i10) {
                store(&ws[((size_t)i10 + nh) * ew + i11], src[i10]);
            }
        }
        return;
    }

    if (params->type == GGML_TASK_FINALIZE) {
        return;
    }

    int64_t ir0, ir1;
    row_share(params, ne02, &ir0, &ir1);

    for (int64_t i1 = ir0; i1 < ir1; ++i1) {
        float *out = (float *)((char *)dst->data + (size_t)i1 * nb1);
        const E *krow = wk + (size_t)i1 * ew * nk;
        // With an odd signal length the stride-2 output holds ne10 / 2
        // elements; the last position has no element to go to.
        for (int i0 = 0; i0 < ne10 && i0 / stride < ne0; i0 += stride) {
            float acc = 0.0f;
            for (int k = -nh; k <= nh; ++k) {
                float v;
                dot(ew, &v, krow + (size_t)(nh + k) * ew, ws + (size_t)(i0 + nh + k) * ew);
                acc = acc + v;
            }
            out[i0 / stride] = acc;
        }
    }
}

void conv_1d_dispatch(const ggml_compute_params *params, const ggml_tensor *src0,
                      const ggml_tensor *src1, ggml_tensor *dst, int stride) {
    switch (src0->type) {
    case GGML_TYPE_F16:
        conv_1d<ggml_fp16_t>(params, src0, src1, dst, stride);
        break;
    case GGML_TYPE_F32:
        conv_1d<float>(params, src0, src1, dst, stride);
        break;
    default:
        GGML_ASSERT(false);
    }
}

// ---------------------------------------------------------------- fused attention

template <typename E>
void flash_attn(const ggml_compute_params *params, const ggml_tensor *q, const ggml_tensor *k,
                const ggml_tensor *v, bool masked, ggml_tensor *dst) {
    const int neq0 = q->ne[0];
    const int neq1 = q->ne[1];
    const int neq2 = q->ne[2];
    const int neq3 = q->ne[3];

    const int nek0 = k->ne[0];
    const int nek1 = k->ne[1];
    const int nek2 = k->ne[2];
    const int nek3 = k->ne[3];

    const int nev0 = v->ne[0];
    const int nev1 = v->ne[1];
    const int nev2 = v->ne[2];
    const int nev3 = v->ne[3];

    const int ne0 = dst->ne[0];
    const int ne1 = dst->ne[1];
    const int ne2 = dst->ne[2];
    const int ne3 = dst->ne[3];

    const size_t nbq0 = q->nb[0];
    const size_t nbq1 = q->nb[1];
    const size_t nbq2 = q->nb[2];
    const size_t nbq3 = q->nb[3];

    const size_t nbk0 = k->nb[0];
    const size_t nbk1 = k->nb[1];
    const size_t nbk2 = k->nb[2];
    const size_t nbk3 = k->nb[3];

    const size_t nbv0 = v->nb[0];
    const size_t nbv1 = v->nb[1];
    const size_t nbv2 = v->nb[2];
    const size_t nbv3 = v->nb[3];

    const size_t nb0 = dst->nb[0];
    const size_t nb1 = dst->nb[1];
    const size_t nb2 = dst->nb[2];
    const size_t nb3 = dst->nb[3];

    const int D = neq0;
    const int N = neq1;
    const int P = nek1 - N;
    const int M = P + N;
    const int Mup = (M + 3) / 4 * 4;

    GGML_ASSERT(ne0 == D);
    GGML_ASSERT(ne1 == N);
    GGML_ASSERT(P >= 0);

    if constexpr (std::is_same_v<E, ggml_fp16_t>) {
        GGML_ASSERT(nbq0 == sizeof(ggml_fp16_t));
        GGML_ASSERT(nbk0 == sizeof(ggml_fp16_t));
        GGML_ASSERT(nbv0 == sizeof(ggml_fp16_t));
    } else {
        GGML_ASSERT(nbq0 == sizeof(float));
        GGML_ASSERT(nbk0 == sizeof(float));
        GGML_ASSERT(nbv0 == sizeof(float));
    }

    GGML_ASSERT(nek0 == D);
    GGML_ASSERT(nev1 == D);

    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb0 <= nb1);
    GGML_ASSERT(nb1 <= nb2);
    GGML_ASSERT(nb2 <= nb3);

    // What the constructor and the operand layout imply; without them the
    // rows below would be read or written outside their tensors.
    GGML_ASSERT(k->type == q->type && v->type == q->type);
    GGML_ASSERT(nev0 == M);
    GGML_ASSERT(nek2 == neq2 && nek3 == neq3);
    GGML_ASSERT(nev2 == neq2 && nev3 == neq3);
    GGML_ASSERT(ne2 == neq2 && ne3 == neq3);

    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }

    // per task: Mup scores, then their f16 copy in the next Mup floats' space
    const size_t region = 2 * (size_t)Mup + 16;
    GGML_ASSERT(params->wdata != NULL &&
                ((size_t)params->ith * region + 2 * (size_t)Mup) * sizeof(float) <= params->wsize);
    float *const S = (float *)params->wdata + (size_t)params->ith * region;

    const float scale = (float)(1.0 / std::sqrt((double)D));

    int64_t ir0, ir1;
    row_share(params, (int64_t)neq1 * neq2 * neq3, &ir0, &ir1);

    for (int64_t ir = ir0; ir < ir1; ++ir) {
        const int iq3 = (int)(ir / ((int64_t)neq2 * neq1));
        const int iq2 = (int)((ir - (int64_t)iq3 * neq2 * neq1) / neq1);
        const int iq1 = (int)(ir - (int64_t)iq3 * neq2 * neq1 - (int64_t)iq2 * neq1);

        for (int i = M; i < Mup; ++i) {
            S[i] = -INFINITY;
        }

        // scores: one dot product of each key row with the query row
        const E *qrow =
            at<E>(q->data, (size_t)iq1 * nbq1 + (size_t)iq2 * nbq2 + (size_t)iq3 * nbq3);
        const size_t kbase = (size_t)iq2 * nbk2 + (size_t)iq3 * nbk3;
        int ic = 0;
        if constexpr (std::is_same_v<E, ggml_fp16_t>) {
            // two keys per pass, sharing the query row
            for (; ic + 1 < M; ic += 2) {
                ggml_vec_dot_f16_pair(
                    D, &S[ic], &S[ic + 1], at<ggml_fp16_t>(k->data, kbase + (size_t)ic * nbk1),
                    at<ggml_fp16_t>(k->data, kbase + (size_t)(ic + 1) * nbk1), qrow);
            }
        }
        for (; ic < M; ++ic) {
            dot(D, &S[ic], at<E>(k->data, kbase + (size_t)ic * nbk1), qrow);
        }

        for (int i = 0; i < M; ++i) {
            S[i] = S[i] * scale;
        }

        if (masked) {
            for (int i = P; i < M; ++i) {
                if (i > P + iq1) {
                    S[i] = -INFINITY;
                }
            }
        }

        // soft-max over the M scores; the padding entries are -inf and
        // contribute nothing
        {
            double maxd = -INFINITY;
            for (int i = 0; i < M; ++i) {
                const double s = (double)S[i];
                maxd = maxd > s ? maxd : s;
            }
            const float max = (float)maxd;

            double sump[4] = {0.0, 0.0, 0.0, 0.0};
            for (int i = 0; i < Mup; i += 4) {
                for (int j = 0; j < 4; ++j) {
                    float &s = S[i + j];
                    if (s == -INFINITY) {
                        s = 0.0f;
                    } else {
                        const ggml_fp16_t h = GGML_FP32_TO_FP16(s - max);
                        s = GGML_FP16_TO_FP32(table_exp_f16[h]);
                        sump[j] += (double)s;
                    }
                }
            }

            float sum = 0.0f;
            for (int j = 0; j < 4; ++j) {
                sum = (float)((double)sum + sump[j]);
            }
            const float t = 1.0f / sum;
            for (int i = 0; i < M; ++i) {
                S[i] = S[i] * t;
            }
        }

        // weighted sum of the value rows (v is stored transposed: row ic
        // holds component ic of every value)
        char *out = (char *)dst->data + (size_t)iq1 * nb1 + (size_t)iq2 * nb2 + (size_t)iq3 * nb3;
        const size_t vbase = (size_t)iq2 * nbv2 + (size_t)iq3 * nbv3;
        int iv = 0;
        if constexpr (std::is_same_v<E, ggml_fp16_t>) {
            ggml_fp16_t *const S16 = (ggml_fp16_t *)(S + Mup);
            for (int i = 0; i < M; ++i) {
                S16[i] = GGML_FP32_TO_FP16(S[i]);
            }
            // two value rows per pass, sharing the weights
            for (; iv + 1 < D; iv += 2) {
                ggml_vec_dot_f16_pair(
                    M, (float *)(out + (size_t)iv * nb0), (float *)(out + (size_t)(iv + 1) * nb0),
                    at<ggml_fp16_t>(v->data, vbase + (size_t)iv * nbv1),
                    at<ggml_fp16_t>(v->data, vbase + (size_t)(iv + 1) * nbv1), S16);
            }
            for (; iv < D; ++iv) {
                ggml_vec_dot_f16(M, (float *)(out + (size_t)iv * nb0),
                                 at<ggml_fp16_t>(v->data, vbase + (size_t)iv * nbv1), S16);
            }
        } else {
            for (; iv < D; ++iv) {
                ggml_vec_dot_f32(M, (float *)(out + (size_t)iv * nb0),
                                 at<float>(v->data, vbase + (size_t)iv * nbv1), S);
            }
        }
    }
}

// ---------------------------------------------------------------- fused feed-forward

void flash_ff_f16(const ggml_compute_params *params, const ggml_tensor *a, const ggml_tensor *b0,
                  const ggml_tensor *b1, const ggml_tensor *c0, const ggml_tensor *c1,
                  ggml_tensor *dst) {
    const int nea0 = a->ne[0];
    const int nea1 = a->ne[1];
    const int nea2 = a->ne[2];
    const int nea3 = a->ne[3];

    const int neb00 = b0->ne[0];
    const int neb01 = b0->ne[1];
    const int neb02 = b0->ne[2];
    const int neb03 = b0->ne[3];

    const int neb10 = b1->ne[0];
    const int neb11 = b1->ne[1];

    const int nec00 = c0->ne[0];
    const int nec01 = c0->ne[1];
    const int nec02 = c0->ne[2];
    const int nec03 = c0->ne[3];

    const int nec10 = c1->ne[0];
    const int nec11 = c1->ne[1];

    const int ne0 = dst->ne[0];
    const int ne1 = dst->ne[1];
    const int ne2 = dst->ne[2];
    const int ne3 = dst->ne[3];

    const size_t nba0 = a->nb[0];
    const size_t nba1 = a->nb[1];
    const size_t nba2 = a->nb[2];
    const size_t nba3 = a->nb[3];

    const size_t nbb00 = b0->nb[0];
    const size_t nbb01 = b0->nb[1];
    const size_t nbb02 = b0->nb[2];
    const size_t nbb03 = b0->nb[3];

    const size_t nbb10 = b1->nb[0];

    const size_t nbc00 = c0->nb[0];
    const size_t nbc01 = c0->nb[1];
    const size_t nbc02 = c0->nb[2];
    const size_t nbc03 = c0->nb[3];

    const size_t nbc10 = c1->nb[0];

    const size_t nb0 = dst->nb[0];
    const size_t nb1 = dst->nb[1];
    const size_t nb2 = dst->nb[2];
    const size_t nb3 = dst->nb[3];

    const int D = nea0;
    const int M = neb01;

    GGML_ASSERT(ne0 == nea0);
    GGML_ASSERT(ne1 == nea1);
    GGML_ASSERT(ne2 == nea2);

    GGML_ASSERT(nba0 == sizeof(ggml_fp16_t));
    GGML_ASSERT(nbb00 == sizeof(ggml_fp16_t));
    GGML_ASSERT(nbb10 == sizeof(float));
    GGML_ASSERT(nbc00 == sizeof(ggml_fp16_t));
    GGML_ASSERT(nbc10 == sizeof(float));

    GGML_ASSERT(neb00 == D);
    GGML_ASSERT(neb10 == M);
    GGML_ASSERT(neb11 == 1);

    GGML_ASSERT(nec00 == M);
    GGML_ASSERT(nec01 == D);
    GGML_ASSERT(nec10 == D);
    GGML_ASSERT(nec11 == 1);

    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb0 <= nb1);
    GGML_ASSERT(nb1 <= nb2);
    GGML_ASSERT(nb2 <= nb3);

    // What the constructor and the operand layout imply; without them the
    // rows below would be read or written outside their tensors.
    GGML_ASSERT(a->type == GGML_TYPE_F16 && c0->type == GGML_TYPE_F16);
    GGML_ASSERT(b1->type == GGML_TYPE_F32 && c1->type == GGML_TYPE_F32);
    GGML_ASSERT(ne3 == nea3);
    GGML_ASSERT(neb02 == nea2 && neb03 == nea3);
    GGML_ASSERT(nec02 == nea2 && nec03 == nea3);

    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }

    // per task: M hidden activations, then their f16 copy
    const size_t region = 2 * (size_t)M + 16;
    GGML_ASSERT(params->wdata != NULL &&
                ((size_t)params->ith * region + 2 * (size_t)M) * sizeof(float) <= params->wsize);
    float *const S = (float *)params->wdata + (size_t)params->ith * region;
    ggml_fp16_t *const S16 = (ggml_fp16_t *)(S + M);

    const float *bias0 = (const float *)b1->data;
    const float *bias1 = (const float *)c1->data;

    int64_t ir0, ir1;
    row_share(params, (int64_t)nea1 * nea2 * nea3, &ir0, &ir1);

    for (int64_t ir = ir0; ir < ir1; ++ir) {
        const int ia3 = (int)(ir / ((int64_t)nea2 * nea1));
        const int ia2 = (int)((ir - (int64_t)ia3 * nea2 * nea1) / nea1);
        const int ia1 = (int)(ir - (int64_t)ia3 * nea2 * nea1 - (int64_t)ia2 * nea1);

        // first projection, two rows of b0 per pass sharing the input row
        const ggml_fp16_t *arow =
            at<ggml_fp16_t>(a->data, (size_t)ia1 * nba1 + (size_t)ia2 * nba2 + (size_t)ia3 * nba3);
        const size_t bbase = (size_t)ia2 * nbb02 + (size_t)ia3 * nbb03;
        int ic = 0;
        for (; ic + 1 < M; ic += 2) {
            ggml_vec_dot_f16_pair(
                D, &S[ic], &S[ic + 1], at<ggml_fp16_t>(b0->data, bbase + (size_t)ic * nbb01),
                at<ggml_fp16_t>(b0->data, bbase + (size_t)(ic + 1) * nbb01), arow);
        }
        for (; ic < M; ++ic) {
            ggml_vec_dot_f16(D, &S[ic], at<ggml_fp16_t>(b0->data, bbase + (size_t)ic * nbb01),
                             arow);
        }

        // bias and GELU, the activation looked up from the f16 value
        for (int i = 0; i < M; ++i) {
            S[i] = S[i] + bias0[i];
            S16[i] = table_gelu_f16[GGML_FP32_TO_FP16(S[i])];
        }

        // second projection and bias
        float *out = (float *)((char *)dst->data + (size_t)ia1 * nb1 + (size_t)ia2 * nb2 +
                               (size_t)ia3 * nb3);
        const size_t cbase = (size_t)ia2 * nbc02 + (size_t)ia3 * nbc03;
        int id = 0;
        for (; id + 1 < D; id += 2) {
            ggml_vec_dot_f16_pair(M, &out[id], &out[id + 1],
                                  at<ggml_fp16_t>(c0->data, cbase + (size_t)id * nbc01),
                                  at<ggml_fp16_t>(c0->data, cbase + (size_t)(id + 1) * nbc01), S16);
        }
        for (; id < D; ++id) {
            ggml_vec_dot_f16(M, &out[id], at<ggml_fp16_t>(c0->data, cbase + (size_t)id * nbc01),
                             S16);
        }
        for (int i = 0; i < D; ++i) {
            out[i] = out[i] + bias1[i];
        }
    }
}

} // namespace

void ggml_compute_forward_conv_1d_1s(const struct ggml_compute_params *params,
                                     const struct ggml_tensor *src0, const struct ggml_tensor *src1,
                                     struct ggml_tensor *dst) {
    conv_1d_dispatch(params, src0, src1, dst, 1);
}

void ggml_compute_forward_conv_1d_2s(const struct ggml_compute_params *params,
                                     const struct ggml_tensor *src0, const struct ggml_tensor *src1,
                                     struct ggml_tensor *dst) {
    conv_1d_dispatch(params, src0, src1, dst, 2);
}

void ggml_compute_forward_flash_attn(const struct ggml_compute_params *params,
                                     const struct ggml_tensor *q, const struct ggml_tensor *k,
                                     const struct ggml_tensor *v, bool masked,
                                     struct ggml_tensor *dst) {
    switch (q->type) {
    case GGML_TYPE_F16:
        flash_attn<ggml_fp16_t>(params, q, k, v, masked, dst);
        break;
    case GGML_TYPE_F32:
        flash_attn<float>(params, q, k, v, masked, dst);
        break;
    default:
        GGML_ASSERT(false);
    }
}

void ggml_compute_forward_flash_ff(const struct ggml_compute_params *params,
                                   const struct ggml_tensor *a, const struct ggml_tensor *b0,
                                   const struct ggml_tensor *b1, const struct ggml_tensor *c0,
                                   const struct ggml_tensor *c1, struct ggml_tensor *dst) {
    switch (b0->type) {
    case GGML_TYPE_F16:
        flash_ff_f16(params, a, b0, b1, c0, c1, dst);
        break;
    default:
        // an F32 b0 has no kernel either
        GGML_ASSERT(false);
    }
}
