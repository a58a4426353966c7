// Rewrites an f32 or f16 model file with its weight matrices in a 4-bit format.
#pragma once

#include "models/model_file.h"

#include <cstdio>
#include <functional>
#include <string>

// qtype is MODEL_Q4_0 or MODEL_Q4_1. The file's family is found from its
// tensors when fam is null; a family given must be the file's. Every 2-D
// record is quantized (its rows must be multiples of 32 elements) but those
// the family keeps in f16 (keep_f16), which are written as f16; 1-D records
// are written as f32. Sizes and the code histogram go to log when it
// is not null, and last the files written; with progress, the bytes read so
// far and in all go there instead of the lines per tensor. The input's
// tokenizer sidecar is copied beside the output, and a sidecar that stood
// there is removed when the input has none. Nothing is left at out on
// failure. One tensor at a time is held in memory.
bool quantize_model(const std::string &in, const std::string &out, const family *fam,
                    int32_t qtype, FILE *log, std::string &err,
                    const std::function<void(uint64_t, uint64_t)> &progress = nullptr);

inline bool quantize_model(const std::string &in, const std::string &out, const family &fam,
                           int32_t qtype, FILE *log, std::string &err,
                           const std::function<void(uint64_t, uint64_t)> &progress = nullptr) {
    return quantize_model(in, out, &fam, qtype, log, err, progress);
}
