// Text in and out of the server: the model's tokenizer when it has one, and
// the text of one completion as its ids are drawn.
#pragma once

#include "utils.h"

#include <cstdint>
#include <string>
#include <vector>

// What the server knows of the model's text.
struct server_text_model {
    const gpt_vocab *vocab = nullptr;   // the model file's: the bytes of every id
    std::vector<int32_t> end_of_text;   // ids that end a text
    bool can_encode = false;            // a tokenizer turns text prompts into ids

    bool is_end(int32_t id) const;
    bool encode(const std::string &text, std::vector<int32_t> &ids, std::string &err) const;
};

// The text of one completion as its ids are drawn.
class completion_text {
  public:
    completion_text(const server_text_model &model, std::vector<std::string> stops);

    // Takes a drawn id and returns the text it releases; stopped is set when
    // a stop string is complete (the text ends before it).
    std::string push(int32_t id, bool &stopped);
    // The text still held back when the completion ends otherwise.
    std::string finish();

  private:
    const server_text_model &model_;
    std::vector<std::string> stops_;
};
