// Conversion of a published checkpoint directory (config.json, safetensors
// weights, byte-level BPE tokenizer files) into the engine's model file.
#pragma once

#include "models/model_file.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// The engine family of the checkpoint's config.json (its model_type "gptj",
// "gpt_neox" or "bloom").
bool checkpoint_family(const std::string &dir, const family *&fam, std::string &err);

// Writes the model file and its tokenizer sidecar beside it; ftype is
// MODEL_F32 or MODEL_F16 for the weight matrices (vectors are always f32).
// A line per tensor and the closing lines go to log when it is not null;
// with progress, the bytes written so far and in all go there instead of the
// tensor lines. Nothing is left at out on failure.
bool convert_checkpoint(const std::string &dir, const std::string &out, int32_t ftype, FILE *log,
                        std::string &err,
                        const std::function<void(uint64_t, uint64_t)> &progress = nullptr);

// Writes weight values to a model file: as f32, or as f16 rounded by
// f32_to_f16, through a buffer of halves kept from one write to the next.
struct weight_writer {
    model_sink &sink;
    std::vector<uint16_t> halves;

    explicit weight_writer(model_sink &s) : sink(s) {}
    // Writes n values as type (MODEL_F32 or MODEL_F16); the bytes written.
    size_t put(const float *v, size_t n, int32_t type);
};
