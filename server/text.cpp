#include "text.h"

#include <algorithm>

bool server_text_model::is_end(int32_t id) const {
    return std::find(end_of_text.begin(), end_of_text.end(), id) != end_of_text.end();
}

bool server_text_model::encode(const std::string &, std::vector<int32_t> &, std::string &err) const {
    err = "this model has no tokenizer: send the prompt as a list of token ids";
    return false;
}

completion_text::completion_text(const server_text_model &model, std::vector<std::string> stops)
    : model_(model), stops_(std::move(stops)) {}

std::string completion_text::push(int32_t id, bool &stopped) {
    stopped = false;
    auto it = model_.vocab->id_to_token.find(id);
    return it != model_.vocab->id_to_token.end() ? it->second : std::string();
}

std::string completion_text::finish() { return std::string(); }
