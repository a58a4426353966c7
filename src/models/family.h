// The model families as rows of one table. A row holds everything in which
// GPT-J, GPT-NeoX and BLOOM differ: the header fields of the file, the tensor
// plan (names, shapes as functions of the header, creation and estimate
// order), the forward pass's build function, and how a published checkpoint
// names the same tensors. The loader, the forward pass, the writer, the
// converter, the tests and the benchmarks all read the row; the graph
// constants the pass needs are measured from the build function itself
// (models/eval_common.h), never written down.
//
// Adding a family: write its build function and its row (models/<family>.cpp),
// and list the row in family_table. Every family shares one model record,
// whose weights are named by their role.
#pragma once

#include "ggml.h"
#include "utils.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <initializer_list>
#include <utility>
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
    int32_t n_positions = 0;           // GPT-2: the learned positions
    int32_t n_head_kv = 0;             // LLaMA: key/value heads, each shared by a group of
                                       // query heads (0: one per query head)
    int32_t rope_theta = 0;            // LLaMA: the rotary base, an f32's bits
    int32_t norm_eps = 0;              // LLaMA: the RMS norm's epsilon, an f32's bits
    int32_t attn_bias = 0;             // LLaMA: the query, key and value projections have biases
    int32_t tied_output = 0;           // LLaMA: the output projection is the token embedding
    int32_t grouped = 0;               // derived: a key/value head serves several query heads
    int32_t f16 = 0;                   // type code of the weight matrices
    int32_t n_ff = 0;                  // derived: the feed-forward width
};

// A header field, in file order: its label in the loader's lines
// ("%s: %-7s = %d") and the value it holds.
struct family_field {
    const char *label;
    int32_t model_hparams::*value;
    bool real = false; // the bits of an f32, printed as a number ("%s: %-7s = %g")
};

// An extent of a planned tensor, as a function of the header.
enum family_dim {
    DIM_ONE,
    DIM_EMBD,
    DIM_QKV, // 3 n_embd
    DIM_FF,
    DIM_VOCAB,
    DIM_POS,
    DIM_KV, // the key/value width: n_head_kv heads (n_embd without them)
};

// The width of a layer's keys and values (and of its rows in the memories).
int32_t family_kv_width(const model_hparams &hp);
// The f32 of a header field that holds one's bits.
float family_real(int32_t bits);
int32_t family_real_bits(float value);

int32_t family_dim_value(family_dim d, const model_hparams &hp);

// How a model tensor is made from a published checkpoint's tensor.
enum family_source {
    SOURCE_COPY,       // as it is
    SOURCE_QKV_PART,   // one of query, key, value out of rows fused per head (part 0, 1, 2)
    SOURCE_QKV_BLOCKS, // rows fused per head into all queries, then all keys, then all values
    SOURCE_TRANSPOSED, // a matrix stored [input, output] (Conv1D), made row by output row
};

struct family_model;
struct model_layer;

// A tensor's slot: a field of the model record (the model's own tensors) or
// of a layer record (layer tensors).
struct family_role {
    ggml_tensor *family_model::*model = nullptr;
    ggml_tensor *model_layer::*layer = nullptr;
    constexpr family_role() = default;
    constexpr family_role(ggml_tensor *family_model::*m) : model(m) {}
    constexpr family_role(ggml_tensor *model_layer::*l) : layer(l) {}
};

struct family_checkpoint {
    const char *name = nullptr; // the checkpoint's name (for layer tensors the part after
                                // the layer prefix); nullptr: the model file's own name
    family_source source = SOURCE_COPY;
    int part = 0;
    bool attention_bias = false; // zeros when the checkpoint's attention has no biases
};

