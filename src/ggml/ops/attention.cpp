// Causal self-attention of every sequence of a pass in one node.
//
// For each sequence, key head g and the rows of its queries (every query
// head of g's group times the sequence's queries, so that each key row is
// read once for all of them):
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
//
// The memory holds each position's rows of every key head side by side, so
// the work is cut in the way that reads it as long runs. A long sequence
// with few query rows (generation) is split by key positions, the shares of
// the value sums: in COMPUTE each task scores its share of the positions for
// every head into the work buffer; in FINALIZE (after every score is there)
// each task takes the soft-max of every row whole, sums the values of its
// share, and the task that finishes last adds the shares in task order. Any
// other sequence (a prompt, a short past) is cut into pieces of one key
// head and a block of its queries, which the tasks take in COMPUTE as
// consecutive runs of about equal cost; a task runs its pieces of the same
// query block with consecutive key heads together (a run), position block
// by position block.
#include "ggml/cpu_features.h"
#include "ggml/kernels/kernels.h"
#include "ggml/ops/ops.h"
#include "ggml/ops/rows.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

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
// the core's caches while the values are summed; a run holds at most
// RUN_FLOATS of them.
constexpr int64_t SCORE_FLOATS = 1 << 15;
constexpr int64_t RUN_FLOATS = 1 << 17;

// Positions per block of a run; the next block's rows are asked for while
// one is computed.
constexpr int BLOCK = 32;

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

// A sequence whose key heads have at most SPLIT_ROWS query rows each is
// split by key positions once it has SPLIT_POSITIONS of them (fewer are
// read about as fast head by head, without FINALIZE's meeting).
constexpr int SPLIT_ROWS = 8;
constexpr int SPLIT_POSITIONS = 128;

bool split_by_keys(const shape &sh, const ggml_attention_seq &s) {
    return (int64_t)sh.R * s.n_tokens <= SPLIT_ROWS && s.n_past + s.n_tokens >= SPLIT_POSITIONS;
}

shape shape_of(const ggml_tensor *q, const ggml_attention_seq *seqs) {
    shape sh;
    sh.D = seqs[0].k->ne[0];
    sh.n_head = q->ne[0] / sh.D;
    sh.G = seqs[0].k->ne[1];
    sh.R = sh.n_head / sh.G;
    sh.esize = ggml_type_size(seqs[0].k->type);
    return sh;
}

int round_up(int n, int m) { return (n + m - 1) / m * m; }

// The work buffer of the split sequences: a counter of the tasks that have
// finished FINALIZE, then for each split sequence in order its score rows
// [Lp, n_head N] (query head by query head, query by query) and the value
// shares of tasks 1 ... nth - 1, [D, n_head N] each.
constexpr size_t COUNTER_BYTES = 64;

struct split_area {
    float *scores;
    float *parts;
};

// Bytes of the split sequences' areas; with base, the area of each of them
// in turn goes to f.
template <typename F>
size_t split_layout(const shape &sh, const ggml_attention_seq *seqs, int n_seqs, int nth,
                    char *base, F f) {
    size_t at = COUNTER_BYTES;
    for (int si = 0; si < n_seqs; si++) {
        const ggml_attention_seq &s = seqs[si];
        if (!split_by_keys(sh, s)) {
            continue;
        }
        const size_t rows = (size_t)sh.n_head * s.n_tokens;
        const size_t scores = rows * round_up(s.n_past + s.n_tokens, 16) * sizeof(float);
        const size_t parts = (size_t)(nth - 1) * rows * sh.D * sizeof(float);
        if (base != nullptr) {
            f(s, split_area{(float *)(base + at), (float *)(base + at + scores)});
        }
        at += scores + parts;
    }
    return at;
}

// Key heads g0 ... g0 + n_g - 1 of one sequence, queries j0 ... j0 + nq - 1.
struct run {
    const ggml_attention_seq *s;
    int g0, n_g;
    int j0, nq;
};

// Runs the callback on every piece of the node's sequences that are not
// split (a run of one key head) in order, with its cost: the query blocks
// of each sequence, the key heads within each.
template <typename F>
void for_each_piece(const shape &sh, const ggml_attention_seq *seqs, int n_seqs, F f) {
    for (int si = 0; si < n_seqs; si++) {
        const ggml_attention_seq &s = seqs[si];
        if (split_by_keys(sh, s)) {
            continue;
        }
        const int L = s.n_past + s.n_tokens;
        const int nq = query_block(sh, L, s.n_tokens);
        for (int j0 = 0; j0 < s.n_tokens; j0 += nq) {
            const int n = nq < s.n_tokens - j0 ? nq : s.n_tokens - j0;
            for (int g = 0; g < sh.G; g++) {
                f(run{&s, g, 1, j0, n}, (int64_t)sh.R * n * (L + sh.D));
            }
        }
    }
}

