/*
 * Turns a chat request into a completions request and builds the chat-shaped answers.
 * chat_service_load fills a chat_service once with the format or the reason there is none, and
 * chat_request_translate reads it for each request. Translation checks the messages, renders them
 * to one text through the format, encodes that text to token ids and puts them into the body as
 * "prompt", leaving other fields for the completions reader. The remaining functions build the
 * full answer and the stream chunks from a completion_head, and keep no state between calls.
 */
#include "chat.h"

#include "text/chat_json.h"

using ojson = nlohmann::ordered_json;

namespace {

// Status 400 and the type "invalid_request_error" come from api_error's defaults; an empty param
// is reported as null. code goes straight into a std::string, so it must not be a null pointer.
api_error chat_error(const std::string &param, const std::string &message, const char *code) {
    api_error e;
    e.message = message;
    e.param = param;
    e.code = code;
    return e;
}

// The refusal text in messages_of spells these names out again, so a role added here has to be
// added there too.
const char *const roles[] = {"system", "user", "assistant"};

// A message's text: a string, or the text parts of a list joined by line
// breaks (an assistant's null content is empty).
bool content_text(const ojson &m, const std::string &at, const std::string &role, std::string &text,
                  api_error &err) {
    const auto it = m.find("content");
    if (it == m.end() || it->is_null()) {
        // Absent and null content are treated alike: empty text for an assistant, an error for the
        // other roles.
        if (role == "assistant") {
            text.clear();
            return true;
        }
        err = chat_error(at + ".content", "missing required parameter: '" + at + ".content'",
                         "missing_required_parameter");
        return false;
    }
    if (it->is_string()) {
        text = it->get<std::string>();
        return true;
    }
    if (!it->is_array()) {
        err = chat_error(at + ".content",
                         "invalid type for '" + at + ".content': expected a string or an array of content parts",
                         "invalid_type");
        return false;
    }
    // Parts are appended below, so old text has to go first. An empty array passes and gives an
    // empty text.
    text.clear();
    for (size_t k = 0; k < it->size(); k++) {
        const ojson &part = (*it)[k];
        const std::string where = at + ".content[" + std::to_string(k) + "]";
        // find is asked of objects only; for the rest end() stands in, and the test below checks
        // is_object() first, so the iterator is not dereferenced. Requiring a string here also
        // keeps get<std::string>() in the next error from throwing.
        const auto type = part.is_object() ? part.find("type") : part.end();
        if (!part.is_object() || type == part.end() || !type->is_string()) {
            err = chat_error(where, "invalid type for '" + where + "': expected an object with a 'type'", "invalid_type");
            return false;
        }
        if (*type != "text") {
            err = chat_error(where + ".type",
                             "content parts of type '" + type->get<std::string>() +
                                 "' are not supported by this server (only 'text')",
                             "unsupported_value");
            return false;
        }
        const auto t = part.find("text");
        if (t == part.end() || !t->is_string()) {
            err = chat_error(where + ".text", "invalid type for '" + where + ".text': expected a string", "invalid_type");
            return false;
        }
        // The break goes before every part but the first: "a" and "b" give "a\nb". Empty parts
        // count too, so "" and "b" give "\nb".
        text += (k ? "\n" : "") + t->get<std::string>();
    }
    return true;
}

// The messages as the template sees them: role, content and name.
bool messages_of(const ojson &doc, chat_value &messages, api_error &err) {
    const auto it = doc.find("messages");
    if (it == doc.end() || it->is_null()) {
        err = chat_error("messages", "missing required parameter: 'messages'", "missing_required_parameter");
        return false;
    }
    if (!it->is_array()) {
        err = chat_error("messages", "invalid type for 'messages': expected an array of objects", "invalid_type");
        return false;
    }
    if (it->empty()) {
        err = chat_error("messages", "invalid 'messages': empty array; expected at least one message", "empty_array");
        return false;
    }
    // Filled message by message. When a later one is refused, the earlier ones are already in the
    // list, so the caller must not use it after false.
    messages = chat_value::new_list();
    for (size_t i = 0; i < it->size(); i++) {
        const ojson &m = (*it)[i];
        const std::string at = "messages[" + std::to_string(i) + "]";
        if (!m.is_object()) {
            err = chat_error(at, "invalid type for '" + at + "': expected an object", "invalid_type");
            return false;
        }
        const auto role = m.find("role");
        if (role == m.end() || !role->is_string()) {
            err = chat_error(at + ".role", "missing required parameter: '" + at + ".role'", "missing_required_parameter");
            return false;
        }
        const std::string r = role->get<std::string>();
        // The match is exact and case-sensitive: "user" passes, "User" is refused.
        bool known = false;
        for (const char *k : roles) {
            known = known || r == k;
        }
        if (!known) {
            err = chat_error(at + ".role",
                             "invalid value for '" + at + ".role': '" + r +
                                 "'; supported values are 'system', 'user' and 'assistant'",
                             "invalid_value");
            return false;
        }
        std::string text;
        if (!content_text(m, at, r, text, err)) {
            return false;
        }
        chat_value message = chat_value::new_dict();
        message.set("role", chat_value::string(r));
        message.set("content", chat_value::string(text));
        // The name is optional; one that is not a string is left out without an error.
        const auto name = m.find("name");
        if (name != m.end() && name->is_string()) {
            message.set("name", chat_value::string(name->get<std::string>()));
        }
        messages.push(message);
    }
    return true;
}

// A brace list of pairs that each start with a string becomes a JSON object, and ordered_json
// keeps the keys in this order.
ojson head_fields(const completion_head &h, const char *object) {
    return {{"id", h.id}, {"object", object}, {"created", h.created}, {"model", h.model}};
}

ojson usage(int prompt_tokens, int completion_tokens) {
    return {{"prompt_tokens", prompt_tokens},
            {"completion_tokens", completion_tokens},
            {"total_tokens", prompt_tokens + completion_tokens}};
}

// Wraps one delta in a chunk with a single choice. A null finish_reason must become an explicit
// JSON null, since building a JSON string from a null pointer is undefined.
ojson chunk(const completion_head &h, size_t index, ojson delta, const char *finish_reason) {
    ojson doc = head_fields(h, "chat.completion.chunk");
    doc["choices"] = ojson::array({{{"index", index},
                                    {"delta", std::move(delta)},
                                    {"logprobs", nullptr},
                                    {"finish_reason", finish_reason ? ojson(finish_reason) : ojson(nullptr)}}});
    return doc;
}

} // namespace

