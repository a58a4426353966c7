// The pass runner shared by every family.
#include "models/eval_pass.h"

#include "ggml/ggml-impl.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace {

// Replaces the buffer by one of new_size bytes (the old contents need not
// survive). On failure the buffer holds no block and the next pass tries again.
bool grow(eval_buffer &buf, size_t new_size) {
    buf.size = new_size;
    free(buf.data);
    buf.data = malloc(buf.size);
    if (buf.data == nullptr) {
        fprintf(stderr, "%s: failed to allocate %zu bytes\n", buf.name, buf.size);
        return false;
    }
    return true;
}

// Makes the buffer large enough for a pass of the shapes.
bool reserve(eval_buffer &buf, const family &f, const model_hparams &hp, int n_threads,
             const std::vector<eval_shape> &shapes, size_t mem_per_token) {
    std::call_once(buf.once, [&buf] { buf.data = malloc(buf.size); });

    size_t N = 0;
    for (const eval_shape &s : shapes) {
        N += (size_t)s.n_tokens;
    }
    if (mem_per_token > 0 && mem_per_token * N > buf.size) {
        const size_t buf_size_new = (size_t)(1.1 * (double)(mem_per_token * N));
        if (!grow(buf, buf_size_new)) {
            return false;
        }
    }
    // the learned figure is linear in N, the scores are not: never let the
    // arena run out while the graph is being built
    const uint64_t need = eval_bytes_needed(f, hp, n_threads, shapes);
    if (need > buf.size) {
        if (!grow(buf, (size_t)(1.1 * (double)need))) {
            return false;
        }
    }
    if (buf.data == nullptr && !grow(buf, buf.size)) {
        return false;
    }
    return true;
}

// Asks the processor for the records of the model's tensors. The graph
// building reads each of them (extents, strides, operator) one after the
// other; the previous pass streamed the weights through the caches, so they
// would otherwise arrive one miss at a time.
void prefetch_model_records(const family &f, const family_model &model, int n_layer) {
    auto fetch = [](const ggml_tensor *t) {
        if (t != nullptr) {
            // the fields a build reads span the record's first 128 bytes
            const char *p = (const char *)t;
            __builtin_prefetch(p);
            __builtin_prefetch(p + 64);
            __builtin_prefetch(p + 127);
        }
    };
    fetch(model.key_memory);
    fetch(model.value_memory);
    for (const family_tensor &t : f.tensors) {
        fetch(model.*t.slot.model);
    }
    for (int il = 0; il < n_layer; il++) {
        for (const family_tensor &t : f.layer_tensors) {
            fetch(model.layers[il].*t.slot.layer);
        }
    }
}

// The model's header values as the pass reads them, feed-forward width included.
model_hparams record_hparams(const family &f, const family_model &model) {
    model_hparams hp = model.hp;
    std::string why;
    f.derive(hp, why);
    return hp;
}

} // namespace

eval_buffer &eval_buffer_of(const family &f) {
    static std::mutex mutex;
    // never destroyed, as the buffers are never freed: a pass that runs while
    // the program exits still finds its buffer, and the memory stays reachable
    static auto *buffers = new std::map<const family *, std::unique_ptr<eval_buffer>>;
    std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<eval_buffer> &b = (*buffers)[&f];
    if (!b) {
        b.reset(new eval_buffer);
        b->name = f.eval_name;
        b->size = f.eval_buffer_size;
    }
    return *b;
}
// ---------------------------------------------------------------- graph constants

int64_t eval_count::at(int n_layer, int n_seqs) const {
    int64_t v = fixed + (int64_t)n_layer * layer;
    if (n_seqs > 1) {
        v += multi_fixed + (int64_t)n_layer * multi_layer;
        v += (int64_t)(n_seqs - 1) * (seq_fixed + (int64_t)n_layer * seq_layer);
    }
    return v;
}

int64_t eval_per_token::at(const model_hparams &hp) const {
    return embd * hp.n_embd + ff * hp.n_ff + vocab * hp.n_vocab + one;
}

