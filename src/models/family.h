// The model families as rows of one table. A row holds everything in which
// GPT-J, GPT-NeoX and BLOOM differ: the header fields of the file, the tensor
// plan (names, shapes as functions of the header, creation and estimate
// order), the forward pass's build function, and how a published checkpoint
// names the same tensors. The loader, the forward pass, the writer, the
// converter, the tests and the benchmarks all read the row; the graph
// constants the pass needs are measured from the build function itself
// (models/eval_common.h), never written down.
//
// Adding a family: write its model and layer records, its build function and
// its row (models/<family>.cpp), and list the row in family_table.
#pragma once

#include "ggml.h"
#include "utils.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

// Every value a family's header may hold, and what the loader derives from it.
struct model_hparams {
    int32_t n_vocab = 0;
    int32_t n_ctx = 0; // not in the file: given by the loader's caller
    int32_t n_embd = 0;
    int32_t n_head = 0;
    int32_t n_layer = 0;
    int32_t n_rot = 0;                 // GPT-J, GPT-NeoX
    int32_t n_mult = 0;                // BLOOM
    int32_t use_parallel_residual = 1; // GPT-NeoX
    int32_t f16 = 0;                   // type code of the weight matrices
    int32_t n_ff = 0;                  // derived: the feed-forward width
};

// A header field, in file order: its label in the loader's lines
// ("%s: %-7s = %d") and the value it holds.
struct family_field {
    const char *label;
    int32_t model_hparams::*value;
};

// An extent of a planned tensor, as a function of the header.
enum family_dim { DIM_ONE, DIM_EMBD, DIM_QKV /* 3 n_embd */, DIM_FF, DIM_VOCAB };

int32_t family_dim_value(family_dim d, const model_hparams &hp);

// How a model tensor is made from a published checkpoint's tensor.
enum family_source {
    SOURCE_COPY,       // as it is
    SOURCE_QKV_PART,   // one of query, key, value out of rows fused per head (part 0, 1, 2)
    SOURCE_QKV_BLOCKS, // rows fused per head into all queries, then all keys, then all values
};

struct family_checkpoint {
    const char *name = nullptr; // the checkpoint's name (for layer tensors the part after
                                // the layer prefix); nullptr: the model file's own name
    family_source source = SOURCE_COPY;
    int part = 0;
    bool attention_bias = false; // zeros when the checkpoint's attention has no biases
};

// One tensor of the plan. ne1 DIM_ONE makes an F32 vector; anything else a
// matrix [ne0, ne1] of the weight type.
struct family_tensor {
    const char *name;                     // model tensors: the name; layer tensors: the
                                          // part after "<layer prefix><index>"
    family_dim ne0, ne1;
    ggml_tensor **(*slot)(void *record);  // the field of the model or layer record
    family_checkpoint checkpoint = {};
    family_dim counted = DIM_ONE;         // the estimate counts this extent instead of
                                          // ne0 (DIM_ONE: ne0 itself)
};

// The tokens of one pass: one or more sequences side by side as the columns
// of every weight product, each at its own position with its own key/value
// memory.
struct eval_sequence {
    int first;    // column of its first token
    int n_tokens; // N
    int n_past;   // positions already in its memory
    ggml_tensor *key_memory;
    ggml_tensor *value_memory;
};

// A pass too large for one graph record runs as several records in order,
// each over a range of the layers; a record after the first continues from
// the residual stream the one before it left.
struct eval_batch {
    model_hparams hp; // the model's, feed-forward width included
    ggml_tensor *ids; // [n_tokens] I32: the sequences' ids one after the other
    int n_tokens;
    std::vector<eval_sequence> seqs;
    int layer_begin = 0;          // the record's layers: layer_begin ... layers_end() - 1
    int layer_end = -1;           // -1: up to the last layer
    ggml_tensor *hidden = nullptr; // [n_embd, n_tokens] entering layer_begin; nullptr: the
                                   // record starts with the token embeddings

    int layers_end() const { return layer_end < 0 ? hp.n_layer : layer_end; }
    // The record ends the pass: its result is the logits, not the residual stream.
    bool ends_pass() const { return layers_end() == hp.n_layer; }
};

// One sequence of a pass, as a caller gives it: its new ids, the positions
// already in its memory, and the memory (none: the model's own).
struct eval_input {
    const std::vector<gpt_vocab::id> *ids;
    int n_past;
    ggml_tensor *key_memory = nullptr;
    ggml_tensor *value_memory = nullptr;
};

// What the generic code reaches in every family's record.
struct family_record_parts {
    ggml_context **ctx;
    std::map<std::string, ggml_tensor *> *tensors;
    ggml_tensor **key_memory;
    ggml_tensor **value_memory;
};

