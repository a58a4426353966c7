// Causal self-attention of every sequence of a pass in one node.
//
// The work is cut into pieces of one sequence, one key head and a block of
// its queries (every query head of the key head's group, so that each key
// row is read once for all of them); the tasks take consecutive pieces of
// about equal cost. A piece:
//   scores   [L, R nq]  every key row against every packed query row, the
//                       matrix product's row dot products (a query is
//                       rounded to halves for F16 keys, as the product's
//                       INIT rounds its activations)
//   scale, the ALiBi bias, the causal mask and the soft-max of each row, in
//                       the operations and order of their own kernels
//   values   [D]        the probabilities times the value rows, summed as the
//                       transposed matrix product on nth tasks sums them:
//                       each task's share of the key positions (ceiling
//                       chunks) accumulated from zero row by row, then the
//                       shares added in task order
// so every number is the one of the separate nodes.
#include "ggml/cpu_features.h"
#include "ggml/kernels/kernels.h"
#include "ggml/ops/ops.h"
#include "ggml/ops/rows.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Key positions [*i0, *i1) of task t of the transposed product on nth tasks.
void share(int L, int t, int nth, int *i0, int *i1) {
    const int64_t d = ((int64_t)L + nth - 1) / nth;
    const int64_t a = d * t;
    *i0 = (int)(a < L ? a : L);
    *i1 = (int)(a + d < L ? a + d : L);
}

// The ALiBi slope of head h of n_head, as the bias kernel takes it.
float alibi_slope(int h, int n_head) {
    const int floor2 = 1 << (int)floor(log2((double)n_head));
    const float m0 = (float)pow(2.0, -8.0 / floor2);
    const float m1 = (float)pow(2.0, -4.0 / floor2);
    return h < floor2 ? (float)pow((double)m0, h + 1)
                      : (float)pow((double)m1, 2 * (h - floor2) + 1);
}

// Score rows of one piece: at most this many floats, so that they stay in
// the core's caches while the values are summed.
constexpr int64_t SCORE_FLOATS = 1 << 15;

// Key rows are asked for this many ahead of the product, in runs of ROWS_RUN.
constexpr int ROWS_RUN = 32;

struct shape {
    int D, n_head, G, R;
    size_t esize; // bytes per key/value element
};

// The queries of one piece per row of the block: block(L) queries of a
// sequence of N.
int query_block(const shape &sh, int L, int N) {
    int64_t nq = SCORE_FLOATS / ((int64_t)sh.R * L);
    nq = nq < 1 ? 1 : nq;
    return (int)(nq < N ? nq : N);
}

struct piece {
    const ggml_attention_seq *s;
    int g;      // key head
    int j0, nq; // queries j0 ... j0 + nq - 1 of the sequence
};

// Runs the callback on every piece of the node in order, with its cost.
template <typename F>
void for_each_piece(const shape &sh, const ggml_attention_seq *seqs, int n_seqs, F f) {
    for (int si = 0; si < n_seqs; si++) {
        const ggml_attention_seq &s = seqs[si];
        const int L = s.n_past + s.n_tokens;
        const int nq = query_block(sh, L, s.n_tokens);
        for (int g = 0; g < sh.G; g++) {
            for (int j0 = 0; j0 < s.n_tokens; j0 += nq) {
                const int n = nq < s.n_tokens - j0 ? nq : s.n_tokens - j0;
                f(piece{&s, g, j0, n}, (int64_t)sh.R * n * (L + sh.D));
            }
        }
    }
}

int round_up(int n, int m) { return (n + m - 1) / m * m; }

// The calling thread's buffer for the pieces, at least bytes long, aligned to
// 64 (the products' kernels keep their own scratch buffer, so this one is
// separate); it lives as long as the thread.
char *piece_buffer(size_t bytes) {
    struct buffer {
        char *data = nullptr;
        size_t size = 0;
        ~buffer() { std::free(data); }
    };
    thread_local buffer b;
    if (b.size < bytes) {
        std::free(b.data);
        b.size = (bytes + 4095) / 4096 * 4096;
        b.data = (char *)std::aligned_alloc(64, b.size);
        GGML_ASSERT(b.data != nullptr);
    }
    return b.data;
}

