// Position kernels: the rotary embeddings of adjacent pairs (ROPE) and of
// split halves (GPTNEOX_ROPE), and the per-head linear ALiBi bias.
//
// All three run as one task and work in place on src0's storage at src0's
// strides (the result node is a view of src0). Angles, cosines and sines are
// evaluated in double precision; each output is rounded to f32, and for f16
// tensors further to f16.
//
// Rotary widths the rows cannot hold are handled without leaving the row: only
// pairs whose two elements both lie inside the row and inside the rotated
// width are rotated (an odd n_rot leaves its last rotated-width element alone;
// an n_rot larger than the row rotates the pairs that fit). The angles keep
// using the given n_rot.
#include "ggml/ggml-impl.h"
#include "ggml/cpu_features.h"
#include "ggml/kernels/kernels.h"
#include "ggml/ops/rows.h"
#include "ggml/ops/ops.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Element access at a byte address for the two float types, widened to double
// (f16 through the table) and stored back rounded to f32 (then to f16).
inline double load_elem(const char *p, ggml_type type) {
    if (type == GGML_TYPE_F16) {
        ggml_fp16_t h;
        std::memcpy(&h, p, sizeof h);
        return (double)GGML_FP16_TO_FP32(h);
    }
    float f;
    std::memcpy(&f, p, sizeof f);
    return (double)f;
}

inline void store_elem(char *p, ggml_type type, double v) {
    const float f = (float)v;
    if (type == GGML_TYPE_F16) {
        const ggml_fp16_t h = ggml_compute_fp32_to_fp16(f);
        std::memcpy(p, &h, sizeof h);
    } else {
        std::memcpy(p, &f, sizeof f);
    }
}

struct rope_args {
    int n_past;
    int n_rot;
    int mode;
    double base; // the frequencies' base, widened from f32
};

// n_past, n_rot, mode and, in a fourth element, the bits of an f32 base
// (10000 without one).
rope_args read_rope_args(const struct ggml_tensor *src1) {
    const int32_t *a = (const int32_t *)src1->data;
    const float base = src1->ne[0] >= 4 ? ggml_bits_fp32((uint32_t)a[3]) : 10000.0f;
    return {a[0], a[1], a[2], (double)base};
}

// The angle of frequency index f at position p: p * base^(-2f / n_rot).
inline double rope_angle(double p, int f, int n_rot, double base) {
    const double theta = pow(base, (double)(-2 * f) / (double)n_rot);
    return p * theta;
}

// The cosines and sines of every frequency index at a position, kept by each
// thread per position for one rotary width: every layer's queries and keys
// of a pass rotate at the same positions, and each pass's positions follow
// the last ones. The values are those the formula gives (the same double
// evaluation, only done once).
class rope_table {
  public:
    // cos and sin of the n_freq frequency indices of width n_rot and the
    // given base at position p, valid until the next call.
    void at(int64_t p, int n_freq, int n_rot, double base, const double *&cs, const double *&sn) {
        if (p < 0 || (p + 1) * n_freq > max_values) {
            // outside what is kept: computed into the spare row
            fill(spare_cs_, spare_sn_, p, n_freq, n_rot, base);
            cs = spare_cs_.data();
            sn = spare_sn_.data();
            return;
        }
        if (n_freq != n_freq_ || n_rot != n_rot_ || base != base_) {
            n_freq_ = n_freq;
            n_rot_ = n_rot;
            base_ = base;
            known_.clear();
        }
        if ((size_t)p >= known_.size()) {
            size_t n = known_.size() < 64 ? 64 : 2 * known_.size();
            while (n <= (size_t)p) {
                n *= 2;
            }
            known_.resize(n, 0);
            cs_.resize(n * n_freq);
            sn_.resize(n * n_freq);
        }
        double *c = cs_.data() + (size_t)p * n_freq;
        double *s = sn_.data() + (size_t)p * n_freq;
        if (!known_[p]) {
            fill_row(c, s, p, n_freq, n_rot, base);
            known_[p] = 1;
        }
        cs = c;
        sn = s;
    }

