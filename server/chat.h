// The chat completions API: a request's messages become the model's prompt
// through its chat template, and the answer's documents are the chat forms
// of the completion's (chat.completion, chat.completion.chunk). The rest of
// a request (sampling, stop strings, streaming, slots) runs as a completion.
#pragma once

#include "api.h"

#include "text/chat_prompt.h"

#include <nlohmann/json.hpp>

#include <string>

// The chat format of the served model, or why it has none.
struct chat_service {
    chat_format format;
    bool ready = false;
    std::string missing; // the message of a model without a template
};

// Loads the format of the tokenizer (or of the --chat-template file, which
// must then load). A model without a template still serves completions: its
// chat requests get the message in missing.
bool chat_service_load(chat_service &svc, const text_tokenizer &tok, const std::string &template_path,
                       std::string &err);

// A chat request as the completions request it amounts to: its messages
// rendered and encoded (the prompt as ids), max_completion_tokens as
// max_tokens, the other fields as they are. False with a 400 error: no
// template, messages of the wrong shape, an unknown role, an empty list, a
// template that raises.
bool chat_request_translate(const chat_service &svc, const text_tokenizer &tok, const std::string &body,
                            std::string &completion_body, api_error &err);

nlohmann::ordered_json chat_document(const completion_head &h, const std::vector<completion_choice> &choices,
                                     int prompt_tokens, int completion_tokens);

// A stream chunk of the choice index: its role (the first chunk), a piece of
// its content, or its finish_reason with an empty delta (the last one).
nlohmann::ordered_json chat_role_chunk(const completion_head &h, size_t index);
nlohmann::ordered_json chat_content_chunk(const completion_head &h, size_t index, const std::string &text);
nlohmann::ordered_json chat_finish_chunk(const completion_head &h, size_t index, const char *finish_reason);
nlohmann::ordered_json chat_usage_chunk(const completion_head &h, int prompt_tokens, int completion_tokens);