void run_piece(const ggml_kernels *k, const shape &sh, const piece &pc, const ggml_tensor *q,
               ggml_tensor *dst, float scale, bool alibi, int nth) {
    const ggml_attention_seq &s = *pc.s;
    const int D = sh.D, R = sh.R;
    const int L = s.n_past + s.n_tokens;
    const int Lp = round_up(L, 16);
    const int rows = R * pc.nq;
    const ggml_type type = s.k->type;
    const ggml_type_kernels &tk = k->type[type];

    // scratch: score rows, packed queries, one task's share of a value sum
    const size_t q_row = round_up(D * (int)sh.esize, 64);
    const size_t bytes_scores = (size_t)rows * Lp * sizeof(float);
    const size_t bytes_q = (size_t)rows * q_row;
    char *scratch = piece_buffer(bytes_scores + bytes_q + (size_t)D * sizeof(float));
    float *scores = (float *)scratch;
    char *qp = scratch + bytes_scores;
    float *part = (float *)(qp + bytes_q);

    // [D, R nq] queries of the group's heads, head by head
    for (int r = 0; r < R; r++) {
        const int h = pc.g * R + r;
        for (int j = 0; j < pc.nq; j++) {
            const float *src = (const float *)((const char *)q->data +
                                               (size_t)(s.first + pc.j0 + j) * q->nb[1]) +
                               (size_t)h * D;
            char *to = qp + (size_t)(r * pc.nq + j) * q_row;
            if (type == GGML_TYPE_F32) {
                memcpy(to, src, (size_t)D * sizeof(float));
            } else {
                tk.from_float(src, to, D);
            }
        }
    }

    // [L, R nq] scores, the key rows in runs fetched one run ahead
    const char *krow0 = (const char *)s.k->data + (size_t)pc.g * s.k->nb[1];
    const size_t kstride = s.k->nb[2];
    const size_t row_bytes = (size_t)D * sh.esize;
    for (int i = 0; i < L; i += ROWS_RUN) {
        const int n = ROWS_RUN < L - i ? ROWS_RUN : L - i;
        const int ahead = L - (i + n) < ROWS_RUN ? L - (i + n) : ROWS_RUN;
        for (int a = 0; a < ahead; a++) {
            const char *p = krow0 + (size_t)(i + n + a) * kstride;
            for (size_t l = 0; l < row_bytes; l += 64) {
                __builtin_prefetch(p + l, 0, 3);
            }
        }
        ggml_mul_mat_block b;
        b.n = D;
        b.nr = n;
        b.nc = rows;
        b.w = krow0 + (size_t)i * kstride;
        b.w_stride = kstride;
        b.x = qp;
        b.x_stride = q_row;
        b.d = (char *)(scores + i);
        b.d_stride = (size_t)Lp * sizeof(float);
        if (rows == 1) {
            tk.mul_col(&b);
        } else {
            tk.mul_tile(&b);
        }
    }

    const char *vrow0 = (const char *)s.v->data + (size_t)pc.g * s.v->nb[1];
    const size_t vstride = s.v->nb[2];
    auto mad_rows = type == GGML_TYPE_F32 ? k->vec_mad_rows_f32 : k->vec_mad_rows_f16;

    for (int r = 0; r < R; r++) {
        const int h = pc.g * R + r;
        const float slope = alibi ? alibi_slope(h, sh.n_head) : 0.0f;
        for (int jj = 0; jj < pc.nq; jj++) {
            const int j = pc.j0 + jj;
            float *x = scores + (size_t)(r * pc.nq + jj) * Lp;

            // scale, bias, mask, soft-max
            k->vec_scale_f32(L, x, x, scale);
            if (alibi) {
                for (int i = 0; i < L; i++) {
                    x[i] = slope * (float)i + x[i];
                }
            }
            for (int i = s.n_past + j + 1; i < L; i++) {
                x[i] = -INFINITY;
            }
            const float m = k->vec_max_f32(L, x);
            k->vec_soft_max_exp(L, x, x, m);
            const double sum = ggml_soft_max_sum(k, x, L);
            k->vec_scale_f32(L, x, x, (float)(1.0 / sum));

            // [D] the values, share by share
            float *y = (float *)((char *)dst->data + (size_t)(s.first + j) * dst->nb[1]) +
                       (size_t)h * D;
            for (int t = 0; t < nth; t++) {
                int i0, i1;
                share(L, t, nth, &i0, &i1);
                float *acc = t == 0 ? y : part;
                memset(acc, 0, (size_t)D * sizeof(float));
                if (i0 < i1) {
                    mad_rows(D, i1 - i0, acc, vrow0 + (size_t)i0 * vstride, vstride, x + i0);
                }
                if (t > 0) {
                    for (int d = 0; d < D; d++) {
                        y[d] = y[d] + part[d];
                    }
                }
            }
        }
    }
}

} // namespace

void ggml_compute_forward_attention(const struct ggml_compute_params *params,
                                    const struct ggml_tensor *q, const struct ggml_tensor *args,
                                    struct ggml_tensor *dst) {
    if (ggml_phase_skip(params)) {
        return;
    }
    ggml_attention_args a;
    memcpy(&a, args->data, sizeof a);
    const ggml_attention_seq *seqs =
        (const ggml_attention_seq *)((const char *)args->data + sizeof a);

    shape sh;
    sh.D = seqs[0].k->ne[0];
    sh.n_head = q->ne[0] / sh.D;
    sh.G = seqs[0].k->ne[1];
    sh.R = sh.n_head / sh.G;
    sh.esize = ggml_type_size(seqs[0].k->type);
    GGML_ASSERT(dst->nb[0] == sizeof(float));
    for (int s = 0; s < a.n_seqs; s++) {
        GGML_ASSERT(seqs[s].k->ne[1] == sh.G && seqs[s].k->type == seqs[0].k->type);
        GGML_ASSERT(seqs[s].v->ne[1] == sh.G && seqs[s].v->type == seqs[0].k->type);
    }

    // the pieces whose middle falls into this task's share of the total cost
    int64_t total = 0;
    for_each_piece(sh, seqs, a.n_seqs, [&](const piece &, int64_t cost) { total += cost; });
    const ggml_kernels *k = ggml_kernels_active();
    const int ith = params->ith, nth = params->nth;
    int64_t start = 0;
    for_each_piece(sh, seqs, a.n_seqs, [&](const piece &pc, int64_t cost) {
        const int64_t owner = (start + cost / 2) * nth / total;
        start += cost;
        if (owner == ith) {
            run_piece(k, sh, pc, q, dst, a.scale, a.alibi != 0, nth);
        }
    });
}