// Operations on a family's record, made once per record type by
// family_record_ops_of<Model>().
struct family_record_ops {
    void *(*create)();
    void (*destroy)(void *record);
    void (*set_hparams)(void *record, const model_hparams &hp);
    model_hparams (*hparams)(const void *record);
    void (*resize_layers)(void *record, int n_layer);
    void *(*layer)(void *record, int il);
    family_record_parts (*parts)(void *record);
};

struct eval_buffer;

struct family {
    const char *name; // the model type word: "gptj", "gptneox", "bloom"

    // ---- the model file
    std::vector<family_field> header; // in file order
    bool counted_vocab;               // a vocabulary count precedes the entries
    bool single_part; // prints n_parts and re-opens the file before the tensor records
    // Sets hp.n_ff (0 when it cannot be formed, with the reason in why).
    bool (*derive)(model_hparams &hp, std::string &why);
    std::vector<family_field> derived_lines; // printed after the header fields
    std::vector<family_tensor> tensors;       // the model's own, in creation order
    const char *layer_prefix;                 // "transformer.h."
    std::vector<family_tensor> layer_tensors; // per layer, in creation order
    int embedding;                            // index in tensors of the token embedding
    int output;                               // ... and of the output projection
    std::vector<int> estimate_order;          // tensors in the order the estimate adds them
    int objects_fixed, objects_per_layer;     // the estimate's allowance of 256 bytes each

    // ---- the forward pass
    eval_buffer *buffer;
    ggml_tensor *(*build)(const void *record, ggml_context *ctx, ggml_cgraph *gf,
                          const eval_batch &batch);
    // Prints the family's per-pass lines, once per pass after its graph is built.
    void (*pass_lines)(const void *record);
    // Header values that change the graph's shape (besides its sizes).
    std::vector<int32_t model_hparams::*> graph_flags;

    // ---- the record
    family_record_ops record;

    // ---- small models for tests and benchmarks
    model_hparams tiny;

    // ---- published checkpoints
    const char *checkpoint_type;           // config.json's model_type
    const char *checkpoint_layer_prefix;   // "h." for "h.3.mlp..."
    const char *checkpoint_dropped_prefix; // a prefix some checkpoints add to every name
    std::vector<const char *> checkpoint_buffers;       // names that hold no weights
    std::vector<const char *> checkpoint_layer_buffers; // ... per layer, after the prefix
    const char *checkpoint_tied_duplicate; // may repeat the tied output; must then equal it
};

// The rows: GPT-J, GPT-NeoX, BLOOM.
const std::vector<const family *> &family_table();

// The row of a model type word (case-sensitive), or nullptr.
const family *family_find(const std::string &name);
// The row of a checkpoint's model_type, or nullptr.
const family *family_find_checkpoint(const std::string &model_type);
// The model type words, "gptj, gptneox or bloom", for messages.
std::string family_names_text();

// A small header for the row's tiny model (tests and benchmarks).
model_hparams family_tiny(int32_t n_vocab, int32_t n_embd, int32_t n_head, int32_t n_layer,
                          int32_t n_rot, int32_t n_mult);

// The feed-forward width 4 n_embd (GPT-J, GPT-NeoX); a width beyond 32 bits
// is refused before it is formed, and n_embd below 1 gives 0.
bool family_ff_four_embd(model_hparams &hp, std::string &why);

// "<name>_model_load", "<name>_eval", "main_<name>".
std::string family_loader_name(const family &f);
std::string family_eval_name(const family &f);
std::string family_driver_name(const family &f);

// A weight tensor of a model, by the plan: its file name, element type and
// extents. Layer tensors come after the model's own, layer by layer.
struct model_tensor_plan {
    std::string name;
    ggml_type type;
    int n_dims;
    int ne0;
    int ne1;
    const family_tensor *entry;
    int layer; // -1 for the model's own tensors
};

// The plan for the header values hp with weight type wtype; hp.n_ff must be
// derived.
std::vector<model_tensor_plan> family_plan(const family &f, const model_hparams &hp,
                                           ggml_type wtype);

// The loaders' arena estimate: the plan's terms in the family's estimate
// order, each a single-precision product added to a running unsigned 64-bit
// count in single precision and truncated back; the key/value memory; then
// the object allowance.
uint64_t family_ctx_estimate(const family &f, const model_hparams &hp, ggml_type wtype);

// Creates the planned tensors in ctx, in plan order, and then the key and
// value memories (F32, n_embd * n_layer * n_ctx each): every tensor goes to
// its slot in the record (whose layers are resized to the plan) and, by name,
// to the record's map; the memories are cleared (family_clear_memory). why
// names what did not fit.
bool family_create_weights(const family &f, void *record, const model_hparams &hp,
                           const std::vector<model_tensor_plan> &plan, ggml_context *ctx,
                           std::string &why);

// Writes zeros over a key/value memory (several threads for a large one), so
// that its pages are in place before the first pass: a pass would otherwise
// take a page fault for every new position it stores, one per layer for each
// memory. The caller's memory is touched as a full-context run would touch it.
void family_clear_memory(ggml_tensor *memory);

