// A chat model's prompt: its chat template rendered over the conversation
// (with the tokenizer's bos_token and eos_token, as transformers renders
// it), and the text made ids with the template's control markers as their
// special tokens.
#pragma once

#include "text/chat_template.h"
#include "text/text_tokenizer.h"

#include <cstdint>
#include <string>
#include <vector>

struct chat_format {
    chat_template tmpl;
    std::string where; // where the template came from, for messages
    const std::string *bos_token = nullptr, *eos_token = nullptr; // the tokenizer's, when it names them
    std::vector<int32_t> end_of_turn; // ids that end the assistant's turn
};

// The largest template file read.
constexpr uint64_t chat_template_limit = 1u << 20;

// The chat format of a model: the template in template_path when it is not
// empty, else the one the tokenizer carries. A tokenizer without one gets a
// message that names the missing template and the option. The end of a turn
// is the tokenizer's eos_token, and the usual end-of-turn markers the
// template writes (<|im_end|>, <|eot_id|>, <|end|>, <end_of_turn>) that are
// special tokens. tok must outlive f.
bool chat_format_load(const text_tokenizer &tok, const std::string &template_path, chat_format &f,
                      std::string &err);

// The prompt text of a conversation: messages is a list of dictionaries
// (role, content, ...). A template that raises gives its message.
bool chat_render(const chat_format &f, const chat_value &messages, bool add_generation_prompt,
                 std::string &out, std::string &err);

// The ids of a rendered prompt: encoded as any text, so that the control
// markers written in it are their added tokens.
bool chat_encode(const text_tokenizer &tok, const std::string &text, std::vector<int32_t> &ids,
                 std::string &err);

// A conversation held in a model's key/value memory: each user turn is the
// whole conversation rendered anew, and what the memory already holds (the
// text of every id fed or drawn) is not fed again. A template that renders
// earlier turns otherwise than they were fed (it trims an answer, drops an
// old turn) makes the memory start over with the whole render.
class chat_conversation {
  public:
    // A system message given leads every render.
    chat_conversation(const chat_format &f, const text_tokenizer &tok, const std::string &system = "");

    // The ids to feed for the user's text: after the memory's (restart
    // false) or, when the render no longer begins with what it holds, the
    // whole render after emptying it (restart true). A template that raises
    // leaves the conversation as it was.
    bool user_turn(const std::string &text, std::vector<int32_t> &ids, bool &restart, std::string &err);

    // The answer to the last turn: the ids drawn (the memory holds them, the
    // id that ended the turn too) and its text as shown.
    void answered(const std::vector<int32_t> &drawn, const std::string &shown);

    // The memory was emptied: the conversation starts over (the system
    // message stays).
    void clear();

    const chat_value &messages() const { return messages_; }

  private:
    const chat_format &f_;
    const text_tokenizer &tok_;
    std::string system_;
    chat_value messages_;
    std::string held_; // the text of the ids the memory holds
};