  private:
    // at most 2^20 values per table (16 MiB for both)
    static constexpr int64_t max_values = (int64_t)1 << 20;

    static void fill_row(double *cs, double *sn, int64_t p, int n_freq, int n_rot, double base) {
        for (int f = 0; f < n_freq; f++) {
            const double a = rope_angle((double)p, f, n_rot, base);
            cs[f] = cos(a);
            sn[f] = sin(a);
        }
    }

    static void fill(std::vector<double> &cs, std::vector<double> &sn, int64_t p, int n_freq,
                     int n_rot, double base) {
        cs.resize(n_freq > 0 ? n_freq : 0);
        sn.resize(cs.size());
        fill_row(cs.data(), sn.data(), p, n_freq, n_rot, base);
    }

    int n_freq_ = -1, n_rot_ = 0;
    double base_ = 0.0;
    std::vector<unsigned char> known_;
    std::vector<double> cs_, sn_, spare_cs_, spare_sn_;
};

thread_local rope_table this_thread_rope;

// Runs rotate(row, cos, sin) over every row of every matrix that mode and
// n_past select. cos/sin hold, per frequency index f < n_freq, the values for
// the row's position.
template <typename Rotate>
void rope_rows(const struct ggml_tensor *src0, const rope_args &args, int n_freq, Rotate rotate) {
    const int ne01 = src0->ne[1];
    const int ne02 = src0->ne[2];
    const int ne03 = src0->ne[3];

    // keys (non-zero mode) before n_past were rotated when they were stored
    const int i2_begin = args.mode == 0 ? 0 : (args.n_past > 0 ? args.n_past : 0);
    rope_table &table = this_thread_rope;

    for (int i3 = 0; i3 < ne03; i3++) {
        for (int i2 = i2_begin; i2 < ne02; i2++) {
            const int64_t p = args.mode == 0 ? (int64_t)args.n_past + i2 : (int64_t)i2;
            const double *cs = nullptr;
            const double *sn = nullptr;
            table.at(p, n_freq, args.n_rot, args.base, cs, sn);
            for (int i1 = 0; i1 < ne01; i1++) {
                char *row = (char *)src0->data + (size_t)i1 * src0->nb[1] +
                            (size_t)i2 * src0->nb[2] + (size_t)i3 * src0->nb[3];
                rotate(row, cs, sn);
            }
        }
    }
}

} // namespace

void ggml_compute_forward_rope(const struct ggml_compute_params *params,
                               const struct ggml_tensor *src0, const struct ggml_tensor *src1,
                               struct ggml_tensor *dst) {
    (void)dst; // a view of src0: the work happens in src0's storage
    const ggml_type type = src0->type;
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        GGML_ASSERT(false);
    }
    if (ggml_phase_skip(params)) {
        return;
    }

    const rope_args args = read_rope_args(src1);
    const int ne00 = src0->ne[0];
    const size_t nb00 = src0->nb[0];

    // pairs (i0, i0 + 1) with both elements below n_rot and inside the row
    const int width = args.n_rot < ne00 ? args.n_rot : ne00;
    const int n_pairs = width > 0 ? width / 2 : 0;

    if (type == GGML_TYPE_F32 && nb00 == sizeof(float)) {
        const ggml_kernels *k = ggml_kernels_active();
        rope_rows(src0, args, n_pairs, [&](char *row, const double *cs, const double *sn) {
            k->vec_rotate_pairs_f32(n_pairs, (float *)row, cs, sn);
        });
        return;
    }
    rope_rows(src0, args, n_pairs, [&](char *row, const double *cs, const double *sn) {
        for (int f = 0; f < n_pairs; f++) {
            char *e0 = row + (size_t)(2 * f) * nb00;
            char *e1 = row + (size_t)(2 * f + 1) * nb00;
            const double x0 = load_elem(e0, type);
            const double x1 = load_elem(e1, type);
            store_elem(e0, type, x0 * cs[f] - x1 * sn[f]);
            store_elem(e1, type, x0 * sn[f] + x1 * cs[f]);
        }
    });
}