// The calling thread's buffer, at least bytes long, aligned to 64 (the
// products' kernels keep their own scratch buffer, so this one is separate);
// it lives as long as the thread.
char *thread_buffer(size_t bytes) {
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

// Asks for the rows of n_g key heads from row0 at positions [i0, i1).
void fetch_rows(const char *row0, size_t stride, size_t head_stride, size_t row_bytes, int n_g,
                int i0, int i1) {
    for (int i = i0; i < i1; i++) {
        for (int g = 0; g < n_g; g++) {
            const char *p = row0 + (size_t)i * stride + (size_t)g * head_stride;
            for (size_t l = 0; l < row_bytes; l += 64) {
                __builtin_prefetch(p + l, 0, 3);
            }
        }
    }
}

// The operands of a run or a share: the sequence, its key heads
// g0 ... g0 + n_g - 1 and queries j0 ... j0 + nq - 1; query row c of key
// head g (of these) is query head (g0 + g) R + c / nq, query j0 + c % nq.
struct heads {
    const ggml_kernels *k;
    const shape &sh;
    const ggml_attention_seq &s;
    int g0, n_g, j0, nq;

    int rows() const { return sh.R * nq; }
    int head(int g, int c) const { return (g0 + g) * sh.R + c / nq; }
    int query(int c) const { return j0 + c % nq; }
    size_t q_row() const { return round_up(sh.D * (int)sh.esize, 64); }
    size_t row_bytes() const { return (size_t)sh.D * sh.esize; }

    // [D, R nq] queries of each key head's group into qp, in the keys' type
    void pack(const ggml_tensor *q, char *qp) const {
        const ggml_type_kernels &tk = k->type[s.k->type];
        for (int g = 0; g < n_g; g++) {
            for (int c = 0; c < rows(); c++) {
                const float *src =
                    (const float *)((const char *)q->data + (size_t)(s.first + query(c)) * q->nb[1]) +
                    (size_t)head(g, c) * sh.D;
                char *to = qp + (size_t)(g * rows() + c) * q_row();
                if (s.k->type == GGML_TYPE_F32) {
                    memcpy(to, src, (size_t)sh.D * sizeof(float));
                } else {
                    tk.from_float(src, to, sh.D);
                }
            }
        }
    }

    // Positions [i0, i1) of the n_g heads' rows from row0 on, BLOCK at a time:
    // body(i, n) for each block of n positions from i, the next block's rows
    // asked for meanwhile.
    template <typename Body>
    void blocks(const char *row0, size_t stride, size_t head_stride, int i0, int i1, Body body) const {
        fetch_rows(row0, stride, head_stride, row_bytes(), n_g, i0, i0 + BLOCK < i1 ? i0 + BLOCK : i1);
        for (int i = i0; i < i1; i += BLOCK) {
            const int n = BLOCK < i1 - i ? BLOCK : i1 - i;
            const int next = i + n + BLOCK < i1 ? i + n + BLOCK : i1;
            fetch_rows(row0, stride, head_stride, row_bytes(), n_g, i + n, next);
            body(i, n);
        }
    }

    // Scores of key positions [i0, i1), block by block: row c of key head g at
    // scores + (g rows + c) ld.
    void score(const char *qp, float *scores, size_t ld, int i0, int i1) const {
        const ggml_type_kernels &tk = k->type[s.k->type];
        const char *krow0 = (const char *)s.k->data + (size_t)g0 * s.k->nb[1];
        const size_t stride = s.k->nb[2], head_stride = s.k->nb[1];
        blocks(krow0, stride, head_stride, i0, i1, [&](int i, int n) {
            for (int g = 0; g < n_g; g++) {
                ggml_mul_mat_block b;
                b.n = sh.D;
                b.nr = n;
                b.nc = rows();
                b.w = krow0 + (size_t)g * head_stride + (size_t)i * stride;
                b.w_stride = stride;
                b.x = qp + (size_t)g * rows() * q_row();
                b.x_stride = q_row();
                b.d = (char *)(scores + (size_t)g * rows() * ld + i);
                b.d_stride = ld * sizeof(float);
                if (rows() == 1) {
                    tk.mul_col(&b);
                } else {
                    tk.mul_tile(&b);
                }
            }
        });
    }

    // Scale, bias and mask of positions [i0, i1) of row c of key head g.
    void mask(float *x, int g, int c, int i0, int i1, float scale, bool alibi) const {
        k->vec_scale_f32(i1 - i0, x + i0, x + i0, scale);
        if (alibi) {
            const float slope = alibi_slope(head(g, c), sh.n_head);
            for (int i = i0; i < i1; i++) {
                x[i] = slope * (float)i + x[i];
            }
        }
        const int last = s.n_past + query(c); // the last position the query sees
        for (int i = last + 1 > i0 ? last + 1 : i0; i < i1; i++) {
            x[i] = -INFINITY;
        }
    }

    // The soft-max numerators of the L scores x into p (may be x), and the
    // factor that makes them the probabilities.
    float numerators(const float *x, float *p, int L) const {
        const float m = k->vec_max_f32(L, x);
        k->vec_soft_max_exp(L, p, x, m);
        const double sum = ggml_soft_max_sum(k, p, L);
        return (float)(1.0 / sum);
    }

    // The value sums of key positions [i0, i1) block by block into acc(g, c),
    // from the probabilities w(g, c) + i of row c of key head g.
    template <typename Acc, typename W>
    void values(int i0, int i1, Acc acc, W w) const {
        const char *vrow0 = (const char *)s.v->data + (size_t)g0 * s.v->nb[1];
        const size_t stride = s.v->nb[2], head_stride = s.v->nb[1];
        auto mad_rows = s.v->type == GGML_TYPE_F32 ? k->vec_mad_rows_f32 : k->vec_mad_rows_f16;
        blocks(vrow0, stride, head_stride, i0, i1, [&](int i, int n) {
            for (int g = 0; g < n_g; g++) {
                const char *v = vrow0 + (size_t)g * head_stride + (size_t)i * stride;
                for (int c = 0; c < rows(); c++) {
                    mad_rows(sh.D, n, acc(g, c), v, stride, w(g, c) + i);
                }
            }
        });
    }

    // The output row of row c of key head g.
    float *out(ggml_tensor *dst, int g, int c) const {
        return (float *)((char *)dst->data + (size_t)(s.first + query(c)) * dst->nb[1]) +
               (size_t)head(g, c) * sh.D;
    }
};

void run_heads(const ggml_kernels *k, const shape &sh, const run &rn, const ggml_tensor *q,
               ggml_tensor *dst, float scale, bool alibi, int nth) {
    const ggml_attention_seq &s = *rn.s;
    const heads hs{k, sh, s, rn.g0, rn.n_g, rn.j0, rn.nq};
    const int D = sh.D, rows = hs.rows(), all_rows = rn.n_g * rows;
    const int L = s.n_past + s.n_tokens;
    const int Lp = round_up(L, 16);

    // scratch: score rows, packed queries, the shares of the value sums
    const size_t bytes_scores = (size_t)all_rows * Lp * sizeof(float);
    const size_t bytes_q = (size_t)all_rows * hs.q_row();
    const size_t bytes_parts = (size_t)all_rows * D * sizeof(float);
    char *scratch = thread_buffer(bytes_scores + bytes_q + bytes_parts);
    float *scores = (float *)scratch;
    char *qp = scratch + bytes_scores;
    float *parts = (float *)(qp + bytes_q);
    auto row = [&](int g, int c) { return scores + (size_t)(g * rows + c) * Lp; };
    auto part = [&](int g, int c) { return parts + (size_t)(g * rows + c) * D; };

    // [L, R nq] scores of each key head, then each row's soft-max
    hs.pack(q, qp);
    hs.score(qp, scores, Lp, 0, L);
    for (int g = 0; g < rn.n_g; g++) {
        for (int c = 0; c < rows; c++) {
            float *x = row(g, c);
            hs.mask(x, g, c, 0, L, scale, alibi);
            k->vec_scale_f32(L, x, x, hs.numerators(x, x, L));
        }
    }

    // [D] the values of every row, share by share: each share from zero (the
    // first into the output row itself), then added to the output row
    for (int t = 0; t < nth; t++) {
        int i0, i1;
        share(L, t, nth, &i0, &i1);
        auto acc = [&](int g, int c) { return t == 0 ? hs.out(dst, g, c) : part(g, c); };
        for (int g = 0; g < rn.n_g; g++) {
            for (int c = 0; c < rows; c++) {
                memset(acc(g, c), 0, (size_t)D * sizeof(float));
            }
        }
        hs.values(i0, i1, acc, row);
        if (t > 0) {
            for (int g = 0; g < rn.n_g; g++) {
                for (int c = 0; c < rows; c++) {
                    float *y = hs.out(dst, g, c);
                    const float *p = part(g, c);
                    for (int d = 0; d < D; d++) {
                        y[d] = y[d] + p[d];
                    }
                }
            }
        }
    }
}

// COMPUTE of task t for a split sequence: the scores of its share of the key
// positions, position by position (every key head's row of a position, then
// the next position's: the memory in order), scaled, biased and masked.
void split_scores(const ggml_kernels *k, const shape &sh, const ggml_attention_seq &s,
                  const split_area &area, const ggml_tensor *q, float scale, bool alibi, int t,
                  int nth) {
    const int L = s.n_past + s.n_tokens;
    int i0, i1;
    share(L, t, nth, &i0, &i1);
    if (i0 == i1) {
        return;
    }
    const heads hs{k, sh, s, 0, sh.G, 0, s.n_tokens};
    const int rows = hs.rows();
    const size_t Lp = round_up(L, 16);
    char *qp = thread_buffer((size_t)sh.G * rows * hs.q_row());
    hs.pack(q, qp);
    const auto dot = k->type[s.k->type].vec_dot;
    const char *krow0 = (const char *)s.k->data;
    for (int i = i0; i < i1; i++) {
        const char *kr = krow0 + (size_t)i * s.k->nb[2];
        for (int g = 0; g < sh.G; g++) {
            for (int c = 0; c < rows; c++) {
                dot(sh.D, area.scores + (size_t)(g * rows + c) * Lp + i, kr + (size_t)g * s.k->nb[1],
                    qp + (size_t)(g * rows + c) * hs.q_row());
            }
        }
    }
    for (int g = 0; g < sh.G; g++) {
        for (int c = 0; c < rows; c++) {
            hs.mask(area.scores + (size_t)(g * rows + c) * Lp, g, c, i0, i1, scale, alibi);
        }
    }
}

// FINALIZE of task t for a split sequence: the soft-max of every row whole,
// then the value sums of the task's share, position by position (task 0's
// into the output rows, the others' into the work buffer).
void split_values(const ggml_kernels *k, const shape &sh, const ggml_attention_seq &s,
                  const split_area &area, ggml_tensor *dst, int t, int nth) {
    const int L = s.n_past + s.n_tokens;
    int i0, i1;
    share(L, t, nth, &i0, &i1);
    const heads hs{k, sh, s, 0, sh.G, 0, s.n_tokens};
    const int rows = hs.rows(), all_rows = sh.G * rows;
    const size_t Lp = round_up(L, 16);
    char *scratch = thread_buffer(((size_t)(all_rows + 1) * Lp + (size_t)all_rows * sh.D) *
                                  sizeof(float));
    float *numer = (float *)scratch;
    float *w = numer + (size_t)all_rows * Lp; // one row's numerators
    float *own = w + Lp;                      // task 0's sums

    // the probabilities of the share's positions of every row
    for (int r = 0; r < all_rows; r++) {
        const float f = hs.numerators(area.scores + (size_t)r * Lp, w, L);
        k->vec_scale_f32(i1 - i0, numer + (size_t)r * Lp + i0, w + i0, f);
    }

    // [D] each row's sum of the share from zero
    float *acc = t == 0 ? own : area.parts + (size_t)(t - 1) * all_rows * sh.D;
    memset(acc, 0, (size_t)all_rows * sh.D * sizeof(float));
    if (i0 < i1) {
        auto mad_heads = s.v->type == GGML_TYPE_F32 ? k->vec_mad_heads_f32 : k->vec_mad_heads_f16;
        mad_heads(sh.D, i1 - i0, sh.G, rows, acc, (const char *)s.v->data + (size_t)i0 * s.v->nb[2],
                  s.v->nb[2], s.v->nb[1], numer + i0, Lp);
    }
    if (t == 0) {
        for (int g = 0; g < sh.G; g++) {
            for (int c = 0; c < rows; c++) {
                memcpy(hs.out(dst, g, c), acc + (size_t)(g * rows + c) * sh.D,
                       (size_t)sh.D * sizeof(float));
            }
        }
    }
}

// The shares of tasks 1 ... nth - 1 of a split sequence added to its output
// rows in task order.
void split_add(const shape &sh, const ggml_attention_seq &s, const split_area &area,
               ggml_tensor *dst, int nth) {
    const heads hs{nullptr, sh, s, 0, sh.G, 0, s.n_tokens};
    const int rows = hs.rows(), all_rows = sh.G * rows;
    for (int g = 0; g < sh.G; g++) {
        for (int c = 0; c < rows; c++) {
            float *y = hs.out(dst, g, c);
            for (int t = 1; t < nth; t++) {
                const float *p = area.parts + ((size_t)(t - 1) * all_rows + g * rows + c) * sh.D;
                for (int d = 0; d < sh.D; d++) {
                    y[d] = y[d] + p[d];
                }
            }
        }
    }
}

const ggml_attention_seq *seqs_of(const ggml_tensor *args, ggml_attention_args *a) {
    memcpy(a, args->data, sizeof *a);
    return (const ggml_attention_seq *)((const char *)args->data + sizeof *a);
}

} // namespace