bool chat_service_load(chat_service &svc, const text_tokenizer &tok, const std::string &template_path,
                       std::string &err) {
    // Drops whatever an earlier load left, so ready and missing describe this load alone.
    svc = chat_service();
    std::string why;
    if (chat_format_load(tok, template_path, svc.format, why)) {
        svc.ready = true;
        return true;
    }
    // A template named by path that fails to load is an error for the caller. With no path the
    // load still succeeds: the reason is kept in missing, and chat_request_translate answers each
    // chat request with it.
    if (!template_path.empty()) {
        err = why;
        return false;
    }
    svc.missing = why;
    return true;
}

bool chat_request_translate(const chat_service &svc, const text_tokenizer &tok, const std::string &body,
                            std::string &completion_body, api_error &err) {
    // With exceptions turned off, bad JSON comes back as a discarded value instead of a throw.
    ojson doc = ojson::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        // the completions reader says what is wrong with the body
        completion_request r;
        // Run for its error alone; r is thrown away. If it accepts the body after all, the error
        // below is used, so this branch returns false either way.
        if (!completion_request_parse(body, r, err)) {
            return false;
        }
        err = chat_error("", "the body must be a JSON object", "invalid_type");
        return false;
    }
    chat_value messages;
    if (!messages_of(doc, messages, err)) {
        return false;
    }
    // Tested after the messages, so a malformed request hears about its own mistake even when no
    // template is loaded.
    if (!svc.ready) {
        err = chat_error("messages", svc.missing, "missing_chat_template");
        return false;
    }
    const auto tools = doc.find("tools");
    // Absent, null and [] all mean no tools and pass; anything else is refused.
    if (tools != doc.end() && !tools->is_null() && !(tools->is_array() && tools->empty())) {
        err = chat_error("tools", "'tools' is not supported by this server", "unsupported_value");
        return false;
    }
    // In a chat request logprobs is a boolean, in a completions request a number. false asks for
    // nothing and is removed; any other value stays for the completions reader to judge.
    for (const char *flag : {"logprobs"}) {
        const auto it = doc.find(flag);
        if (it != doc.end() && it->is_boolean() && !it->get<bool>()) {
            doc.erase(flag);
        }
    }
    std::string text, why;
    if (!chat_render(svc.format, messages, true, text, why)) {
        err = chat_error("messages", why, "invalid_value");
        return false;
    }
    std::vector<int32_t> ids;
    if (!chat_encode(tok, text, ids, why)) {
        err = chat_error("messages", why, "invalid_value");
        return false;
    }
    // max_completion_tokens wins over max_tokens: 50 and 100 give a max_tokens of 50. When it is
    // null or absent, max_tokens stays as sent.
    const auto max_completion = doc.find("max_completion_tokens");
    if (max_completion != doc.end() && !max_completion->is_null()) {
        doc["max_tokens"] = *max_completion;
    }
    // Chat-only keys are taken out before the body is passed on; erasing a key that is absent does
    // nothing.
    doc.erase("max_completion_tokens");
    doc.erase("messages");
    doc.erase("tools");
    doc.erase("tool_choice");
    // The prompt goes on as token ids, not text, so the encoding made by chat_encode is the one
    // that is used.
    doc["prompt"] = ids;
    // dump() throws on invalid UTF-8, but the strings kept in doc came through parse, which
    // rejects it. completion_body is written on success only.
    completion_body = doc.dump();
    return true;
}

