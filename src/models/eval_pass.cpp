// The pass runner shared by every family.
#include "models/eval_pass.h"

#include <algorithm>
#include <climits>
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

// Makes the buffer large enough for a pass of N tokens that needs need bytes:
// grown by the learned figure first, then to the measured need.
bool reserve(eval_buffer &buf, uint64_t need, size_t N, size_t mem_per_token) {
    std::call_once(buf.once, [&buf] { buf.data = malloc(buf.size); });

    if (mem_per_token > 0 && mem_per_token * N > buf.size) {
        const size_t buf_size_new = (size_t)(1.1 * (double)(mem_per_token * N));
        if (!grow(buf, buf_size_new)) {
            return false;
        }
    }
    // the learned figure is linear in N, the scores are not: never let the
    // arena run out while the graph is being built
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

// ---------------------------------------------------------------- graph sizes

int64_t eval_count::at(int n_layer, int n_seqs) const {
    int64_t v = fixed + (int64_t)n_layer * layer;
    if (n_seqs > 1) {
        v += multi_fixed + (int64_t)n_layer * multi_layer;
        v += (int64_t)(n_seqs - 1) * (seq_fixed + (int64_t)n_layer * seq_layer);
    }
    return v;
}

namespace {

// A measuring context: tensor records without their data, laid out as an
// arena would hold them.
struct measuring_context {
    ggml_context *ctx = nullptr;
    measuring_context() {
        ggml_init_params params = {SIZE_MAX, nullptr, true};
        ctx = ggml_init(params);
    }
    ~measuring_context() {
        if (ctx != nullptr) {
            ggml_free(ctx);
        }
    }
    measuring_context(const measuring_context &) = delete;
    measuring_context &operator=(const measuring_context &) = delete;
};

// A model record of the header's shape whose weights and memories have no
// data: enough to build and measure its graph.
struct measuring_model {
    measuring_context weights;
    family_model model;
    bool ok = false;

    measuring_model(const family &f, const model_hparams &header) {
        model_hparams hp = header;
        std::string why;
        ggml_type wtype = GGML_TYPE_F32;
        family_weight_type(hp.f16, wtype);
        model.hp = hp;
        model.ctx = weights.ctx;
        ok = weights.ctx != nullptr && f.derive(hp, why) &&
             family_create_weights(model, hp, family_plan(f, hp, wtype), weights.ctx, why);
    }
    ~measuring_model() { model.ctx = nullptr; } // the context is weights'
};

// The sequences of a pass laid side by side, each in the given memories (the
// model's when none).
std::vector<eval_sequence> sequences_of(const family_model &model,
                                        const std::vector<eval_shape> &shapes,
                                        const std::vector<eval_input> *inputs = nullptr) {
    std::vector<eval_sequence> seqs;
    int first = 0;
    for (size_t s = 0; s < shapes.size(); s++) {
        ggml_tensor *k = inputs != nullptr ? (*inputs)[s].key_memory : nullptr;
        ggml_tensor *v = inputs != nullptr ? (*inputs)[s].value_memory : nullptr;
        seqs.push_back({first, shapes[s].n_tokens, shapes[s].n_past,
                        k != nullptr ? k : model.key_memory, v != nullptr ? v : model.value_memory});
        first += shapes[s].n_tokens;
    }
    return seqs;
}

// The batch record of the sequences, with a fresh [N] tensor of ctx for their ids.
eval_batch batch_of(const model_hparams &hp, ggml_context *ctx,
                    const std::vector<eval_sequence> &seqs) {
    eval_batch batch;
    batch.hp = hp;
    batch.seqs = seqs;
    batch.n_tokens = seqs.back().first + seqs.back().n_tokens;
    batch.ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, batch.n_tokens);
    return batch;
}

// Builds the pass as graph records of per_record layers each (one record
// when that is every layer) and computes each record once it is built (in a
// measuring context: makes its work buffer); returns the logits. Several
// records hand the residual stream [n_embd, N] from one to the next as an
// exact copy in a fresh leaf, so that no record lists another's nodes, and
// share one work buffer of work bytes (measuring: made last, work set to the
// largest need of the records).
ggml_tensor *build_records(const family &f, const family_model &model, ggml_context *ctx,
                           int n_threads, eval_batch &batch, int per_record, size_t &work) {
    const model_hparams &hp = batch.hp;
    const bool measuring = ggml_get_no_alloc(ctx);
    const bool one = per_record >= hp.n_layer;
    ggml_tensor *shared = one || measuring ? nullptr : ggml_new_tensor_1d(ctx, GGML_TYPE_I8, (int)work);
    // the graph record is large; it lives for this call only
    static_assert(sizeof(ggml_cgraph) < 200 * 1024, "graph record size");
    ggml_cgraph gf = {};
    ggml_tensor *out = nullptr;
    // a model without layers still has its one record
    for (int l0 = 0; l0 == 0 || l0 < hp.n_layer; l0 += std::max(1, per_record)) {
        memset(&gf, 0, sizeof(gf));
        gf.n_threads = n_threads;
        if (shared != nullptr) {
            gf.work = shared;
            gf.work_size = ggml_nbytes(shared);
        }
        batch.layer_begin = l0;
        batch.layer_end = std::min(hp.n_layer, l0 + per_record);
        out = f.build(model, ctx, &gf, batch);
        if (!batch.ends_pass()) {
            batch.hidden = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.n_embd, batch.n_tokens);
            out = ggml_cpy(ctx, out, batch.hidden);
        }
        ggml_build_forward_expand(&gf, out);
        if (measuring) {
            work = std::max(work, ggml_graph_work_size(&gf));
            // the executor's work buffer has a 32-bit extent
            if (work > INT_MAX) {
                return nullptr;
            }
            if (one) {
                ggml_graph_compute(ctx, &gf);
            }
            continue;
        }
        if (l0 == 0 && f.pass_lines != nullptr) {
            f.pass_lines(model);
        }
        ggml_graph_compute(ctx, &gf);
    }
    if (measuring && !one && work > 0) {
        ggml_new_tensor_1d(ctx, GGML_TYPE_I8, (int)work);
    }
    return out;
}