size_t ggml_attention_work_size(const struct ggml_tensor *node, int nth) {
    if (node->src1->data == nullptr) {
        return 0;
    }
    ggml_attention_args a;
    const ggml_attention_seq *seqs = seqs_of(node->src1, &a);
    const shape sh = shape_of(node->src0, seqs);
    const size_t bytes =
        split_layout(sh, seqs, a.n_seqs, nth, nullptr, [](const ggml_attention_seq &, split_area) {});
    return bytes > COUNTER_BYTES ? bytes : 0;
}

bool ggml_attention_finalize_meets(const struct ggml_tensor *node) {
    return ggml_attention_work_size(node, 1) > 0;
}

void ggml_compute_forward_attention(const struct ggml_compute_params *params,
                                    const struct ggml_tensor *q, const struct ggml_tensor *args,
                                    struct ggml_tensor *dst) {
    ggml_attention_args a;
    const ggml_attention_seq *seqs = seqs_of(args, &a);
    const shape sh = shape_of(q, seqs);
    GGML_ASSERT(dst->nb[0] == sizeof(float));
    for (int s = 0; s < a.n_seqs; s++) {
        GGML_ASSERT(seqs[s].k->ne[1] == sh.G && seqs[s].k->type == seqs[0].k->type);
        GGML_ASSERT(seqs[s].v->ne[1] == sh.G && seqs[s].v->type == seqs[0].k->type);
    }
    const ggml_kernels *k = ggml_kernels_active();
    const int ith = params->ith, nth = params->nth;
    char *work = (char *)params->wdata;
    const bool split =
        split_layout(sh, seqs, a.n_seqs, nth, nullptr, [](const ggml_attention_seq &, split_area) {}) >
        COUNTER_BYTES;
    GGML_ASSERT(!split || params->wsize >= ggml_attention_work_size(dst, nth));
    std::atomic<int> *finished = (std::atomic<int> *)work;

    if (params->type == GGML_TASK_INIT) {
        if (split) {
            new (work) std::atomic<int>(0);
        }
        return;
    }

    if (params->type == GGML_TASK_FINALIZE) {
        if (!split) {
            return;
        }
        split_layout(sh, seqs, a.n_seqs, nth, work, [&](const ggml_attention_seq &s, split_area ar) {
            split_values(k, sh, s, ar, dst, ith, nth);
        });
        // the last task to finish adds the shares
        if (finished->fetch_add(1, std::memory_order_acq_rel) == nth - 1) {
            split_layout(sh, seqs, a.n_seqs, nth, work, [&](const ggml_attention_seq &s, split_area ar) {
                split_add(sh, s, ar, dst, nth);
            });
        }
        return;
    }

    // COMPUTE: the scores of this task's share of every split sequence
    split_layout(sh, seqs, a.n_seqs, nth, work, [&](const ggml_attention_seq &s, split_area ar) {
        split_scores(k, sh, s, ar, q, a.scale, a.alibi != 0, ith, nth);
    });

    // the pieces of the other sequences whose middle falls into this task's
    // share of their total cost, consecutive key heads of one sequence and
    // query block run together
    int64_t total = 0;
    for_each_piece(sh, seqs, a.n_seqs, [&](const run &, int64_t cost) { total += cost; });
    int64_t start = 0;
    run cur{nullptr, 0, 0, 0, 0};
    auto flush = [&] {
        if (cur.n_g > 0) {
            run_heads(k, sh, cur, q, dst, a.scale, a.alibi != 0, nth);
        }
        cur.n_g = 0;
    };
    for_each_piece(sh, seqs, a.n_seqs, [&](const run &pc, int64_t cost) {
        const int64_t owner = (start + cost / 2) * nth / total;
        start += cost;
        if (owner != ith) {
            return;
        }
        const int64_t floats = (int64_t)sh.R * pc.nq * (pc.s->n_past + pc.s->n_tokens);
        const bool joins = cur.n_g > 0 && cur.s == pc.s && cur.j0 == pc.j0 &&
                           cur.g0 + cur.n_g == pc.g0 && (cur.n_g + 1) * floats <= RUN_FLOATS;
        if (joins) {
            cur.n_g++;
        } else {
            flush();
            cur = pc;
        }
    });
    flush();
}