ojson chat_document(const completion_head &h, const std::vector<completion_choice> &choices, int prompt_tokens,
                    int completion_tokens) {
    ojson doc = head_fields(h, "chat.completion");
    // Set up as an array first, so that no choices gives [] and not null. Each index is the
    // choice's position in the vector.
    doc["choices"] = ojson::array();
    for (size_t i = 0; i < choices.size(); i++) {
        doc["choices"].push_back({{"index", i},
                                  {"message", {{"role", "assistant"}, {"content", choices[i].text}}},
                                  {"logprobs", nullptr},
                                  {"finish_reason", choices[i].finish_reason ? ojson(choices[i].finish_reason)
                                                                             : ojson(nullptr)}});
    }
    doc["usage"] = usage(prompt_tokens, completion_tokens);
    return doc;
}

// Meant to open a choice's stream: it names the role with empty content, the content chunks follow
// with text alone, and the finish chunk closes it.
ojson chat_role_chunk(const completion_head &h, size_t index) {
    return chunk(h, index, {{"role", "assistant"}, {"content", ""}}, nullptr);
}

ojson chat_content_chunk(const completion_head &h, size_t index, const std::string &text) {
    // Both pairs of braces matter: {{"content", text}} is an object, while {"content", text} would
    // be an array of two strings.
    return chunk(h, index, {{"content", text}}, nullptr);
}

ojson chat_finish_chunk(const completion_head &h, size_t index, const char *finish_reason) {
    // The delta is an explicit empty object, {}; a default-built JSON value would be written as
    // null.
    return chunk(h, index, ojson::object(), finish_reason);
}

ojson chat_usage_chunk(const completion_head &h, int prompt_tokens, int completion_tokens) {
    ojson doc = head_fields(h, "chat.completion.chunk");
    doc["choices"] = ojson::array();
    doc["usage"] = usage(prompt_tokens, completion_tokens);
    return doc;
}
