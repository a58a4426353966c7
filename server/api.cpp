#include "api.h"

#include "checkpoint/json.h"
#include "utils/parse_number.h"

#include <cstdint>
#include <limits>

namespace {

api_error field_error(const std::string &name, const std::string &message,
                      const char *code = "invalid_value") {
    api_error e;
    e.message = message;
    e.param = name;
    e.code = code;
    return e;
}

api_error type_error(const std::string &name, const char *expected) {
    return field_error(name, "invalid type for '" + name + "': expected " + expected,
                       "invalid_type");
}

api_error unsupported(const std::string &name, const std::string &what) {
    return field_error(name, what + " is not supported by this server", "unsupported_value");
}

bool integer_of(const json &v, const std::string &name, int64_t lo, int64_t hi, int32_t &out,
                api_error &err) {
    if (!v.is_number_integer()) {
        err = type_error(name, "an integer");
        return false;
    }
    // unsigned values beyond the signed range are out of range too
    const bool big = v.is_number_unsigned() && v.get<uint64_t>() > (uint64_t)INT64_MAX;
    const int64_t x = big ? INT64_MAX : v.get<int64_t>();
    if (x < lo || x > hi) {
        err = field_error(name, "'" + name + "' must be from " + std::to_string(lo) + " to " +
                                    std::to_string(hi) + ", not " + v.dump());
        return false;
    }
    out = (int32_t)x;
    return true;
}

// A JSON number as a 32-bit float, converted from its shortest decimal
// form as the command line converts its text: a number of up to 15
// significant digits gets the same float as the same digits given to main.
bool float_of(const json &v, const std::string &name, float &out, api_error &err) {
    if (!v.is_number()) {
        err = type_error(name, "a number");
        return false;
    }
    if (gpt_parse_float(v.dump(), out) != gpt_number_status::ok) {
        err = field_error(name, "'" + name + "' is out of range: " + v.dump());
        return false;
    }
    return true;
}

bool ids_of(const json &v, std::vector<int32_t> &ids, api_error &err) {
    for (const json &x : v) {
        int32_t id = 0;
        if (!x.is_number_integer()) {
            err = type_error("prompt", "a string or a list of token ids");
            return false;
        }
        if (!integer_of(x, "prompt", INT32_MIN, INT32_MAX, id, err)) {
            return false;
        }
        ids.push_back(id);
    }
    return true;
}

bool prompt_of(const json &v, completion_request &r, api_error &err) {
    if (v.is_string()) {
        r.prompt_text = v.get<std::string>();
        return true;
    }
    if (!v.is_array()) {
        err = type_error("prompt", "a string or a list of token ids");
        return false;
    }
    // a list of one prompt stands for that prompt
    if (!v.empty() && (v[0].is_string() || v[0].is_array())) {
        if (v.size() > 1) {
            err = unsupported("prompt", "more than one prompt per request");
            return false;
        }
        if (v[0].is_string()) {
            r.prompt_text = v[0].get<std::string>();
            return true;
        }
        r.prompt_is_text = false;
        return ids_of(v[0], r.prompt_ids, err);
    }
    r.prompt_is_text = false;
    return ids_of(v, r.prompt_ids, err);
}

bool stop_of(const json &v, completion_request &r, api_error &err) {
    std::vector<std::string> stops;
    if (v.is_string()) {
        stops.push_back(v.get<std::string>());
    } else if (v.is_array()) {
        for (const json &s : v) {
            if (!s.is_string()) {
                err = type_error("stop", "a string or a list of strings");
                return false;
            }
            stops.push_back(s.get<std::string>());
        }
    } else {
        err = type_error("stop", "a string or a list of strings");
        return false;
    }
    if (stops.size() > 4) {
        err = field_error("stop", "'stop' holds at most 4 strings");
        return false;
    }
    // an empty string stops nothing
    for (std::string &s : stops) {
        if (!s.empty()) {
            r.stop.push_back(std::move(s));
        }
    }
    return true;
}

bool bool_of(const json &v, const std::string &name, bool &out, api_error &err) {
    if (!v.is_boolean()) {
        err = type_error(name, "a boolean");
        return false;
    }
    out = v.get<bool>();
    return true;
}

// A field the server knows: how it is read.
struct field_row {
    const char *name;
    bool (*read)(const json &v, completion_request &r, api_error &err);
};

const field_row field_table[] = {
    {"model",
     [](const json &v, completion_request &r, api_error &err) {
         if (!v.is_string()) {
             err = type_error("model", "a string");
             return false;
         }
         r.model = v.get<std::string>();
         return true;
     }},
    {"prompt", prompt_of},
    {"max_tokens",
     [](const json &v, completion_request &r, api_error &err) {
         r.has_max_tokens = true;
         return integer_of(v, "max_tokens", 0, INT32_MAX, r.max_tokens, err);
     }},
    {"temperature",
     [](const json &v, completion_request &r, api_error &err) {
         r.has_temperature = true;
         return float_of(v, "temperature", r.temperature, err);
     }},
    {"top_p",
     [](const json &v, completion_request &r, api_error &err) {
         r.has_top_p = true;
         return float_of(v, "top_p", r.top_p, err);
     }},
    {"top_k",
     [](const json &v, completion_request &r, api_error &err) {
         r.has_top_k = true;
         return integer_of(v, "top_k", INT32_MIN, INT32_MAX, r.top_k, err);
     }},
    {"repeat_penalty",
     [](const json &v, completion_request &r, api_error &err) {
         r.has_repeat_penalty = true;
         return float_of(v, "repeat_penalty", r.repeat_penalty, err);
     }},
    {"repeat_last_n",
     [](const json &v, completion_request &r, api_error &err) {
         r.has_repeat_last_n = true;
         return integer_of(v, "repeat_last_n", 0, INT32_MAX, r.repeat_last_n, err);
     }},
    {"seed",
     [](const json &v, completion_request &r, api_error &err) {
         r.has_seed = true;
         return integer_of(v, "seed", INT32_MIN, INT32_MAX, r.seed, err);
     }},
    {"stop", stop_of},
    {"stream",
     [](const json &v, completion_request &r, api_error &err) {
         return bool_of(v, "stream", r.stream, err);
     }},
    {"stream_options",
     [](const json &v, completion_request &r, api_error &err) {
         if (!v.is_object()) {
             err = type_error("stream_options", "an object");
             return false;
         }
         const auto it = v.find("include_usage");
         return it == v.end() || it->is_null() ||
                bool_of(*it, "stream_options.include_usage", r.include_usage, err);
     }},
    // what the API offers and this server cannot do
    {"n",
     [](const json &v, completion_request &, api_error &err) {
         int32_t n = 0;
         if (!integer_of(v, "n", 1, INT32_MAX, n, err)) {
             return false;
         }
         if (n > 1) {
             err = unsupported("n", "more than one choice ('n' > 1)");
             return false;
         }
         return true;
     }},
    {"best_of",
     [](const json &v, completion_request &, api_error &err) {
         int32_t n = 0;
         if (!integer_of(v, "best_of", 1, INT32_MAX, n, err)) {
             return false;
         }
         if (n > 1) {
             err = unsupported("best_of", "'best_of' > 1");
             return false;
         }
         return true;
     }},
    {"logprobs",
     [](const json &, completion_request &, api_error &err) {
         err = unsupported("logprobs", "'logprobs'");
         return false;
     }},
    {"echo",
     [](const json &v, completion_request &, api_error &err) {
         bool echo = false;
         if (!bool_of(v, "echo", echo, err)) {
             return false;
         }
         if (echo) {
             err = unsupported("echo", "'echo'");
             return false;
         }
         return true;
     }},
    {"suffix",
     [](const json &, completion_request &, api_error &err) {
         err = unsupported("suffix", "'suffix'");
         return false;
     }},
    {"logit_bias",
     [](const json &v, completion_request &, api_error &err) {
         if (!v.is_object()) {
             err = type_error("logit_bias", "an object");
             return false;
         }
         if (!v.empty()) {
             err = unsupported("logit_bias", "'logit_bias'");
             return false;
         }
         return true;
     }},
    {"presence_penalty",
     [](const json &v, completion_request &, api_error &err) {
         float x = 0;
         if (!float_of(v, "presence_penalty", x, err)) {
             return false;
         }
         if (x != 0) {
             err = unsupported("presence_penalty", "a 'presence_penalty' other than 0");
             return false;
         }
         return true;
     }},
    {"frequency_penalty",
     [](const json &v, completion_request &, api_error &err) {
         float x = 0;
         if (!float_of(v, "frequency_penalty", x, err)) {
             return false;
         }
         if (x != 0) {
             err = unsupported("frequency_penalty", "a 'frequency_penalty' other than 0 (see "
                                                    "'repeat_penalty')");
             return false;
         }
         return true;
     }},
};

using ojson = nlohmann::ordered_json;

ojson error_field(const std::string &s) { return s.empty() ? ojson(nullptr) : ojson(s); }

} // namespace