namespace {

// What one probe graph holds; not ok when there was no memory to build it.
struct probe_counts {
    bool ok = false;
    int64_t nodes = 0, leafs = 0, objects = 0, bytes = 0;
};

// The probe records' sizes: every extent a multiple of 4, so that no data
// size but those of the scalars is rounded.
struct probe_dims {
    int n_embd = 64, n_ff = 128, n_vocab = 64;
};

const int probe_heads = 4;
const int probe_ctx = 16;

// Builds the family's graph for a probe record of n_layer layers and the
// given sequences (N, n_past) and counts what it made.
probe_counts probe(const family &f, const model_hparams &flags, const probe_dims &d, int n_layer,
                   const std::vector<eval_shape> &shapes) {
    model_hparams hp = flags;
    hp.n_vocab = d.n_vocab;
    hp.n_embd = d.n_embd;
    hp.n_head = probe_heads;
    hp.n_layer = n_layer;
    hp.n_rot = 4;
    hp.n_mult = 4;
    hp.n_ff = d.n_ff;
    hp.n_ctx = probe_ctx;
    hp.n_positions = probe_ctx;
    // groups of two query heads: the most views, and key/value rows no narrower than a model's
    hp.n_head_kv = flags.grouped ? probe_heads / 2 : 0;
    hp.f16 = 0;

    family_model model;
    model.hp = hp;
    const std::vector<model_tensor_plan> plan = family_plan(f, hp, GGML_TYPE_F32);
    const uint64_t object = ggml_tensor_overhead() + GGML_MEM_ALIGN;
    uint64_t weights = 2 * (object + 4 * (uint64_t)family_kv_width(hp) * hp.n_layer * hp.n_ctx);
    for (const model_tensor_plan &t : plan) {
        weights += object + 4 * (uint64_t)t.ne0 * t.ne1;
    }
    probe_counts c;
    ggml_init_params wp = {(size_t)weights, nullptr};
    ggml_context *wctx = ggml_init(wp);
    std::string why;
    model.ctx = wctx;
    if (wctx == nullptr || !family_create_weights(model, hp, plan, wctx, why)) {
        return c;
    }
    // far more than a probe's graph needs
    ggml_init_params cp = {(size_t)16 << 20, nullptr};
    ggml_context *ctx = ggml_init(cp);
    if (ctx == nullptr) {
        return c;
    }

    eval_batch batch;
    batch.hp = hp;
    batch.n_tokens = 0;
    for (const eval_shape &s : shapes) {
        batch.seqs.push_back({batch.n_tokens, s.n_tokens, s.n_past, model.key_memory,
                              model.value_memory});
        batch.n_tokens += s.n_tokens;
    }
    batch.ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, batch.n_tokens);
    memset(batch.ids->data, 0, ggml_nbytes(batch.ids));

    std::unique_ptr<ggml_cgraph> gf(new ggml_cgraph());
    ggml_tensor *logits = f.build(model, ctx, gf.get(), batch);
    ggml_build_forward_expand(gf.get(), logits);

    c.ok = true;
    c.nodes = gf->n_nodes;
    c.leafs = gf->n_leafs;
    c.objects = ctx->n_objects;
    c.bytes = (int64_t)ggml_used_mem(ctx) - (int64_t)ggml_tensor_overhead() * c.objects;

    ggml_free(ctx);
    return c;
}

// Splits the values measured with one and two layers into fixed + per layer.
void split_layers(int64_t at1, int64_t at2, int64_t &fixed, int64_t &layer) {
    layer = at2 - at1;
    fixed = at1 - layer;
}

// A count measured for one, two and three sequences (with one and two layers).
eval_count count_of(const int64_t v[2][3]) {
    eval_count c;
    int64_t seq[2], multi[2];
    for (int l = 0; l < 2; l++) {
        seq[l] = v[l][2] - v[l][1];
        multi[l] = v[l][1] - v[l][0] - seq[l];
    }
    split_layers(v[0][0], v[1][0], c.fixed, c.layer);
    split_layers(multi[0], multi[1], c.multi_fixed, c.multi_layer);
    split_layers(seq[0], seq[1], c.seq_fixed, c.seq_layer);
    return c;
}