// What a pass needs: the arena bytes of all its tensors and the bytes of its
// work buffer (beyond INT_MAX: the pass cannot run, and bytes are not all
// counted); not ok when there was no context to measure it in.
struct pass_size {
    bool ok = false;
    uint64_t bytes = 0;
    size_t work = 0;
};

// Measures the pass of the sequences by building it in a measuring context.
pass_size measure_pass(const family &f, const family_model &model, const model_hparams &hp,
                       int n_threads, const std::vector<eval_sequence> &seqs, int per_record) {
    pass_size p;
    measuring_context m;
    if (m.ctx == nullptr) {
        return p;
    }
    eval_batch batch = batch_of(hp, m.ctx, seqs);
    build_records(f, model, m.ctx, n_threads, batch, per_record, p.work);
    p.ok = true;
    p.bytes = ggml_used_mem(m.ctx);
    return p;
}

// The node and leaf counts of the one record of a pass over n_layer layers
// of S sequences of two tokens each (one token may list fewer), measured.
bool count_record(const family &f, const family_model &model, int n_layer, int S, int64_t &nodes,
                  int64_t &leafs) {
    measuring_context m;
    if (m.ctx == nullptr) {
        return false;
    }
    model_hparams hp = model.hp;
    hp.n_layer = n_layer;
    eval_batch batch = batch_of(hp, m.ctx, sequences_of(model, std::vector<eval_shape>(S, {2, 0})));
    std::unique_ptr<ggml_cgraph> gf(new ggml_cgraph());
    ggml_build_forward_expand(gf.get(), f.build(model, m.ctx, gf.get(), batch));
    nodes = gf->n_nodes;
    leafs = gf->n_leafs;
    return true;
}

// Splits the values measured with one and two layers into fixed + per layer.
void split_layers(int64_t at1, int64_t at2, int64_t &fixed, int64_t &layer) {
    layer = at2 - at1;
    fixed = at1 - layer;
}

// A count measured for one, two and three sequences with one and two layers.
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

eval_graph_counts measure_counts(const family &f, const model_hparams &hp) {
    eval_graph_counts c;
    model_hparams two = hp;
    two.n_layer = 2;
    two.n_ctx = std::max(hp.n_ctx, 2);
    measuring_model m(f, two);
    if (!m.ok) {
        return c;
    }
    int64_t nodes[2][3], leafs[2][3];
    for (int l = 0; l < 2; l++) {
        for (int s = 0; s < 3; s++) {
            if (!count_record(f, m.model, l + 1, s + 1, nodes[l][s], leafs[l][s])) {
                return c;
            }
        }
    }
    c.nodes = count_of(nodes);
    c.leafs = count_of(leafs);
    c.ok = true;
    return c;
}

