// Writing and reading the engine's model file: magic, the family's header, the
// vocabulary and the tensor records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum model_family { FAMILY_GPTJ, FAMILY_GPTNEOX, FAMILY_BLOOM };

constexpr uint32_t MODEL_MAGIC = 0x67676d6c;

// Element-type codes of the file: 0 f32, 1 f16, 2 q4_0, 3 q4_1.
enum { FTYPE_F32 = 0, FTYPE_F16 = 1, FTYPE_Q4_0 = 2, FTYPE_Q4_1 = 3 };

// "gptj", "gptneox", "bloom" (the engine's model type words).
const char *family_name(model_family f);
bool family_from_name(const std::string &name, model_family &f);
const char *ftype_name(int32_t ftype);

// Data bytes of a tensor of n elements in a file type; false for an unknown
// type, a block type whose row length is not a multiple of 32, or overflow.
bool ftype_nbytes(int32_t ftype, int64_t ne0, int64_t n, uint64_t &bytes);

struct model_header {
    model_family family = FAMILY_GPTJ;
    int32_t n_vocab = 0;
    int32_t n_embd = 0;
    int32_t n_head = 0;
    int32_t n_layer = 0;
    int32_t n_rot = 0;                 // GPT-J, GPT-NeoX
    int32_t use_parallel_residual = 1; // GPT-NeoX
    int32_t n_mult = 1;                // BLOOM
    int32_t ftype = FTYPE_F16;
};

struct model_record {
    std::string name;
    int32_t n_dims = 0;
    int32_t ne[2] = {1, 1};
    int32_t ftype = 0;
    uint64_t offset = 0; // of the data in the file
    uint64_t nbytes = 0;
};

struct model_info {
    model_header header;
    std::vector<std::string> vocab; // id -> token bytes
    std::vector<model_record> records;
};

// Writes magic, header and vocabulary (vocab.size() must equal n_vocab).
bool model_write_header(FILE *f, const model_header &h, const std::vector<std::string> &vocab);

// Writes one tensor record; data holds its nbytes bytes.
bool model_write_tensor(FILE *f, const std::string &name, int32_t n_dims, int32_t ne0, int32_t ne1,
                        int32_t ftype, const void *data, size_t nbytes);

// Reads header, vocabulary and the records' descriptions (not their data) of a
// file of the given family, checking every length against the file's size.
bool model_read(const std::string &path, model_family family, model_info &info, std::string &err);
