// The shape of a model-loader target: the input is a whole model file; the
// loader reads it by path and must either load it or refuse it with a
// message, never read out of bounds, abort, hang or allocate memory that the
// file cannot justify (run.sh caps single allocations and the process size).
// Each family's target (fuzz_<family>_load.cpp) is this template on its
// loader; seeds.sh writes small valid files of each family and weight type
// (with gen_model) as their seeds.
#pragma once

#include "fuzz_file.h"
#include "ggml.h"
#include "utils.h"

#include <string>

// The context length the loader is given: the one every driver passes.
constexpr int fuzz_model_n_ctx = 512;

template <typename Model>
int fuzz_model_load(const uint8_t *data, size_t size,
                    bool (*load)(const std::string &, Model &, gpt_vocab &, int)) {
    fuzz_file &file = fuzz_memory_file("model");
    const std::string &path = fuzz_write_file(file, data, size);
    Model model;
    gpt_vocab vocab;
    load(path, model, vocab, fuzz_model_n_ctx); // the record frees its context
    return 0;
}