// The header as a key: every value but the layer count and the context,
// which change no record's counts.
std::vector<int32_t> counts_key(const model_hparams &hp) {
    model_hparams k = hp;
    k.n_layer = 0;
    k.n_ctx = 0;
    static_assert(sizeof(model_hparams) % sizeof(int32_t) == 0, "header of 32-bit values");
    std::vector<int32_t> key(sizeof(k) / sizeof(int32_t));
    memcpy(key.data(), &k, sizeof(k));
    return key;
}

} // namespace

const eval_graph_counts &eval_graph_counts_of(const family &f, const model_hparams &hp) {
    static std::mutex mutex;
    static std::map<std::pair<const family *, std::vector<int32_t>>, eval_graph_counts> cache;
    const auto key = std::make_pair(&f, counts_key(hp));
    std::lock_guard<std::mutex> lock(mutex);
    auto it = cache.find(key);
    if (it == cache.end()) {
        const eval_graph_counts c = measure_counts(f, hp);
        if (!c.ok) {
            static const eval_graph_counts none;
            return none; // measured again on the next call
        }
        it = cache.emplace(key, c).first;
    }
    return it->second;
}

int eval_max_layers(const eval_graph_counts &c) {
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
bool record_fits(const eval_graph_counts &c, int n_layer, int S, bool handovers) {
    const int64_t room = GGML_MAX_NODES - 1;
    const int64_t nodes = handovers ? 1 : 0, leafs = handovers ? 2 : 0;
    return c.nodes.at(n_layer, S) + nodes <= room && c.leafs.at(n_layer, S) + leafs <= room;
}

// The number of graph records of a pass of S sequences over n_layer layers
// (0: not even one layer fits a record of several).
int records_of(const eval_graph_counts &c, int n_layer, int S) {
    if (!c.ok) {
        return 0;
    }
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

int eval_layers_per_record(const eval_graph_counts &c, int n_layer, int S) {
    const int records = records_of(c, n_layer, S);
    return records == 0 ? 0 : (n_layer + records - 1) / records;
}

int eval_max_sequences(const eval_graph_counts &c) {
    // one layer in a record of several: a pass of any depth can run
    int s = 1;
    while (s < GGML_MAX_NODES && record_fits(c, 1, s + 1, true)) {
        s++;
    }
    return s;
}

uint64_t eval_bytes_needed(const family &f, const model_hparams &hp, int n_threads,
                           const std::vector<eval_shape> &seqs) {
    const eval_graph_counts &counts = eval_graph_counts_of(f, hp);
    const int S = (int)seqs.size();
    measuring_model m(f, hp);
    if (S == 0 || records_of(counts, hp.n_layer, S) == 0 || !m.ok) {
        return UINT64_MAX;
    }
    const int per_record = eval_layers_per_record(counts, hp.n_layer, S);
    const pass_size p = measure_pass(f, m.model, hp, n_threads, sequences_of(m.model, seqs), per_record);
    return p.ok && p.work <= INT_MAX ? p.bytes : UINT64_MAX;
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

// Whether the measure m holds for a pass of the model on n_threads threads
// over the shapes: the same lengths, no position further on.
bool measure_holds(const eval_measured &m, const family_model &model, const model_hparams &hp,
                   int n_threads, const std::vector<eval_shape> &shapes) {
    if (model.generation == 0 || m.generation != model.generation || m.n_threads != n_threads ||
        memcmp(&m.hp, &hp, sizeof(hp)) != 0 || m.shapes.size() != shapes.size()) {
        return false;
    }
    for (size_t s = 0; s < shapes.size(); s++) {
        if (m.shapes[s].n_tokens != shapes[s].n_tokens || m.shapes[s].n_past < shapes[s].n_past) {
            return false;
        }
    }
    return true;
}

// Measures what a pass over the shapes needs, or finds it measured: at a
// position rounded up (each sequence's, within its context), so that the
// passes of the next positions find it too. Every tensor grows with the
// positions or stays, so the measure bounds them.
pass_size pass_needs(eval_buffer &buf, const family &f, const family_model &model,
                     const model_hparams &hp, int n_threads, const std::vector<eval_shape> &shapes,
                     const std::vector<eval_input> *inputs, int per_record) {
    if (measure_holds(buf.measured, model, hp, n_threads, shapes)) {
        return {true, buf.measured.bytes, buf.measured.work};
    }
    const int step = 64;
    std::vector<eval_shape> ceiling = shapes;
    for (eval_shape &s : ceiling) {
        s.n_past = std::min(hp.n_ctx - s.n_tokens, (s.n_past / step + 1) * step);
    }
    const pass_size p =
        measure_pass(f, model, hp, n_threads, sequences_of(model, ceiling, inputs), per_record);
    if (p.ok && p.work <= INT_MAX) {
        buf.measured = {model.generation, hp, n_threads, ceiling, p.bytes, p.work};
    }
    return p;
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

    // the sequences, and the graph records they take
    std::vector<eval_shape> shapes;
    if (!check_batch(name, hp, model.memory_type, seqs, shapes)) {
        return false;
    }
    const int S = (int)seqs.size();
    const eval_graph_counts &counts = eval_graph_counts_of(f, hp);
    if (!counts.ok) {
        fprintf(stderr, "%s: not enough memory to measure the family's graph\n", name);
        return false;
    }
    const int per_record = eval_layers_per_record(counts, hp.n_layer, S);
    if (records_of(counts, hp.n_layer, S) == 0) {
        fprintf(stderr, "%s: a pass of %d sequences exceeds the graph's %d nodes\n", name, S,
                GGML_MAX_NODES);
        return false;
    }

    // the arena the pass needs, measured, and the buffer that holds it; the
    // ids and the executor's work buffer are tensors with a 32-bit extent
    int64_t n_tokens = 0;
    for (const eval_shape &s : shapes) {
        n_tokens += s.n_tokens;
    }
    const pass_size need = n_tokens > INT32_MAX ? pass_size{true, 0, SIZE_MAX}
                                                : pass_needs(buf, f, model, hp, n_threads, shapes,
                                                             &seqs, per_record);
    if (!need.ok) {
        fprintf(stderr, "%s: not enough memory to measure the family's graph\n", name);
        return false;
    }
    if (need.work > INT_MAX) {
        fprintf(stderr, "%s: the work buffer for %d threads and %lld tokens would exceed 2 GiB\n",
                name, n_threads, (long long)n_tokens);
        return false;
    }
    const int N = (int)n_tokens;
    if (!reserve(buf, need.bytes, (size_t)N, mem_per_token)) {
        return false;
    }
    ggml_init_params params = {buf.size, buf.data};
    ggml_context *ctx0 = ggml_init(params);
    if (ctx0 == nullptr) {
        fprintf(stderr, "%s: ggml_init() failed\n", name);
        return false;
    }

    // [N] ids; [n_vocab, N] (one sequence) or [n_vocab, S] logits
    eval_batch batch = batch_of(hp, ctx0, sequences_of(model, shapes, &seqs));
    for (size_t s = 0; s < seqs.size(); s++) {
        memcpy((int32_t *)batch.ids->data + batch.seqs[s].first, seqs[s].ids->data(),
               (size_t)batch.seqs[s].n_tokens * sizeof(int32_t));
    }
    size_t work = need.work;
    ggml_tensor *out = build_records(f, model, ctx0, n_threads, batch, per_record, work);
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
    const int N = std::min(std::max(1, n_tokens), hp.n_ctx);
    const eval_graph_counts &counts = eval_graph_counts_of(f, hp);
    const int per_record = eval_layers_per_record(counts, hp.n_layer, 1);
    const pass_size need = records_of(counts, hp.n_layer, 1) == 0 ? pass_size{}
                                           : pass_needs(buf, f, model, hp, n_threads, {{N, 0}},
                                                        nullptr, per_record);
    if (!need.ok || need.work > INT_MAX || !reserve(buf, need.bytes, (size_t)N, mem_per_token)) {
        return false;
    }
    // a fresh page costs a fault on its first write, and a pass writes every
    // arena byte it uses: take those faults now, one write per page
    const size_t bytes = (size_t)std::min<uint64_t>(
        buf.size, std::max<uint64_t>(need.bytes, (uint64_t)mem_per_token * (uint64_t)N));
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
