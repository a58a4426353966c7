// The interface the generation driver runs a model family through: its name,
// its loader and its forward pass, over the family's model record.
#pragma once

#include "utils.h"

#include <cstddef>
#include <string>
#include <vector>

template <typename Model> struct gpt_family {
    const char *driver_name; // printed at the start of the driver's messages
    bool (*load)(const std::string &fname, Model &model, gpt_vocab &vocab, int n_ctx);
    bool (*eval)(const Model &model, int n_threads, int n_past,
                 const std::vector<gpt_vocab::id> &embd_inp, std::vector<float> &embd_w,
                 size_t &mem_per_token);
};
