// Writing model files of the three families with deterministic random
// weights and a synthetic vocabulary ("t0", "t1", ...): the same description
// gives the same bytes on every machine. Used by the gen_model tool and by the
// tests, which also compose crafted files from the pieces.
#pragma once

#include <cstdint>
#include <string>

struct model_spec {
    std::string family = "gptj"; // "gptj", "gptneox" or "bloom"
    int32_t n_vocab = 300;
    int32_t n_embd = 64;
    int32_t n_head = 4;
    int32_t n_layer = 2;
    int32_t n_rot = 8;                 // GPT-J and GPT-NeoX
    int32_t n_mult = 32;               // BLOOM
    int32_t use_parallel_residual = 1; // GPT-NeoX
    int32_t ftype = 0;                 // weight type code: 0 f32, 1 f16, 2 q4_0, 3 q4_1
    uint64_t seed = 1;
};

// Whether a complete file can be written for the description; why says what
// is wrong otherwise.
bool model_spec_valid(const model_spec &spec, std::string &why);

// The whole file for a valid description.
std::string model_bytes(const model_spec &spec);

// Appends a little-endian signed 32-bit value.
void model_bytes_i32(std::string &out, int32_t v);

// Appends the magic, the family's header fields (as given, unchecked) and the
// vocabulary (with the count for GPT-J).
void model_bytes_header(std::string &out, const model_spec &spec);

// Appends one tensor record.
void model_bytes_record(std::string &out, int32_t n_dims, const int32_t *ne,
                        const std::string &name, int32_t ftype, const void *data, size_t nbytes);

// Writes the file for a valid description; false with why set otherwise.
bool model_write_file(const model_spec &spec, const std::string &path, std::string &why);
