/*
 * Loads a chat template and turns conversations into ids with it. chat_format_load comes first and
 * fills the chat_format that chat_render reads; chat_conversation then drives chat_render and
 * chat_encode. Its calls alternate: user_turn renders the whole list of messages and gives the ids
 * of the part that held_ does not cover, answered adds the drawn bytes to held_ and the shown text
 * to messages_. clear resets both.
 */
#include "text/chat_prompt.h"

#include "utils/file_io.h"

#include <algorithm>

bool chat_format_load(const text_tokenizer &tok, const std::string &template_path, chat_format &f,
                      std::string &err) {
    f = chat_format();
    std::string source;
    if (!template_path.empty()) {
        if (!read_regular_file(template_path, chat_template_limit, source, err)) {
            return false;
        }
        f.where = in_quotes(template_path);
    } else if (!tok.chat_template.empty()) {
        source = tok.chat_template;
        f.where = "the chat template of " + tok.where;
    } else {
        err = "the model has no chat template (no chat_template in its tokenizer " + tok.where +
              "); give one with --chat-template FILE";
        return false;
    }
    std::string why;
    if (!f.tmpl.load(source, why)) {
        err = f.where + ": " + why;
        return false;
    }
    auto named = [&](const char *key) -> const std::string * {
        auto it = tok.special_tokens.find(key);
        return it == tok.special_tokens.end() ? nullptr : &it->second;
    };
    // Pointers into tok.special_tokens, or null where the tokenizer names no such token.
    f.bos_token = named("bos_token");
    f.eos_token = named("eos_token");
    std::vector<std::string> ends = {"<|im_end|>", "<|eot_id|>", "<|end|>", "<end_of_turn>"};
    for (const bpe_added &a : tok.bpe.added) {
        // A usual marker counts when this template writes it, the eos token whether written or
        // not; the last test keeps an id from being listed twice.
        bool marker = std::find(ends.begin(), ends.end(), a.text) != ends.end() &&
                      source.find(a.text) != std::string::npos;
        if (a.special && (marker || (f.eos_token && a.text == *f.eos_token)) &&
            std::find(f.end_of_turn.begin(), f.end_of_turn.end(), a.id) == f.end_of_turn.end()) {
            f.end_of_turn.push_back(a.id);
        }
    }
    return true;
}

bool chat_render(const chat_format &f, const chat_value &messages, bool add_generation_prompt,
                 std::string &out, std::string &err) {
    chat_value vars = chat_value::new_dict();
    vars.set("messages", messages);
    vars.set("tools", chat_value::none());
    vars.set("documents", chat_value::none());
    vars.set("add_generation_prompt", chat_value::boolean(add_generation_prompt));
    // Left unset when unknown, so the template sees an undefined name, which prints as nothing.
    if (f.bos_token)
        vars.set("bos_token", chat_value::string(*f.bos_token));
    if (f.eos_token)
        vars.set("eos_token", chat_value::string(*f.eos_token));
    return f.tmpl.render(vars, out, err);
}

bool chat_encode(const text_tokenizer &tok, const std::string &text, std::vector<int32_t> &ids,
                 std::string &err) {
    return text_encode(tok, text, ids, err);
}

namespace {

chat_value message(const char *role, const std::string &content) {
    chat_value m = chat_value::new_dict();
    m.set("role", chat_value::string(role));
    m.set("content", chat_value::string(content));
    return m;
}

} // namespace

chat_conversation::chat_conversation(const chat_format &f, const text_tokenizer &tok, const std::string &system)
    : f_(f), tok_(tok), system_(system) {
    clear();
}

void chat_conversation::clear() {
    messages_ = chat_value::new_list();
    if (!system_.empty()) {
        messages_.push(message("system", system_));
    }
    held_.clear();
}

bool chat_conversation::user_turn(const std::string &text, std::vector<int32_t> &ids, bool &restart,
                                  std::string &err) {
    messages_.push(message("user", text));
    std::string render;
    if (!chat_render(f_, messages_, true, render, err)) {
        messages_.list->pop_back();
        return false;
    }
    // With held_ empty the comparison holds, so a first turn is no restart and gives the whole
    // render. With held_ "abc" and the render "abcde", "de" is encoded; a render shorter than
    // held_ differs and restarts.
    restart = render.compare(0, held_.size(), held_) != 0;
    if (!chat_encode(tok_, restart ? render : render.substr(held_.size()), ids, err)) {
        messages_.list->pop_back();
        return false;
    }
    // Set once the encoding has succeeded, since a failed turn gives nothing to feed.
    held_ = render;
    return true;
}

void chat_conversation::answered(const std::vector<int32_t> &drawn, const std::string &shown) {
    for (int32_t id : drawn) {
        std::string bytes, err;
        if (text_token_bytes(tok_, id, bytes, err)) {
            held_ += bytes;
        }
    }
    messages_.push(message("assistant", shown));
}