ojson api_error_json(const api_error &e) {
    return {{"error",
             {{"message", e.message},
              {"type", e.type},
              {"param", error_field(e.param)},
              {"code", error_field(e.code)}}}};
}

std::string api_error_body(const api_error &e) { return json_text(api_error_json(e)); }

bool completion_request_parse(const std::string &body, completion_request &r, api_error &err) {
    json doc;
    std::string why;
    if (!json_parse_text(body, doc, why)) {
        err = field_error("", "the body is not valid JSON: " + why, "invalid_json");
        err.param.clear();
        return false;
    }
    if (!doc.is_object()) {
        err = field_error("", "the body must be a JSON object", "invalid_type");
        err.param.clear();
        return false;
    }
    for (const field_row &f : field_table) {
        const auto it = doc.find(f.name);
        if (it != doc.end() && !it->is_null() && !f.read(*it, r, err)) {
            return false;
        }
    }
    if (r.model.empty()) {
        err = field_error("model", "you must provide a model parameter", "missing_field");
        return false;
    }
    if (doc.find("prompt") == doc.end() || doc["prompt"].is_null()) {
        err = field_error("prompt", "you must provide a prompt", "missing_field");
        return false;
    }
    return true;
}

std::string json_text(const ojson &doc) {
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

ojson head_fields(const completion_head &h) {
    return {{"id", h.id}, {"object", "text_completion"}, {"created", h.created}, {"model", h.model}};
}

ojson choice(const std::string &text, const char *finish_reason) {
    return {{"text", text},
            {"index", 0},
            {"logprobs", nullptr},
            {"finish_reason", finish_reason != nullptr ? ojson(finish_reason) : ojson(nullptr)}};
}

ojson usage(int prompt_tokens, int completion_tokens) {
    return {{"prompt_tokens", prompt_tokens},
            {"completion_tokens", completion_tokens},
            {"total_tokens", prompt_tokens + completion_tokens}};
}

} // namespace

ojson completion_document(const completion_head &h, const std::string &text,
                         const char *finish_reason, int prompt_tokens, int completion_tokens) {
    ojson doc = head_fields(h);
    doc["choices"] = ojson::array({choice(text, finish_reason)});
    doc["usage"] = usage(prompt_tokens, completion_tokens);
    return doc;
}

ojson completion_chunk(const completion_head &h, const std::string &text,
                      const char *finish_reason) {
    ojson doc = head_fields(h);
    doc["choices"] = ojson::array({choice(text, finish_reason)});
    return doc;
}

ojson completion_usage_chunk(const completion_head &h, int prompt_tokens, int completion_tokens) {
    ojson doc = head_fields(h);
    doc["choices"] = ojson::array();
    doc["usage"] = usage(prompt_tokens, completion_tokens);
    return doc;
}
