/*
 * Chooses where a served model's token texts come from: a tokenizer that is named or found beside
 * the model, else the model's own vocabulary once it is loaded. can_encode records the choice, and
 * the other functions branch on it.
 */
#include "text.h"

#include "text/text_run.h"

#include <sys/stat.h>

bool server_text_model::encode(const std::string &text, std::vector<int32_t> &ids,
                               std::string &err) const {
    if (!can_encode) {
        err = "the model has no tokenizer: send the prompt as a list of token ids";
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return text_encode(tok, text, ids, err);
}

bool server_text_load(server_text_model &t, int32_t n_vocab, const std::string &model_path,
                      const std::string &override_path, std::string &note, std::string &err) {
    struct stat st;
    // A named override never falls back to bare token ids: if the tokenizer cannot be loaded, this
    // fails, and so it does for an unusable sidecar.
    if (!override_path.empty() || stat(sidecar_path(model_path).c_str(), &st) == 0) {
        t.can_encode = text_tokenizer_for_model(model_path, n_vocab, override_path, t.tok, err);
        return t.can_encode;
    }
    t.tok.n_vocab = n_vocab;
    note = "no tokenizer beside the model ('" + sidecar_path(model_path) +
           "'; --tokenizer names one): prompts must be lists of token ids, texts end only at "
           "their length or a stop string";
    return true;
}

void server_text_of_vocab(server_text_model &t, const gpt_model &model, const std::string &model_path) {
    if (!t.can_encode) {
        text_tokenizer_of_vocab(model, model_path, t.tok);
    }
}