// One tensor of the plan. ne1 DIM_ONE makes an F32 vector; anything else a
// matrix [ne0, ne1] of the weight type (but see keep_f16).
struct family_tensor {
    const char *name;                     // model tensors: the name; layer tensors: the
                                          // part after "<layer prefix><index>"
    family_dim ne0, ne1;
    family_role slot;                     // where the model keeps it
    family_checkpoint checkpoint = {};
    family_dim counted = DIM_ONE;         // the estimate counts this extent instead of
                                          // ne0 (DIM_ONE: ne0 itself)
    // present only when a header value is set (if_set) or not set (if_unset)
    int32_t model_hparams::*if_set = nullptr;
    int32_t model_hparams::*if_unset = nullptr;
    // a matrix kept in f16 where the weight matrices are 4-bit (files written
    // before hold it in their weight type)
    bool keep_f16 = false;
};

// The type of a planned tensor where the weight matrices are of wtype.
ggml_type family_tensor_type(const family_tensor &t, ggml_type wtype);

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
    // when set, in a pass of this one sequence: the logits of every position,
    // [n_tokens][n_vocab]
    std::vector<float> *every_position = nullptr;
};

// The weights of one layer, by role. A family's row names the slots it
// fills; the others stay empty.
struct model_layer {
    ggml_tensor *attn_norm_w = nullptr; // the block's first norm
    ggml_tensor *attn_norm_b = nullptr;
    ggml_tensor *q_w = nullptr, *k_w = nullptr, *v_w = nullptr; // separate projections
    ggml_tensor *q_b = nullptr, *k_b = nullptr, *v_b = nullptr;
    ggml_tensor *qkv_w = nullptr, *qkv_b = nullptr; // fused: query, key, value
    ggml_tensor *o_w = nullptr, *o_b = nullptr;     // attention output
    ggml_tensor *ffn_norm_w = nullptr;              // the feed-forward network's own norm
    ggml_tensor *ffn_norm_b = nullptr;
    ggml_tensor *up_w = nullptr, *up_b = nullptr;   // into the feed-forward width
    ggml_tensor *gate_w = nullptr;                  // gated networks: the gate
    ggml_tensor *down_w = nullptr, *down_b = nullptr; // back to n_embd
};

// A loaded model of any family: the header values, the weights by role, the
// key/value memory and the context that owns them all (freed with the
// record), and every weight by its file name.
struct family_model {
    model_hparams hp; // as read, n_ctx from the loader's caller, n_ff derived

    ggml_tensor *tok_embd = nullptr;    // [n_embd, n_vocab]
    ggml_tensor *pos_embd = nullptr;    // learned positions, [n_embd, n_positions]
    ggml_tensor *embd_norm_w = nullptr; // a norm of the embeddings
    ggml_tensor *embd_norm_b = nullptr;
    ggml_tensor *out_norm_w = nullptr; // the final norm
    ggml_tensor *out_norm_b = nullptr;
    ggml_tensor *output = nullptr; // [n_embd, n_vocab]
    ggml_tensor *output_b = nullptr;

    std::vector<model_layer> layers;

    ggml_tensor *key_memory = nullptr;
    ggml_tensor *value_memory = nullptr;
    // the memories' element type: F32, or F16 when the loader's caller asks
    // for half the memory (each row rounded to halves as it is written)
    ggml_type memory_type = GGML_TYPE_F32;

    ggml_context *ctx = nullptr;
    std::map<std::string, ggml_tensor *> tensors;
    // the loader's, new for every load of the process (0: never loaded): a
    // model loaded where another was freed, at the same addresses, is
    // still told apart from it
    uint64_t generation = 0;

    family_model() = default;
    family_model(const family_model &) = delete;
    family_model &operator=(const family_model &) = delete;
    ~family_model();
};

// A generation no model of the process has had yet.
uint64_t family_new_generation();

