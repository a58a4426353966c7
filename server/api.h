// The completions API: the request as the server reads it, its prompts run
// as jobs of the engine, and the documents of the answer (the error object,
// the completion and its stream chunks). The HTTP layer hands a body in and
// writes out what comes back.
#pragma once

#include "engine.h"
#include "text.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// An error as the API reports it: {"error": {message, type, param, code}}.
struct api_error {
    int status = 400;
    std::string message;
    std::string type = "invalid_request_error";
    std::string param; // empty: null
    std::string code;  // empty: null
    bool retry_after = false; // a 503 the client may retry: "Retry-After: 1"
};

nlohmann::ordered_json api_error_json(const api_error &e);
std::string api_error_body(const api_error &e);

// A request of POST /v1/completions. Absent (or null) fields keep these
// values; the sampling options that are not set take main's defaults.
struct completion_prompt {
    bool is_text = true;
    std::string text;
    std::vector<int32_t> ids;
};

struct completion_request {
    std::string model;
    std::vector<completion_prompt> prompts; // a list of several gets a choice each
    bool has_max_tokens = false;
    int32_t max_tokens = 0;
    gpt_params sampling; // main's defaults, with the request's sampling fields and seed (negative: none)
    std::vector<std::string> stop;
    bool stream = false;
    bool include_usage = false; // stream_options.include_usage
};

// Reads a request body; false with the error (status 400) when it is not
// JSON, a field has the wrong type or a value out of its range, or asks for
// what the server cannot do. Fields the API does not know are ignored.
bool completion_request_parse(const std::string &body, completion_request &r, api_error &err);

// The parts every completion document shares.
struct completion_head {
    std::string id;
    int64_t created = 0;
    std::string model;
};

// One choice of a completion: its text and why it ended.
struct completion_choice {
    std::string text;
    const char *finish_reason = nullptr;
};

nlohmann::ordered_json completion_document(const completion_head &h,
                                           const std::vector<completion_choice> &choices,
                                           int prompt_tokens, int completion_tokens);

// A stream chunk: text of one token of the choice index (finish_reason
// null), or the choice's last one.
nlohmann::ordered_json completion_chunk(const completion_head &h, size_t index,
                                        const std::string &text, const char *finish_reason);

// The stream's usage chunk (stream_options.include_usage): no choices.
nlohmann::ordered_json completion_usage_chunk(const completion_head &h, int prompt_tokens,
                                      int completion_tokens);

// The JSON text of a document, invalid UTF-8 replaced by U+FFFD.
std::string json_text(const nlohmann::ordered_json &doc);

// ---------------------------------------------------------------- requests

struct chat_service;

// What the completions endpoint needs of the server.
struct completions_service {
    const gpt_model &model;
    const server_text_model &text;
    engine &eng;
    int n_threads = 4, n_batch = 8; // of every completion
    std::string model_name;         // the name answered in every document
    // Whether a request's model is served here, else its error.
    std::function<bool(const std::string &model, api_error &err)> model_served;
    const chat_service *chat = nullptr; // the chat template (chat.h)
};

// One request under way: a job per prompt, run as slots of the engine.
class completion_call {
  public:
    completion_call() = default;
    completion_call(const completion_call &) = delete;
    completion_call &operator=(const completion_call &) = delete;
    ~completion_call(); // cancels the jobs still running

    // Reads and checks the body, submits its jobs and waits until each has a
    // slot or is done. False with the answer's error: a bad request (400,
    // 404), a full queue or a server that drains (503, retry_after set).
    // A chat request (chat) reads messages and answers in the chat documents.
    // gone (asked now and then while it waits) says whether the client went
    // away: the jobs are cancelled then.
    bool begin(completions_service &svc, const std::string &body, int64_t t_arrival_us,
               api_error &err, bool chat = false, const std::function<bool()> &gone = nullptr);

    bool streamed() const { return stream_; }

    // The whole answer: waits for every job. False with the error when an
    // evaluation failed, or when gone (asked now and then while it waits)
    // says the client went away: its jobs are cancelled then.
    bool finish(std::string &body, api_error &err, const std::function<bool()> &gone = nullptr);

    // The stream's next events (server-sent "data: ..." lines): waits up to
    // wait_ms for text, and appends what there is; done once the last event
    // ([DONE], or an error object) is in.
    void next_events(std::string &events, bool &done, int wait_ms);

    // The client went away: the jobs are cancelled.
    void cancel();

    // The request's figures so far, for the access log.
    int prompt_tokens() const;
    int completion_tokens() const;

  private:
    completions_service *svc_ = nullptr;
    std::vector<std::shared_ptr<completion_job>> jobs_;
    std::vector<bool> ended_; // the choice's last chunk is written
    completion_head head_;
    bool stream_ = false, include_usage_ = false, over_ = false;
    bool chat_ = false, roles_sent_ = false;
};