// Rounds a quotient up: the bounds built on it stay bounds.
int64_t div_up(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }

eval_census measure(const family &f, const model_hparams &flags) {
    eval_census c;
    bool ok = true;
    auto run = [&](const probe_dims &d, int n_layer, const std::vector<eval_shape> &shapes) {
        const probe_counts p = probe(f, flags, d, n_layer, shapes);
        ok = ok && p.ok;
        return p;
    };
    const probe_dims base;
    const int N0 = 4, N1 = 8, P1 = 4;
    const int64_t H = probe_heads;

    // counts: one, two and three sequences of N0 tokens, one and two layers;
    // the bytes of several sequences from sequences of one token each, whose
    // logits are all computed (a longer sequence's other positions are not)
    int64_t nodes[2][3], leafs[2][3], objects[2][3], bytes[2][3];
    for (int l = 0; l < 2; l++) {
        for (int s = 0; s < 3; s++) {
            const probe_counts p = run(base, l + 1, std::vector<eval_shape>(s + 1, {N0, 0}));
            nodes[l][s] = p.nodes;
            leafs[l][s] = p.leafs;
            objects[l][s] = p.objects;
            bytes[l][s] = s == 0 ? p.bytes : run(base, l + 1, std::vector<eval_shape>(s + 1, {1, 0})).bytes;
        }
    }
    c.nodes = count_of(nodes);
    c.leafs = count_of(leafs);
    c.objects = count_of(objects);

    // data per token and per score, from one sequence with one and two layers
    int64_t score[2];
    eval_per_token tok[2];
    for (int l = 0; l < 2; l++) {
        const int L = l + 1;
        auto at = [&](const probe_dims &d, int N, int P) {
            return run(d, L, {{N, P}}).bytes;
        };
        const int64_t b0 = bytes[l][0];
        // the scores are the only data that grows with n_past
        score[l] = div_up(at(base, N0, P1) - b0, H * N0 * P1);
        const int64_t scores0 = score[l] * H * N0 * N0;
        const int64_t scores1 = score[l] * H * N1 * N1;
        const int64_t per_token = div_up(at(base, N1, 0) - scores1 - (b0 - scores0), N1 - N0);
        probe_dims e = base, ff = base, v = base;
        e.n_embd += 64;
        ff.n_ff += 64;
        v.n_vocab += 32;
        tok[l].embd = div_up(at(e, N0, 0) - b0, (int64_t)N0 * 64);
        tok[l].ff = div_up(at(ff, N0, 0) - b0, (int64_t)N0 * 64);
        tok[l].vocab = div_up(at(v, N0, 0) - b0, (int64_t)N0 * 32);
        tok[l].one = per_token - tok[l].embd * base.n_embd - tok[l].ff * base.n_ff -
                     tok[l].vocab * base.n_vocab;
        // what is left is of fixed size, with one, two and three sequences
        bytes[l][0] -= N0 * per_token + scores0;
        for (int s = 1; s < 3; s++) {
            bytes[l][s] -= (s + 1) * (per_token + score[l] * H);
        }
    }
    c.score_bytes = score[1] - score[0];
    split_layers(tok[0].embd, tok[1].embd, c.token_fixed.embd, c.token_layer.embd);
    split_layers(tok[0].ff, tok[1].ff, c.token_fixed.ff, c.token_layer.ff);
    split_layers(tok[0].vocab, tok[1].vocab, c.token_fixed.vocab, c.token_layer.vocab);
    split_layers(tok[0].one, tok[1].one, c.token_fixed.one, c.token_layer.one);
    c.const_bytes = count_of(bytes);
    c.ok = ok;
    return c;
}

} // namespace

