// Conversion of a published checkpoint directory (config.json, safetensors
// weights, byte-level BPE tokenizer files) into the engine's model file.
#pragma once

#include "model_file.h"

#include <cstdio>
#include <string>

// The engine family of the checkpoint's config.json ("gptj", "gpt_neox", "bloom").
bool checkpoint_family(const std::string &dir, model_family &family, std::string &err);

// Writes the model file; ftype is FTYPE_F32 or FTYPE_F16 for the weight
// matrices (vectors are always f32). Progress lines go to log when it is not
// null. Nothing is left at out on failure.
bool convert_checkpoint(const std::string &dir, const std::string &out, int32_t ftype, FILE *log,
                        std::string &err);
