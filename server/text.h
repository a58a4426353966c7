// The model's text as the server sees it: the tokenizer that travels with
// the model (its sidecar, or --tokenizer), and each completion's text made
// by the same text stream as generate's, so that the same ids give the same
// text.
#pragma once

#include "driver.h"
#include "text/text_stream.h"
#include "text/text_tokenizer.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct server_text_model {
    text_tokenizer tok;
    bool can_encode = false; // a tokenizer was found: text prompts are taken

    // Text to ids; the tokenizer's cache is shared by every connection.
    bool encode(const std::string &text, std::vector<int32_t> &ids, std::string &err) const;

  private:
    mutable std::mutex mutex_;
};

// The tokenizer of the model at model_path, before the model is loaded (its
// vocabulary size n_vocab read from its header): override_path when given,
// else the sidecar beside the model. A model without a sidecar is served
// with the bytes its own file gives every id and no end of text, which
// server_text_of_vocab fills in once it is loaded; its prompts must then be
// token ids (note says so).
bool server_text_load(server_text_model &t, int32_t n_vocab, const std::string &model_path,
                      const std::string &override_path, std::string &note, std::string &err);
void server_text_of_vocab(server_text_model &t, const gpt_model &model, const std::string &model_path);