const eval_census &eval_census_of(const family &f, const model_hparams &hp) {
    static std::mutex mutex;
    static std::map<std::pair<const family *, std::vector<int32_t>>, eval_census> cache;
    std::vector<int32_t> key;
    model_hparams flags;
    for (int32_t model_hparams::*flag : f.graph_flags) {
        key.push_back(hp.*flag);
        flags.*flag = hp.*flag;
    }
    std::lock_guard<std::mutex> lock(mutex);
    auto it = cache.find({&f, key});
    if (it == cache.end()) {
        const eval_census c = measure(f, flags);
        if (!c.ok) {
            static const eval_census none;
            return none; // measured again on the next call
        }
        it = cache.emplace(std::make_pair(&f, key), c).first;
    }
    return it->second;
}

int eval_max_layers(const eval_census &c) {
    if (!c.ok) {
        return 0;
    }
    // the lists hold GGML_MAX_NODES entries; stay one below to be safe
    const int64_t by_nodes = (GGML_MAX_NODES - 1 - c.nodes.fixed) / c.nodes.layer;
    const int64_t by_leafs = (GGML_MAX_NODES - 1 - c.leafs.fixed) / c.leafs.layer;
    return (int)std::min(by_nodes, by_leafs);
}

namespace {

// Whether a record of n_layer layers of S sequences fits the node and leaf
// lists; one of several also holds the residual streams handed over at its
// ends (a copy node and a leaf, and a leaf).
bool record_fits(const eval_census &c, int n_layer, int S, bool handovers) {
    const int64_t room = GGML_MAX_NODES - 1;
    const int64_t nodes = handovers ? 1 : 0, leafs = handovers ? 2 : 0;
    return c.nodes.at(n_layer, S) + nodes <= room && c.leafs.at(n_layer, S) + leafs <= room;
}

// The number of graph records of a pass of S sequences over n_layer layers
// (0: not even one layer fits a record of several).
int records_of(const eval_census &c, int n_layer, int S) {
    if (record_fits(c, n_layer, S, false)) {
        return 1;
    }
    int fits = 0;
    while (fits < n_layer && record_fits(c, fits + 1, S, true)) {
        fits++;
    }
    return fits == 0 ? 0 : (n_layer + fits - 1) / fits;
}

} // namespace

int eval_layers_per_record(const eval_census &c, int n_layer, int S) {
    const int records = records_of(c, n_layer, S);
    return records == 0 ? 0 : (n_layer + records - 1) / records;
}

int eval_max_sequences(const eval_census &c) {
    // one layer in a record of several: a pass of any depth can run
    int s = 1;
    while (s < GGML_MAX_NODES && record_fits(c, 1, s + 1, true)) {
        s++;
    }
    return s;
}

uint64_t eval_work_bytes(const family &f, const model_hparams &hp, int n_threads, int N) {
    // the widest row or column of any weight matrix
    uint64_t widest = 0;
    for (const std::vector<family_tensor> *list : {&f.tensors, &f.layer_tensors}) {
        for (const family_tensor &t : *list) {
            if (t.ne1 != DIM_ONE) {
                widest = std::max(widest, (uint64_t)family_dim_value(t.ne0, hp));
                widest = std::max(widest, (uint64_t)family_dim_value(t.ne1, hp));
            }
        }
    }
    const uint64_t n = (uint64_t)N;
    const uint64_t nt = n_threads > 0 ? (uint64_t)n_threads : 8;
    // the value product's partial results, or a copy of the activations of
    // the widest weight in f16 (the largest of the weight formats)
    return std::max(ggml_mul_mat_work_size(GGML_TYPE_F32, true, 0, (int64_t)(hp.n_embd * n), (int)nt),
                    ggml_mul_mat_work_size(GGML_TYPE_F16, false, (int64_t)(widest * n), 0, (int)nt)) +
           64 * nt;
}