// What a row reads of a published checkpoint's config.json; the converter
// gives it. A key with a null value counts as absent; a value of the wrong
// type is refused with the key's name. Every read returns false with err set.
struct family_config {
    std::string err;
    virtual ~family_config() = default;
    // A positive 32-bit count under the first of the names present.
    virtual bool count(std::initializer_list<const char *> names, int32_t &out,
                       bool required = true, int32_t dflt = 0) = 0;
    virtual bool flag(const char *name, bool dflt, bool &out) = 0;
    // in_rope: also searched in rope_parameters (newer configs), after the top level.
    virtual bool number(std::initializer_list<const char *> names, double dflt, double &out,
                        bool in_rope = false) = 0;
    virtual bool text(const char *name, const std::string &dflt, std::string &out,
                      bool in_rope = false) = 0;
    // Every number under one of the names, at the top level and in
    // rope_parameters, with its JSON text.
    virtual bool numbers(std::initializer_list<const char *> names,
                         std::vector<std::pair<double, std::string>> &out) = 0;
    // Whether the key is present (and not null).
    virtual bool has(const char *name) = 0;
    bool refuse(const std::string &why) {
        err = "config.json: " + why;
        return false;
    }
};

// What a checkpoint says beyond the header.
struct family_config_facts {
    bool tied = false;          // the output matrix is the token embedding
    bool attention_bias = true; // the attention projections carry biases
    std::vector<std::string> notes;
};

// A row's mapping of published checkpoints.
struct family_checkpoint_map {
    const char *type = nullptr;           // config.json's model_type
    // Reads config.json into the header (all but f16) and the facts.
    bool (*read_config)(family_config &c, model_hparams &h, family_config_facts &facts) = nullptr;
    const char *layer_prefix = nullptr;   // "h." for "h.3.mlp..."
    const char *dropped_prefix = nullptr; // a prefix some checkpoints add to every name
    std::vector<const char *> buffers{};       // names that hold no weights
    std::vector<const char *> layer_buffers{}; // ... per layer, after the prefix
    const char *tied_duplicate = nullptr; // may repeat the tied output; must then equal it
};

// A row is written with designated initialisers; the members a row may
// leave out have a default ({} or nullptr), the others it must name.
struct family {
    const char *name; // the model type word: "gptj", "gptneox", "bloom"

    // ---- the model file
    std::vector<family_field> header; // in file order
    bool counted_vocab = false;       // a vocabulary count precedes the entries
    bool single_part = false; // prints n_parts and re-opens the file before the tensor records
    // Sets hp.n_ff (0 when it cannot be formed, with the reason in why).
    bool (*derive)(model_hparams &hp, std::string &why) = nullptr;
    std::vector<family_field> derived_lines{}; // printed after the header fields
    std::vector<family_tensor> tensors;       // the model's own, in creation order
    const char *layer_prefix = nullptr;       // "transformer.h."
    std::vector<family_tensor> layer_tensors; // per layer, in creation order
    std::vector<int> estimate_order;          // tensors in the order the estimate adds them
    int objects_fixed = 0, objects_per_layer = 0; // the estimate's allowance of 256 bytes each

    // ---- the forward pass
    const char *eval_name = nullptr; // "gptj_eval": the pass's messages and its buffer
    size_t eval_buffer_size = 0;     // the buffer's first size
    // The network for a batch in ctx: the logits [n_vocab, N or S], or the
    // residual stream of a record that does not end the pass.
    ggml_tensor *(*build)(const family_model &model, ggml_context *ctx, ggml_cgraph *gf,
                          const eval_batch &batch) = nullptr;
    // Prints the family's per-pass lines, once per pass after its graph is built.
    void (*pass_lines)(const family_model &model) = nullptr;
    // Header values that change the graph's shape (besides its sizes).
    std::vector<int32_t model_hparams::*> graph_flags{};

    // ---- models written for tests and benchmarks
    model_hparams tiny;  // small and valid
    model_hparams bench{}; // a benchmark's shape (weight type aside)

    // ---- published checkpoints
    family_checkpoint_map checkpoint;

    // The token embedding and the output projection (the embedding itself
    // when the row has no output tensor).
    const family_tensor &embedding() const;
    const family_tensor &output() const;
};

