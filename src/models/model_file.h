// The "ggml" model container shared by every family: the magic, the family's
// header fields, the vocabulary and the tensor records. One reader and one
// writer, used by the loaders, the tools and the tests; the header layout and
// the tensor plan come from the family's row.
#pragma once

#include "models/family.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#define MODEL_FILE_MAGIC 0x67676d6cu

// The type codes of the file: 0 f32, 1 f16, 2 q4_0, 3 q4_1.
enum { MODEL_F32 = 0, MODEL_F16 = 1, MODEL_Q4_0 = 2, MODEL_Q4_1 = 3 };

// "f32", "f16", "q4_0", "q4_1", or "?" for any other code.
const char *model_type_name(int32_t code);
// The code of a type name; false for an unknown name.
bool model_type_from_name(const std::string &name, int32_t &code);

// Data bytes of n elements in rows of ne0 of a type code; false for an
// unknown code, a block type whose rows are not whole blocks, or overflow.
bool model_type_nbytes(int32_t code, int64_t ne0, int64_t n, uint64_t &bytes);

// ---------------------------------------------------------------- reading

// One open model file and the position reached in it. Every failure leaves
// its message (without the reader's name) in err and closes the file.
struct model_file {
    std::string path;
    FILE *f = nullptr;
    uint64_t size = 0; // bytes, when the file was opened
    uint64_t pos = 0;  // bytes consumed so far
    // what identifies the file's contents when it was opened
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime = {};
    std::string err;

    model_file() = default;
    model_file(const model_file &) = delete;
    model_file &operator=(const model_file &) = delete;
    ~model_file();
};

void model_file_close(model_file &mf);

// Opens a regular file and checks the magic. Every reader of a model file
// below takes an optional descriptor fd: when it is not -1, the file open
// there is read from its start (a duplicate of it; fd stays the caller's)
// instead of whatever the path names by now, and path names it in messages.
bool model_file_open(model_file &mf, const std::string &path, int fd = -1);

// Opens the same file once more through the descriptor already open, at the
// position reached, and checks that it has not changed since it was opened.
bool model_file_reopen(model_file &mf);

// Checks that the file is the one opened and unchanged: same device, inode,
// size and modification time.
bool model_file_unchanged(model_file &mf);

// Reads the family's header fields, in file order, into hp.
bool model_file_read_header(model_file &mf, const family &f, model_hparams &hp);

// Reads the vocabulary (the count first for a counted family, which must
// equal n_vocab), entry i giving id i; into the maps of vocab when it is not
// null and into texts when that is not null.
bool model_file_read_vocab(model_file &mf, const family &f, int32_t n_vocab, gpt_vocab *vocab,
                           std::vector<std::string> *texts);

// A tensor record's description: what precedes its data.
struct model_record {
    std::string name; // as stored (a zero byte may cut it short for the loaders)
    int32_t n_dims = 0;
    int32_t ne[2] = {1, 1}; // a missing extent counts as 1
    int64_t n_elements = 1;
    int32_t ftype = 0;
    uint64_t offset = 0; // of the data in the file
};

// Reads the next record up to its data: 1 for a record, 0 at the end of the
// file, -1 on a record that cannot be read (n_dims outside 0 ... 2, a
// negative name length, a record cut short).
int model_file_next_record(model_file &mf, model_record &rec);

// Reads n bytes of data into dst, or skips them when dst is null.
bool model_file_read_data(model_file &mf, void *dst, uint64_t n);

// What the tools read of a file: the header, the vocabulary and every
// record's description with its data size (checked against the file size).
struct model_info {
    const family *fam = nullptr;
    model_hparams hp;
    std::vector<std::string> vocab; // id -> token bytes
    struct record {
        model_record rec;
        uint64_t nbytes = 0;
    };
    std::vector<record> records;
};

// The longest context a model of these dimensions can run: its key/value
// memories and a full context's activations must fit 32-bit element counts.
int model_context_limit(const family &f, const model_hparams &hp);

// Reads a file of the given family; err names the problem.
bool model_read(const std::string &path, const family &f, model_info &info, std::string &err,
                int fd = -1);

// The family whose layout the file follows and whose tensor names it holds
// (the first such row), or nullptr with why.
const family *model_file_family(const std::string &path, std::string &why, int fd = -1);

// ---------------------------------------------------------------- loading

// The key/value memory type a tool's --kv-type names: "f32" (the default)
// or "f16"; for any other text false, with why.
bool model_memory_type(const std::string &name, ggml_type &type, std::string &why);

// The common loader: reads the header, the vocabulary and the tensors of a
// file of family f into model and vocab, printing the family's lines; on
// failure one line on standard error. The weights context is stored in the
// model as soon as it exists (and freed with it); the key/value memories are
// of model.memory_type.
// progress, when given, is called on the calling thread as the tensor data
// is read, with the bytes of data read so far and in all.
using model_progress = std::function<void(uint64_t done, uint64_t total)>;
bool model_load(const family &f, const std::string &path, family_model &model, gpt_vocab &vocab,
                int n_ctx, const model_progress &progress = nullptr, int fd = -1);

// Where the loaders and the forward passes print their lines (the loading
// lines, a pass's per-layer lines): standard output unless a program that
// writes something else there sets another stream, or nullptr for none.
FILE *model_lines();
void model_set_lines(FILE *out);

// ---------------------------------------------------------------- writing

// Where a model file's bytes go: a stream (a file opened by the caller) or a
// string in memory. ok turns false at the first failed write.
struct model_sink {
    FILE *f = nullptr;
    std::string *mem = nullptr;
    bool ok = true;
    uint64_t written = 0;
};

void model_sink_put(model_sink &out, const void *data, size_t n);
void model_sink_i32(model_sink &out, int32_t v);

// Writes the magic, the family's header fields (as given, unchecked) and the
// vocabulary (with its count for a counted family).
void model_write_header(model_sink &out, const family &f, const model_hparams &hp,
                        const std::vector<std::string> &vocab);

// Writes one tensor record.
void model_write_tensor(model_sink &out, const std::string &name, int32_t n_dims,
                        const int32_t *ne, int32_t ftype, const void *data, size_t nbytes);

// A model to write with deterministic random weights and a synthetic
// vocabulary ("t0", "t1", ...): the same description gives the same bytes on
// every machine.
struct model_spec {
    const family *fam = nullptr;
    model_hparams hp; // hp.f16 is the weight type code
    uint64_t seed = 1;
};

// A small valid model of the family with weights of the type code: the row's
// tiny header.
model_spec tiny_spec(const family &f, int32_t type);
// The same by model type word (no family for a word that names none).
model_spec tiny_spec(const std::string &family_name, int32_t type);

// Whether a complete file can be written for the description (every size
// checked before it is formed); why says what is wrong otherwise.
bool model_spec_valid(const model_spec &spec, std::string &why);

// The synthetic vocabulary of n entries.
std::vector<std::string> model_spec_vocab(int32_t n);

// Writes the whole file of a valid description.
void model_write_spec(model_sink &out, const model_spec &spec);

// The whole file of a valid description, in memory.
std::string model_bytes(const model_spec &spec);