uint64_t eval_bytes_needed(const family &f, const model_hparams &hp, int n_threads,
                           const std::vector<eval_shape> &seqs) {
    const eval_census &c = eval_census_of(f, hp);
    if (!c.ok) {
        return UINT64_MAX;
    }
    const int S = (int)seqs.size();
    const uint64_t L = (uint64_t)hp.n_layer;
    uint64_t n = 0, scores = 0;
    for (const eval_shape &s : seqs) {
        n += (uint64_t)s.n_tokens;
        scores += (uint64_t)s.n_tokens * ((uint64_t)s.n_past + (uint64_t)s.n_tokens);
    }
    // header, record and the rounding of the data to 16 bytes, for every tensor
    const uint64_t object = ggml_tensor_overhead() + GGML_MEM_ALIGN;
    uint64_t bytes = (uint64_t)c.objects.at(hp.n_layer, S) * object;
    bytes += n * (uint64_t)(c.token_fixed.at(hp) + (int64_t)L * c.token_layer.at(hp));
    bytes += (uint64_t)c.score_bytes * L * (uint64_t)hp.n_head * scores;
    bytes += (uint64_t)std::max<int64_t>(0, c.const_bytes.at(hp.n_layer, S));
    if (S > 1) {
        // the gathered last columns, [n_embd, S]: the probes have them at their own width
        bytes += (uint64_t)S * 4 * (uint64_t)hp.n_embd;
    }
    // between two records: the residual stream's copy [n_embd, N] and the copy's view
    const int records = records_of(c, hp.n_layer, S);
    if (records > 1) {
        bytes += (uint64_t)(records - 1) * (2 * object + n * 4 * (uint64_t)hp.n_embd);
    }
    // the executor's work buffer and its tensor
    bytes += eval_work_bytes(f, hp, n_threads, (int)std::min<uint64_t>(n, INT32_MAX)) + object;
    return bytes;
}

// ---------------------------------------------------------------- evaluation

namespace {

// Checks the sequences against the model (non-empty, inside the context,
// ids in the vocabulary, memories of the model's shape and element type)
// and lists their shapes; false after the message.
bool check_batch(const char *name, const model_hparams &hp, ggml_type memory_type,
                 const std::vector<eval_input> &seqs, std::vector<eval_shape> &shapes) {
    if (seqs.empty()) {
        fprintf(stderr, "%s: no sequences to evaluate\n", name);
        return false;
    }
    const int64_t memory_elements = (int64_t)family_kv_width(hp) * hp.n_layer * hp.n_ctx;
    for (const eval_input &in : seqs) {
        const size_t size = in.ids->size();
        const int N = (int)std::min(size, (size_t)INT32_MAX);
        // the views into the key/value memory must stay inside the layer's rows
        if (size == 0 || in.n_past < 0 || in.n_past > hp.n_ctx - N) {
            fprintf(stderr,
                    "%s: a batch of %zu tokens at n_past = %d does not fit the context of %d\n",
                    name, size, in.n_past, hp.n_ctx);
            return false;
        }
        // the row gather does not check its indices
        for (gpt_vocab::id id : *in.ids) {
            if (id < 0 || id >= hp.n_vocab) {
                fprintf(stderr, "%s: token id %d is outside the vocabulary of %d tokens\n", name,
                        id, hp.n_vocab);
                return false;
            }
        }
        for (const ggml_tensor *m : {in.key_memory, in.value_memory}) {
            if (m != nullptr && (m->type != memory_type || ggml_nelements(m) != memory_elements)) {
                fprintf(stderr, "%s: a key/value memory does not have the model's shape\n", name);
                return false;
            }
        }
        shapes.push_back({N, in.n_past});
    }
    return true;
}

// The batch record of the sequences, their ids in a fresh [N] tensor of ctx.
eval_batch batch_of(const family_model &model, const model_hparams &hp, ggml_context *ctx,
                    const std::vector<eval_input> &seqs, int N) {
    eval_batch batch;
    batch.hp = hp;
    batch.n_tokens = N;
    batch.ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, N);
    int first = 0;
    for (const eval_input &in : seqs) {
        const int n = (int)in.ids->size();
        memcpy((int32_t *)batch.ids->data + first, in.ids->data(), (size_t)n * sizeof(int32_t));
        batch.seqs.push_back({first, n, in.n_past,
                              in.key_memory != nullptr ? in.key_memory : model.key_memory,
                              in.value_memory != nullptr ? in.value_memory : model.value_memory});
        first += n;
    }
    return batch;
}

