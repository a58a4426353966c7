// The completions API's documents: the request as the server reads it, the
// error object, the completion and its stream chunks.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

// An error as the API reports it: {"error": {message, type, param, code}}.
struct api_error {
    int status = 400;
    std::string message;
    std::string type = "invalid_request_error";
    std::string param; // empty: null
    std::string code;  // empty: null
};

nlohmann::ordered_json api_error_json(const api_error &e);
std::string api_error_body(const api_error &e);

// A request of POST /v1/completions. Absent (or null) fields keep these
// values; the sampling options that are not set take main's defaults.
struct completion_request {
    std::string model;
    bool prompt_is_text = true;
    std::string prompt_text;
    std::vector<int32_t> prompt_ids;
    bool has_max_tokens = false;
    int32_t max_tokens = 0;
    bool has_temperature = false, has_top_p = false, has_top_k = false;
    bool has_repeat_penalty = false, has_repeat_last_n = false, has_seed = false;
    float temperature = 0, top_p = 0, repeat_penalty = 0;
    int32_t top_k = 0, repeat_last_n = 0, seed = 0;
    std::vector<std::string> stop;
    bool stream = false;
    bool include_usage = false; // stream_options.include_usage
};

// Reads a request body; false with the error (status 400) when it is not
// JSON, a field has the wrong type, or asks for what the server cannot do.
// Fields the API does not know are ignored.
bool completion_request_parse(const std::string &body, completion_request &r, api_error &err);

// The parts every completion document shares.
struct completion_head {
    std::string id;
    int64_t created = 0;
    std::string model;
};

nlohmann::ordered_json completion_document(const completion_head &h, const std::string &text,
                                   const char *finish_reason, int prompt_tokens,
                                   int completion_tokens);

// A stream chunk: text of one token (finish_reason null), or the last one.
nlohmann::ordered_json completion_chunk(const completion_head &h, const std::string &text,
                                const char *finish_reason);

// The stream's usage chunk (stream_options.include_usage): no choices.
nlohmann::ordered_json completion_usage_chunk(const completion_head &h, int prompt_tokens,
                                      int completion_tokens);

// The JSON text of a document, invalid UTF-8 replaced by U+FFFD.
std::string json_text(const nlohmann::ordered_json &doc);