void ggml_compute_forward_gptneox_rope(const struct ggml_compute_params *params,
                                       const struct ggml_tensor *src0,
                                       const struct ggml_tensor *src1, struct ggml_tensor *dst) {
    (void)dst; // a view of src0: the work happens in src0's storage
    const ggml_type type = src0->type;
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        GGML_ASSERT(false);
    }
    if (ggml_phase_skip(params)) {
        return;
    }

    const rope_args args = read_rope_args(src1);
    const int ne00 = src0->ne[0];
    const size_t nb00 = src0->nb[0];

    // pairs (k, k + h); the ones whose second element lies beyond the row
    // are left alone
    const int h = args.n_rot > 0 ? args.n_rot / 2 : 0;
    int n_pairs = h;
    if (n_pairs > ne00 - h) {
        n_pairs = ne00 - h > 0 ? ne00 - h : 0;
    }

    if (type == GGML_TYPE_F32 && nb00 == sizeof(float)) {
        const ggml_kernels *k = ggml_kernels_active();
        rope_rows(src0, args, n_pairs, [&](char *row, const double *cs, const double *sn) {
            k->vec_rotate_f32(n_pairs, (float *)row, (float *)row + h, cs, sn);
        });
        return;
    }
    rope_rows(src0, args, n_pairs, [&](char *row, const double *cs, const double *sn) {
        for (int k = 0; k < n_pairs; k++) {
            char *ea = row + (size_t)k * nb00;
            char *eb = row + (size_t)(k + h) * nb00;
            const double xa = load_elem(ea, type);
            const double xb = load_elem(eb, type);
            store_elem(ea, type, xa * cs[k] - sn[k] * xb);
            store_elem(eb, type, xb * cs[k] + xa * sn[k]);
        }
    });
}

void ggml_compute_forward_alibi(const struct ggml_compute_params *params,
                                const struct ggml_tensor *src0, const struct ggml_tensor *src1,
                                struct ggml_tensor *dst) {
    (void)dst; // a view of src0: the work happens in src0's storage
    const ggml_type type = src0->type;
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        GGML_ASSERT(false);
    }

    const int n_head = ((const int32_t *)src1->data)[1];
    GGML_ASSERT(n_head > 0);

    if (ggml_phase_skip(params)) {
        return;
    }

    // m: the largest power of two not above n_head
    const int n_heads_log2_floor = 1 << (int)floor(log2((double)n_head));
    const float m0 = (float)pow(2.0, -8.0 / n_heads_log2_floor);
    const float m1 = (float)pow(2.0, -4.0 / n_heads_log2_floor);

    const int ne00 = src0->ne[0];
    const int ne01 = src0->ne[1];
    const int nk = src0->ne[2] * src0->ne[3];
    const size_t nb00 = src0->nb[0];
    const size_t nb01 = src0->nb[1];
    const size_t nb02 = src0->nb[2];

    for (int k = 0; k < nk; k++) {
        const float slope = k < n_heads_log2_floor
                                ? (float)pow((double)m0, k + 1)
                                : (float)pow((double)m1, 2 * (k - n_heads_log2_floor) + 1);
        for (int j = 0; j < ne01; j++) {
            char *row = (char *)src0->data + (size_t)j * nb01 + (size_t)k * nb02;
            for (int i = 0; i < ne00; i++) {
                char *e = row + (size_t)i * nb00;
                // one f32 product and one f32 sum; f16 scores are widened and
                // the sum rounded back to f16
                const float x = (float)load_elem(e, type);
                const float v = slope * (float)i + x;
                store_elem(e, type, (double)v);
            }
        }
    }
}