// Builds and runs the whole pass as one graph record; returns the logits.
ggml_tensor *run_one_record(const family &f, const family_model &model, ggml_context *ctx,
                            int n_threads, eval_batch &batch) {
    // the graph record is large; it lives for this call only
    static_assert(sizeof(ggml_cgraph) < 200 * 1024, "graph record size");
    ggml_cgraph gf = {};
    gf.n_threads = n_threads;
    ggml_tensor *out = f.build(model, ctx, &gf, batch);
    ggml_build_forward_expand(&gf, out);
    if (f.pass_lines != nullptr) {
        f.pass_lines(model);
    }
    ggml_graph_compute(ctx, &gf);
    return out;
}

// Builds and runs the pass as records of per_record layers, one after the
// other; returns the logits. Each record hands the residual stream
// [n_embd, N] to the next as an exact copy in a fresh leaf, so that no record
// lists another's nodes; one work buffer of work bytes serves every record.
ggml_tensor *run_records(const family &f, const family_model &model, ggml_context *ctx,
                         int n_threads, eval_batch &batch, int per_record, int64_t work) {
    const model_hparams &hp = batch.hp;
    ggml_tensor *shared = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, (int)work);
    ggml_cgraph gf = {};
    ggml_tensor *out = nullptr;
    for (int l0 = 0; l0 < hp.n_layer; l0 += per_record) {
        memset(&gf, 0, sizeof(gf));
        gf.n_threads = n_threads;
        gf.work = shared;
        gf.work_size = ggml_nbytes(shared);
        batch.layer_begin = l0;
        batch.layer_end = std::min(hp.n_layer, l0 + per_record);
        out = f.build(model, ctx, &gf, batch);
        if (!batch.ends_pass()) {
            batch.hidden = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.n_embd, batch.n_tokens);
            out = ggml_cpy(ctx, out, batch.hidden);
        }
        ggml_build_forward_expand(&gf, out);
        if (l0 == 0 && f.pass_lines != nullptr) {
            f.pass_lines(model);
        }
        ggml_graph_compute(ctx, &gf);
    }
    return out;
}

// Copies the scores of each sequence's last position out of the logits
// ([n_vocab, N] for one sequence, [n_vocab, S] for several), and every
// position's when the one sequence asks for them.
void copy_logits(const eval_batch &batch, const std::vector<eval_input> &seqs,
                 const ggml_tensor *out, std::vector<std::vector<float>> &logits) {
    const int n_vocab = batch.hp.n_vocab;
    const size_t S = seqs.size();
    const float *data = (const float *)out->data;
    logits.resize(S);
    for (size_t s = 0; s < S; s++) {
        const eval_sequence &q = batch.seqs[s];
        const size_t column = S == 1 ? (size_t)(q.first + q.n_tokens - 1) : s;
        logits[s].resize(n_vocab);
        memcpy(logits[s].data(), data + (size_t)n_vocab * column, sizeof(float) * n_vocab);
    }
    if (S == 1 && seqs[0].every_position != nullptr) {
        const size_t n = (size_t)n_vocab * batch.n_tokens;
        seqs[0].every_position->resize(n);
        memcpy(seqs[0].every_position->data(), data, sizeof(float) * n);
    }
}

} // namespace