// Maps a type code of the file (0 f32, 1 f16, 2 q4_0, 3 q4_1) to an element
// type; false for any other code.
bool family_weight_type(int32_t code, ggml_type &type);

// Checks the header values a forward pass needs (every header of the family,
// whether read or about to be written): sizes below 1, a head width that does
// not divide n_embd, a bad rotary width, 4-bit rows that are not whole
// blocks, and sizes whose products leave the library's 32-bit element counts
// and offsets. hp.n_ff must be derived. why says what is wrong.
bool family_check_header(const family &f, const model_hparams &hp, std::string &why);

// A family's entry points, declared in its header after its records: the
// loader <fam>_model_load and the pass <fam>_eval (thin names over the row,
// defined by FAMILY_ENTRY_POINTS), its build function and its row.
#define FAMILY_DECLARATIONS(fam)                                                                  \
    bool fam##_model_load(const std::string &fname, fam##_model &model, gpt_vocab &vocab,         \
                          int n_ctx);                                                             \
    bool fam##_eval(const fam##_model &model, int n_threads, int n_past,                          \
                    const std::vector<gpt_vocab::id> &embd_inp, std::vector<float> &embd_w,       \
                    size_t &mem_per_token);                                                       \
    ggml_tensor *fam##_build(const fam##_model &model, ggml_context *ctx, ggml_cgraph *gf,        \
                             const eval_batch &batch);                                            \
    const family &fam##_family();

// ---------------------------------------------------------------- record glue

template <class T> struct family_member_class;
template <class C, class V> struct family_member_class<V C::*> {
    using type = C;
};

// The slot of a tensor field: family_slot<&gptj_model::wte>.
template <auto Field> ggml_tensor **family_slot(void *record) {
    using C = typename family_member_class<decltype(Field)>::type;
    return &(static_cast<C *>(record)->*Field);
}

#define FAMILY_DETECT_FIELD(f)                                                                    \
    template <class M, class = void> struct family_has_##f : std::false_type {};                  \
    template <class M>                                                                            \
    struct family_has_##f<M, std::void_t<decltype(&M::f)>> : std::true_type {};
FAMILY_DETECT_FIELD(n_rot)
FAMILY_DETECT_FIELD(n_mult)
FAMILY_DETECT_FIELD(use_parallel_residual)
#undef FAMILY_DETECT_FIELD

// Calls f(record field, header value) for every header value the record type
// holds: the fields of the same names.
template <class Model, class R, class H, class F> void family_each_hparam(R &m, H &hp, F f) {
    f(m.n_vocab, hp.n_vocab);
    f(m.n_ctx, hp.n_ctx);
    f(m.n_embd, hp.n_embd);
    f(m.n_head, hp.n_head);
    f(m.n_layer, hp.n_layer);
    f(m.f16, hp.f16);
    if constexpr (family_has_n_rot<Model>::value) {
        f(m.n_rot, hp.n_rot);
    }
    if constexpr (family_has_n_mult<Model>::value) {
        f(m.n_mult, hp.n_mult);
    }
    if constexpr (family_has_use_parallel_residual<Model>::value) {
        f(m.use_parallel_residual, hp.use_parallel_residual);
    }
}

// The record operations of a model record type.
template <class Model> family_record_ops family_record_ops_of() {
    family_record_ops ops;
    ops.create = []() -> void * { return new Model(); };
    ops.destroy = [](void *r) { delete static_cast<Model *>(r); };
    ops.set_hparams = [](void *r, const model_hparams &hp) {
        family_each_hparam<Model>(*static_cast<Model *>(r), hp,
                                  [](int32_t &field, int32_t value) { field = value; });
    };
    ops.hparams = [](const void *r) {
        model_hparams hp;
        family_each_hparam<Model>(*static_cast<const Model *>(r), hp,
                                  [](int32_t field, int32_t &value) { value = field; });
        return hp;
    };
    ops.resize_layers = [](void *r, int n) { static_cast<Model *>(r)->layers.resize(n); };
    ops.layer = [](void *r, int il) -> void * { return &static_cast<Model *>(r)->layers[il]; };
    ops.parts = [](void *r) {
        Model &m = *static_cast<Model *>(r);
        return family_record_parts{&m.ctx, &m.tensors, &m.key_memory, &m.value_memory};
    };
    return ops;
}

// The build function of a record type, for the row.
template <class Model, ggml_tensor *(*Build)(const Model &, ggml_context *, ggml_cgraph *,
                                             const eval_batch &)>
ggml_tensor *family_build_of(const void *record, ggml_context *ctx, ggml_cgraph *gf,
                             const eval_batch &batch) {
    return Build(*static_cast<const Model *>(record), ctx, gf, batch);
}