// Whether the header gives the model the tensor.
bool family_tensor_present(const family_tensor &t, const model_hparams &hp);

// The slot of a planned tensor in a model (layer: the layer's index, or -1).
ggml_tensor *&family_slot(const family_tensor &t, family_model &m, int layer);

// The rows: GPT-J, GPT-NeoX, BLOOM, GPT-2, LLaMA.
const std::vector<const family *> &family_table();
// Whether main runs the family: the first three, main's own.
bool family_in_main(const family &f);
// Adds a row to the table and takes it out again (a test's family).
void family_register(const family &f);
void family_unregister(const family &f);

// The row of a model type word (case-sensitive), or nullptr.
const family *family_find(const std::string &name);
// The row of a checkpoint's model_type, or nullptr.
const family *family_find_checkpoint(const std::string &model_type);
// The model type words, "gptj, gptneox or bloom", for messages.
std::string family_names_text();

// A small header for the row's tiny model (tests and benchmarks).
model_hparams family_tiny(int32_t n_vocab, int32_t n_embd, int32_t n_head, int32_t n_layer,
                          int32_t n_rot, int32_t n_mult);

// The benchmarks' shape of the three first families, with their vocabulary:
// 1024 wide, 16 heads, 24 layers, a rotary width of 16, n_mult 256.
model_hparams family_bench(int32_t n_vocab);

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
// count in single precision and truncated back; the key/value memory (of
// memory_type elements); then the object allowance.
uint64_t family_ctx_estimate(const family &f, const model_hparams &hp, ggml_type wtype,
                             ggml_type memory_type = GGML_TYPE_F32);

// Creates the planned tensors in ctx, in plan order, and then the key and
// value memories (F32, n_embd * n_layer * n_ctx each): every tensor goes to
// its slot in the record (whose layers are resized to the plan) and, by name,
// to the record's map; the memories are cleared (family_clear_memory). why
// names what did not fit.
bool family_create_weights(family_model &model, const model_hparams &hp,
                           const std::vector<model_tensor_plan> &plan, ggml_context *ctx,
                           std::string &why);

// The arena bytes of the planned tensors and the memories, measured by
// making them in a measuring context (UINT64_MAX when none could be had).
uint64_t family_weights_bytes(const model_hparams &hp, const std::vector<model_tensor_plan> &plan,
                              ggml_type memory_type);

// The arena bytes of one more key memory and value memory of the header's
// shape and that element type, measured the same way.
uint64_t family_memories_bytes(const model_hparams &hp, ggml_type memory_type);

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

// A family's entry points: its record's name <fam>_model, the loader
// <fam>_model_load and the pass <fam>_eval (thin names over the row, defined
// by FAMILY_ENTRY_POINTS) and its row.
#define FAMILY_DECLARATIONS(fam)                                                                  \
    using fam##_model = family_model;                                                             \
    bool fam##_model_load(const std::string &fname, fam##_model &model, gpt_vocab &vocab,         \
                          int n_ctx);                                                             \
    bool fam##_eval(const fam##_model &model, int n_threads, int n_past,                          \
                    const std::vector<gpt_vocab::id> &embd_inp, std::vector<float> &embd_w,       \
                    size_t &mem_per_token);                                                       \
    const family &fam##_family();

// ---------------------------------------------------------------- checkpoint helpers

// The note of an activation other than the tanh GELU, which the engine computes.
void family_note_gelu(const std::string &activation, std::vector<std::string> &notes);
// The note of a layer-norm epsilon other than 1e-5, which the engine computes.
void family_note_norm_eps(double eps, std::vector<std::string> &notes);
// Refuses a feed-forward width under key other than 4 * n_embd (absent: fine);
// embd names n_embd in the message.
bool family_config_ff_four(family_config &c, const char *key, const char *embd,
                           const model_hparams &h);