bool family_eval(const family &f, const family_model &model, int n_threads,
                 const std::vector<eval_input> &seqs, std::vector<std::vector<float>> &logits,
                 size_t &mem_per_token) {
    eval_buffer &buf = eval_buffer_of(f);
    const char *name = f.eval_name;
    const model_hparams hp = record_hparams(f, model);
    prefetch_model_records(f, model, hp.n_layer);

    std::vector<eval_shape> shapes;
    if (!check_batch(name, hp, model.memory_type, seqs, shapes)) {
        return false;
    }
    int64_t n_tokens = 0;
    for (const eval_shape &s : shapes) {
        n_tokens += s.n_tokens;
    }
    const int S = (int)seqs.size();
    const int64_t work = (int64_t)eval_work_bytes(f, hp, n_threads, (int)std::min<int64_t>(n_tokens, INT32_MAX));
    // the executor's work buffer is one tensor with a 32-bit extent
    if (n_tokens > INT32_MAX || work > INT32_MAX) {
        fprintf(stderr, "%s: the work buffer for %d threads and %lld tokens would exceed 2 GiB\n",
                name, n_threads, (long long)n_tokens);
        return false;
    }
    const int N = (int)n_tokens;
    const eval_census &census = eval_census_of(f, hp);
    if (!census.ok) {
        fprintf(stderr, "%s: not enough memory to measure the family's graph\n", name);
        return false;
    }
    const int records = records_of(census, hp.n_layer, S);
    if (records == 0) {
        fprintf(stderr, "%s: a pass of %d sequences exceeds the graph's %d nodes\n", name, S,
                GGML_MAX_NODES);
        return false;
    }

    if (!reserve(buf, f, hp, n_threads, shapes, mem_per_token)) {
        return false;
    }
    ggml_init_params params = {buf.size, buf.data};
    ggml_context *ctx0 = ggml_init(params);
    if (ctx0 == nullptr) {
        fprintf(stderr, "%s: ggml_init() failed\n", name);
        return false;
    }

    // [n_vocab, N] (one sequence) or [n_vocab, S] logits
    eval_batch batch = batch_of(model, hp, ctx0, seqs, N);
    ggml_tensor *out =
        records == 1
            ? run_one_record(f, model, ctx0, n_threads, batch)
            : run_records(f, model, ctx0, n_threads, batch,
                          eval_layers_per_record(census, hp.n_layer, S), work);
    copy_logits(batch, seqs, out, logits);

    if (mem_per_token == 0) {
        mem_per_token = ggml_used_mem(ctx0) / N;
    }

    ggml_free(ctx0);
    return true;
}

bool family_prefault(const family &f, const family_model &model, int n_threads, int n_tokens,
                     size_t mem_per_token) {
    eval_buffer &buf = eval_buffer_of(f);
    const model_hparams hp = record_hparams(f, model);
    const std::vector<eval_shape> shapes = {{std::max(1, n_tokens), 0}};
    if (!reserve(buf, f, hp, n_threads, shapes, mem_per_token)) {
        return false;
    }
    // a fresh page costs a fault on its first write, and a pass writes every
    // arena byte it uses: take those faults now, one write per page
    const size_t bytes = (size_t)std::min<uint64_t>(
        buf.size, std::max<uint64_t>(eval_bytes_needed(f, hp, n_threads, shapes),
                                     (uint64_t)mem_per_token * (uint64_t)std::max(1, n_tokens)));
    volatile char *p = (volatile char *)buf.data;
    for (size_t i = 0; i < bytes; i += 4096) {
        p[i] = 0;
    }
    return true;
}

bool family_eval_one(const family &f, const family_model &model, int n_threads, int n_past,
                     const std::vector<gpt_vocab::id> &embd_inp, std::vector<float> &embd_w,
                     size_t &mem_per_token) {
    std::vector<eval_input> seqs(1);
    seqs[0].ids = &embd_inp;
    seqs[0].n_past = n_past;
    // the caller's logits keep their storage
    std::vector<std::vector<float>> logits(1);
    logits[0].swap(embd_w);
    const bool ok = family_eval(f, model, n_threads, seqs, logits, mem_per_token);
    embd_w.swap(logits[0]);
    return ok;
}
