// The pass runner shared by every family: the process-wide evaluation
// buffer of each family, one generic evaluation over a family's row for one
// or more sequences (check, size, build the graph records, run, copy the
// logits), and the graph constants it sizes its arena by, measured from the
// family's build function.
#pragma once

#include "ggml.h"
#include "models/family.h"
#include "models/model_file.h"
#include "utils.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// One sequence's share of a batch, for the bounds.
struct eval_shape {
    int n_tokens;
    int n_past;
};

// What the last pass measured needs, and what it holds for: a pass of the
// same loaded model (its generation) on as many threads, of sequences as
// long, none at a later position.
struct eval_measured {
    uint64_t generation = 0;
    model_hparams hp;
    int n_threads = 0;
    std::vector<eval_shape> shapes;
    uint64_t bytes = 0; // arena bytes, the work buffer included
    size_t work = 0;    // the work buffer's bytes (several records share one)
};

// A family's evaluation buffer: allocated on the first pass (once, whatever
// the number of threads that race for it), grown when a batch needs more,
// never shrunk and never freed.
struct eval_buffer {
    const char *name = nullptr; // the row's eval name, printed at the start of its messages
    size_t size = 0;            // buf_size
    void *data = nullptr;       // buf
    std::once_flag once;
    eval_measured measured;
};

// The buffer of a family's passes, made on first use with the row's size.
eval_buffer &eval_buffer_of(const family &f);

// ---------------------------------------------------------------- evaluation

// Runs one forward pass of the sequences: checks the batch, grows the buffer
// when needed, builds and runs the graph, prints the family's per-pass lines,
// copies the logits of each sequence's last position into logits[s] and,
// when mem_per_token is 0, sets it to the arena bytes used per token.
bool family_eval(const family &f, const family_model &model, int n_threads,
                 const std::vector<eval_input> &seqs, std::vector<std::vector<float>> &logits,
                 size_t &mem_per_token);

// Sizes the buffer for a pass of n_tokens tokens at position 0, as family_eval
// would, and writes to every page of it that such a pass uses, so that the
// pass does not wait for the system to map them.
bool family_prefault(const family &f, const family_model &model, int n_threads, int n_tokens,
                     size_t mem_per_token);

// The same for one sequence at n_past in the model's own memory: the
// families' <family>_eval.
bool family_eval_one(const family &f, const family_model &model, int n_threads, int n_past,
                     const std::vector<gpt_vocab::id> &embd_inp, std::vector<float> &embd_w,
                     size_t &mem_per_token);

// ---------------------------------------------------------------- graph sizes

// A count of the pass's graph, for n_layer layers and S sequences:
// fixed + n_layer * layer for one sequence; from the second sequence on each
// adds seq_fixed + n_layer * seq_layer, after a one-time multi_fixed +
// n_layer * multi_layer.
struct eval_count {
    int64_t fixed = 0, layer = 0;
    int64_t multi_fixed = 0, multi_layer = 0;
    int64_t seq_fixed = 0, seq_layer = 0;
    int64_t at(int n_layer, int n_seqs) const;
};

// The node and leaf counts of a model's pass, measured by building its graph
// for one and two layers of one, two and three sequences in a measuring
// context.
struct eval_graph_counts {
    bool ok = false; // measured (there was memory for the records)
    eval_count nodes, leafs;
};

// The counts for the header, measured once per process and header; not ok
// (and measured again next time) when there was no memory to measure.
const eval_graph_counts &eval_graph_counts_of(const family &f, const model_hparams &hp);

// The most layers whose graph for one sequence stays inside the library's
// node and leaf lists.
int eval_max_layers(const eval_graph_counts &c);

// The layers of each graph record of a pass of S sequences over n_layer
// layers: n_layer when the pass fits one record, else as few records of even
// sizes as the node and leaf lists allow (the last may be shorter); 0 when
// not even one layer fits.
int eval_layers_per_record(const eval_graph_counts &c, int n_layer, int S);

// The most sequences a pass can hold: those whose graph of one layer fits a
// record (a deeper pass runs as several records).
int eval_max_sequences(const eval_graph_counts &c);

// The arena bytes a pass of these sequences uses on n_threads threads,
// measured by building it in a measuring context on a record of the
// header's shape (F32 memories): every tensor with its data and the
// executor's work buffer.
// UINT64_MAX when it cannot be measured (no memory, or a pass the graph
// lists or the work buffer's extent cannot hold).
uint64_t eval_bytes_needed(const family &f, const model_hparams &hp, int n_threads,
                           const std::vector<eval_shape> &seqs);

// A family's spec'd entry points, <fam>_model_load and <fam>_eval, as thin
// names over its row fam_family().
#define FAMILY_ENTRY_POINTS(fam)                                                                  \
    bool fam##_model_load(const std::string &fname, fam##_model &model, gpt_vocab &vocab,         \
                          int n_ctx) {                                                            \
        return model_load(fam##_family(), fname, model, vocab, n_ctx);                            \
    }                                                                                             \
    bool fam##_eval(const fam##_model &model, int n_threads, int n_past,                          \
                    const std::vector<gpt_vocab::id> &embd_inp, std::vector<float> &embd_w,       \
                    size_t &mem_per_token) {                                                      \
        return family_eval_one(fam##_family(), model, n_threads, n_past, embd_inp, embd_w,        \
                               mem_per_token);                                                    \
    }
