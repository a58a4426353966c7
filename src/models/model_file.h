// Reading the "ggml" model container shared by the three families: the magic,
// the header fields, the vocabulary, the weight-type code, and the tensor
// records that fill the tensors a family created. Every failure prints one
// line on standard error, beginning with the loader's name, and yields false.
#pragma once

#include "ggml.h"
#include "utils.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#define MODEL_FILE_MAGIC 0x67676d6cu

// One open model file and the position reached in it.
struct model_file {
    const char *loader = ""; // name printed at the start of every message
    std::string path;
    FILE *f = nullptr;
    uint64_t size = 0; // file size in bytes at the time it was opened
    uint64_t pos = 0;  // bytes consumed so far
};

// Closes the file if it is open (safe to call more than once).
void model_file_close(model_file &mf);

// Prints the loading line, opens the file and checks the magic.
bool model_file_open(model_file &mf, const char *loader, const std::string &path);

// Closes the file and opens the same path again at the position reached
// (the single-part re-open of the BLOOM loader, with its progress line).
bool model_file_reopen(model_file &mf);

// Reads n signed 32-bit header fields.
bool model_file_read_header(model_file &mf, int32_t *fields, int n);

// Reads the vocabulary: for GPT-J files (counted) a count that must equal
// n_vocab first, then n_vocab entries of length and text.
bool model_file_read_vocab(model_file &mf, gpt_vocab &vocab, int32_t n_vocab, bool counted);

// Checks the header's weight-type code and maps it to an element type.
bool model_file_weight_type(model_file &mf, int32_t f16, ggml_type &wtype);

// Maps a type code of the file (0 f32, 1 f16, 2 q4_0, 3 q4_1) to an element
// type; false for any other code.
bool model_file_type_from_code(int32_t code, ggml_type &type);

// One weight tensor a family creates: its file name, element type, extents
// and the record field that receives it.
struct model_tensor_plan {
    std::string name;
    ggml_type type;
    int n_dims;
    int ne0;
    int ne1;
    ggml_tensor **slot;
};

// The header values the passes depend on, checked together before anything
// is allocated.
struct model_dims {
    int32_t n_vocab;
    int32_t n_ctx;
    int32_t n_embd;
    int32_t n_head;
    int32_t n_layer;
    bool has_rot;    // the family rotates the first n_rot dimensions of each head
    int32_t n_rot;
    int32_t n_ff;    // feed-forward width
    int32_t n_qkv;   // rows of the widest attention projection (n_embd or 3 n_embd)
    ggml_type wtype; // weight element type
    int max_layers;  // most layers the family's graph can hold
};

// Rejects headers the forward pass cannot run: sizes below 1, a head width
// that does not divide n_embd, a bad rotary width, 4-bit rows that are not
// whole blocks, and sizes whose products leave the 32-bit element counts and
// offsets of the tensor library.
bool model_file_check_dims(model_file &mf, const model_dims &d);

// Checks that the rest of the file is large enough to hold every planned
// tensor at least once, so that no memory is allocated for a model the file
// cannot contain.
bool model_file_check_room(model_file &mf, const std::vector<model_tensor_plan> &plan);

// Creates the planned tensors in ctx, in plan order, storing each in its
// slot and registering it under its name.
bool model_file_create_tensors(model_file &mf, ggml_context *ctx,
                               const std::vector<model_tensor_plan> &plan,
                               std::map<std::string, ggml_tensor *> &tensors);

// Creates the key and value memories (F32, n_elements each) and prints the
// memory line.
bool model_file_create_memory(model_file &mf, ggml_context *ctx, int n_elements, int n_mem,
                              ggml_tensor *&key_memory, ggml_tensor *&value_memory);

// Reads the tensor records up to the end of the file into the registered
// tensors, printing the progress line and the model size; every registered
// tensor must have been read at least once. Closes the file.
bool model_file_read_tensors(model_file &mf, const std::map<std::string, ggml_tensor *> &tensors);

// The loaders' arena estimate: a running unsigned 64-bit count to which each
// single-precision term is added in single precision and truncated back.
struct model_ctx_estimate {
    uint64_t size = 0;
    void add(float term) { size = (uint64_t)((float)size + term); }
};

// Prints the arena estimate, checks that the file can hold the planned
// tensors (model_file_check_room) and creates the weights context for them
// and the two memories. The arena gets a small margin over the estimate, so
// that the estimate's single-precision rounding and its per-tensor allowance
// can never leave a tensor of a valid model without room.
ggml_context *model_file_init_context(model_file &mf, uint64_t ctx_size,
                                      const std::vector<model_tensor_plan> &plan);

// The feed-forward width 4 n_embd of the GPT-J and GPT-NeoX blocks. A width
// beyond 32 bits is refused before it is formed; for n_embd below 1 it is 0
// (model_file_check_dims refuses that n_embd).
bool model_file_ff_width(model_file &mf, int32_t n_embd, int32_t &n_ff);

// The loaders' common end: creates the weights context
// (model_file_init_context), the planned tensors and the key and value
// memories of n_embd * n_layer * n_ctx elements, then reads the tensor
// records, after the single-part re-open when reopen is set. ctx is set as
// soon as the context exists, so that a caller can free it on failure.
bool model_file_load_weights(model_file &mf, uint64_t ctx_size,
                             const std::vector<model_tensor_plan> &plan, int n_embd, int n_layer,
                             int n_ctx, bool reopen, ggml_context *&ctx,
                             std::map<std::string, ggml_tensor *> &tensors,
                             ggml_tensor *&key_memory, ggml_tensor *&value_memory);
