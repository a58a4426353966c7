/*
 * Turns HTTP requests into engine jobs and engine results into JSON or server-sent events. A
 * completion body is parsed, checked against the model's limits and made into a completion_job,
 * which the connection's thread submits to the engine and then waits on through the job's mutex
 * and condition variable. A streamed answer is written piece by piece after the handler has
 * returned, while a whole one is gathered first. Authentication runs ahead of routing, and
 * catch-all handlers, registered last, answer unknown paths and wrong methods.
 */
#include "http.h"

#include "api.h"
#include "utils/parse_number.h"

#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>

using ojson = nlohmann::ordered_json;

void http_server::set_backlog(int n) {
    // a second listen() on a listening socket sets its backlog anew
    ::listen(svr_sock_, n);
}

namespace {

// The endpoints and the methods each answers; any other method gets 405.
struct route_row {
    // A regular expression that has to match the whole path, not a part of it.
    const char *pattern;
    // Sent as it stands in the Allow header and in the 405 message.
    const char *methods;
};

// This table dispatches nothing: the fallback handler uses it to tell 405 from 404. A route added
// in http_setup needs a row here too, or a wrong method on it is answered with 404.
const route_row route_table[] = {
    {"/v1/completions", "POST"},
    {"/v1/models", "GET"},
    {R"(/v1/models/[^/]+)", "GET"},
    {"/health", "GET"},
    {"/metrics", "GET"},
};

// Gives the row for a path, or nullptr when the path is unknown. "/v1/models/a" matches the third
// row, while "/v1/models/a/b" matches none, since [^/]+ stops at a slash.
const route_row *route_of(const std::string &path) {
    for (const route_row &r : route_table) {
        if (std::regex_match(path, std::regex(r.pattern))) {
            return &r;
        }
    }
    return nullptr;
}

// Leaves a body in the response, which is how the error handler in http_setup knows that the
// answer is already complete.
void send_error(httplib::Response &res, const api_error &e) {
    res.status = e.status;
    res.set_content(api_error_body(e), "application/json");
}

// param names the request field at fault and stays empty when the error is not about one field.
api_error make_error(int status, const std::string &message, const char *type, const char *code,
                     const char *param = "") {
    api_error e;
    e.status = status;
    e.message = message;
    e.type = type;
    e.code = code;
    e.param = param;
    return e;
}

// Equal keys, in a time that does not tell how much of them matched.
bool same_key(const std::string &a, const std::string &b) {
    // A difference in length sets a bit that the OR below can never clear, so "ab" and "abc"
    // differ whatever their bytes. The loop always runs over all of a, reading 0 past the end of
    // b; the caller passes the client's key as a, so the number of rounds follows what the client
    // sent.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size(); i++) {
        diff |= (unsigned char)(a[i] ^ (i < b.size() ? b[i] : 0));
    }
    return diff == 0;
}

// Ids are distinct within the process: base is drawn once, on the first call, and the atomic
// counter gives each caller its own number. The first id ends in 00000000, the second in 00000001.
std::string completion_id() {
    static std::atomic<uint64_t> counter{0};
    static const uint64_t base = [] {
        std::random_device rd;
        return ((uint64_t)rd() << 32) ^ rd();
    }();
    char buf[48];
    snprintf(buf, sizeof buf, "cmpl-%016llx%08llx", (unsigned long long)base,
             (unsigned long long)counter.fetch_add(1));
    return buf;
}

// ---------------------------------------------------------------- completions

// A request turned into a job, or the error that stops it.
bool make_job(server_state &st, const completion_request &r, completion_job &job,
              api_error &err) {
    // Every check comes before the parameters are filled in, so on false the job is incomplete and
    // must not be submitted.
    if (r.model != st.model_name) {
        err = make_error(404, "the model '" + r.model + "' does not exist", "invalid_request_error",
                         "model_not_found", "model");
        return false;
    }
    std::string why;
    // Ids given by the client are taken unchanged; text goes through the tokenizer, whose reason
    // for failing becomes the 400 message. Both then pass the same range check.
    if (!r.prompt_is_text) {
        job.prompt = r.prompt_ids;
    } else if (!st.text.encode(r.prompt_text, job.prompt, why)) {
        err = make_error(400, why, "invalid_request_error", "invalid_value", "prompt");
        return false;
    }
    const int n_vocab = st.model.hp.n_vocab;
    for (int32_t id : job.prompt) {
        if (id < 0 || id >= n_vocab) {
            err = make_error(400,
                             "token id " + std::to_string(id) + " is outside the model's vocabulary of " +
                                 std::to_string(n_vocab) + " tokens",
                             "invalid_request_error", "invalid_value", "prompt");
            return false;
        }
    }
    if (job.prompt.empty()) {
        err = make_error(400, "the prompt is empty", "invalid_request_error", "invalid_value",
                         "prompt");
        return false;
    }
    const int n_ctx = st.model.hp.n_ctx;
    // Held in 64 bits so that adding the requested length cannot overflow an int.
    const int64_t n_prompt = (int64_t)job.prompt.size();
    // without max_tokens, room for one token at least
    const int64_t asked = r.has_max_tokens ? r.max_tokens : 1;
    // The prompt and completion may fill the context exactly. With n_ctx 1024 and 1000 prompt
    // tokens, max_tokens 24 passes and 25 is refused as 1025. Without max_tokens, a prompt of 1023
    // passes and one of 1024 does not.
    if (n_prompt + asked > n_ctx) {
        err = make_error(400,
                         "this model's maximum context length is " + std::to_string(n_ctx) +
                             " tokens, however you requested " + std::to_string(n_prompt + asked) +
                             " tokens (" + std::to_string(n_prompt) + " in your prompt; " +
                             std::to_string(asked) +
                             " for the completion). Please reduce your prompt or completion length.",
                         "invalid_request_error", "context_length_exceeded",
                         r.has_max_tokens ? "max_tokens" : "prompt");
        return false;
    }

    // main's defaults for everything the request leaves out
    gpt_params &p = job.params;
    p.n_threads = st.options.threads;
    p.n_batch = st.options.n_batch;
    // Without max_tokens the default length is cut to the room left: 1000 prompt tokens in a
    // context of 1024 leave at most 24. The check above makes that room at least 1, so n_predict
    // is 0 only when the client asked for it.
    p.n_predict = r.has_max_tokens ? r.max_tokens : std::min<int64_t>(p.n_predict, n_ctx - n_prompt);
    if (r.has_temperature) p.temp = r.temperature;
    if (r.has_top_p) p.top_p = r.top_p;
    if (r.has_top_k) p.top_k = r.top_k;
    if (r.has_repeat_penalty) p.repeat_penalty = r.repeat_penalty;
    if (r.has_repeat_last_n) p.repeat_last_n = r.repeat_last_n;
    // without a seed each request draws its own (requests of the same
    // second must not share one)
    if (r.has_seed && r.seed >= 0) {
        // A negative seed counts as none and takes the other branch.
        p.seed = r.seed;
    } else {
        std::random_device rd;
        // The mask clears the top bit, so the seed fits int32_t and is never negative.
        p.seed = (int32_t)(rd() & 0x7fffffff);
    }
    text_options text;
    text.stops = r.stop;
    job.text.reset(new text_stream(st.text.tok, text));
    return true;
}

// The blank line is what ends an event, so the JSON must hold no raw line break.
std::string sse(const ojson &doc) { return "data: " + json_text(doc) + "\n\n"; }

// Writes the job's stream: a chunk per drawn token, the last chunk with the
// reason, usage when asked, then [DONE]. The whole stream in one call, so
// that a server that stops accepting still lets it finish.
bool write_stream(server_state &st, const std::shared_ptr<completion_job> &job,
                  const completion_head &head, bool include_usage, int prompt_tokens,
                  httplib::DataSink &sink) {
    for (;;) {
        std::vector<std::string> pieces;
        bool done = false;
        {
            std::unique_lock<std::mutex> lock(job->mutex);
            // wake now and then to see whether the client is still there
            job->cv.wait_for(lock, std::chrono::milliseconds(20),
                             [&] { return !job->pieces.empty() || job->done; });
            // The swap empties the shared list under the lock, and the writes happen after it is
            // released, so a slow client does not hold up the engine. Reading done in the same
            // locked section means the pieces queued before it are written before the closing
            // events.
            pieces.swap(job->pieces);
            done = job->done;
        }
        for (const std::string &piece : pieces) {
            const std::string event = sse(completion_chunk(head, piece, nullptr));
            if (!sink.write(event.data(), event.size())) {
                st.eng.cancel(job);
                return false;
            }
        }
        if (done) {
            // The results are read without the lock here, which relies on the engine leaving them
            // alone once done is set.
            std::string events;
            if (job->failed) {
                // The 200 status has already gone out with the headers, so a failure can only be
                // told as an event; no [DONE] follows it.
                events = sse(api_error_json(make_error(500, "the evaluation failed", "server_error",
                                                       "evaluation_failed")));
            } else {
                events = sse(completion_chunk(head, job->tail, finish_reason_text(job->finish)));
                if (include_usage) {
                    events += sse(completion_usage_chunk(head, prompt_tokens, job->completion_tokens));
                }
                events += "data: [DONE]\n\n";
            }
            const bool ok = sink.write(events.data(), events.size());
            sink.done();
            return ok;
        }
        // Asked only when nothing was written this round, since a failed write already reveals a
        // lost client. This is what frees the slot of a client that leaves while its request is
        // still queued or in its prompt.
        if (pieces.empty() && !sink.is_writable()) {
            st.eng.cancel(job);
            return false;
        }
    }
}

// Handles one completion from parsed body to response. Refusals are settled before any output
// starts, so they keep a proper status code even when the client asked for a stream.
void completions(server_state &st, const std::string &body, httplib::Response &res,
                 int64_t t_arrival_us) {
    completion_request r;
    api_error err;
    auto job = std::make_shared<completion_job>();
    // make_job runs only on a request that parsed, so err holds the error of whichever step failed
    // first.
    if (!completion_request_parse(body, r, err) || !make_job(st, r, *job, err)) {
        send_error(res, err);
        return;
    }
    job->t_arrival_us = t_arrival_us;
    completion_head head;
    head.id = completion_id();
    head.created = (int64_t)time(nullptr);
    head.model = st.model_name;
    // Counted before submission, while no other thread has the job.
    const int prompt_tokens = (int)job->prompt.size();

    if (job->params.n_predict == 0) {
        // nothing to generate: no slot needed
        job->finish = finish_reason::length;
        // No lock is needed, as the engine never sees this job. Both paths below find it done at
        // once: a stream sends just its closing events, and a whole answer has empty text and the
        // reason "length".
        job->done = true;
    } else {
        // A refused job is simply dropped with the last reference to it.
        switch (st.eng.submit(job)) {
        case engine::SUBMITTED:
            break;
        case engine::BUSY:
            res.set_header("Retry-After", "1");
            send_error(res, make_error(503, "every slot is busy and the queue is full; retry later",
                                       "server_error", "server_busy"));
            return;
        case engine::CLOSED:
            res.set_header("Retry-After", "1");
            send_error(res, make_error(503, "the server is shutting down", "server_error",
                                       "shutting_down"));
            return;
        }
    }

    if (r.stream) {
        res.set_header("Cache-Control", "no-cache");
        res.set_header("X-Accel-Buffering", "no"); // a proxy passes each event on at once
        const bool include_usage = r.include_usage;
        // The library calls these functions after this one has returned, so they hold job and head
        // by value; st is held by reference and must outlive the connection.
        res.set_chunked_content_provider(
            "text/event-stream",
            [&st, job, head, include_usage, prompt_tokens](size_t, httplib::DataSink &sink) {
                return write_stream(st, job, head, include_usage, prompt_tokens, sink);
            },
            [&st, job](bool) {
                // the response ends before the job did: no one reads it
                bool done = false;
                {
                    std::lock_guard<std::mutex> lock(job->mutex);
                    done = job->done;
                }
                if (!done) {
                    // Called with the job's mutex released. write_stream may have cancelled the
                    // same job already, so cancel has to tolerate a second call.
                    st.eng.cancel(job);
                }
            });
        return;
    }

    std::string text;
    {
        std::unique_lock<std::mutex> lock(job->mutex);
        // Nothing takes the pieces on this path, so they gather in the job until done. The tail
        // goes last because it is the text held back until the end.
        job->cv.wait(lock, [&] { return job->done; });
        for (const std::string &piece : job->pieces) {
            text += piece;
        }
        text += job->tail;
    }
    if (job->failed) {
        send_error(res, make_error(500, "the evaluation failed", "server_error",
                                   "evaluation_failed"));
        return;
    }
    res.set_content(json_text(completion_document(head, text, finish_reason_text(job->finish),
                                                  prompt_tokens, job->completion_tokens)),
                    "application/json");
}

ojson model_object(const server_state &st) {
    return {{"id", st.model_name}, {"object", "model"}, {"created", st.created},
            {"owned_by", "local"}};
}

} // namespace

// Must run before the server listens. The handlers keep st by reference, so it has to outlive svr.
void http_setup(http_server &svr, server_state &st) {
    const server_options &o = st.options;
    svr.set_payload_max_length((size_t)o.max_body);
    svr.set_read_timeout(o.timeout_s, 0);
    svr.set_write_timeout(o.timeout_s, 0);
    // every running or waiting completion holds a connection's thread
    const size_t threads = (size_t)o.slots + (size_t)o.queue + 16;
    // With 4 slots and a queue of 8 this makes 28 threads: 12 may be held by completions, and 16
    // remain for health, metrics and refusals. The library takes ownership of the pool.
    svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };

    // Runs before routing, so a configured key guards every path, /health and /metrics included.
    // Unhandled passes the request on to its route; Handled ends it here.
    svr.set_pre_routing_handler([&st](const httplib::Request &req, httplib::Response &res) {
        if (st.options.api_key.empty()) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        const std::string auth = req.get_header_value("Authorization");
        // the scheme's name in any case
        const bool bearer = auth.size() > 7 && strncasecmp(auth.c_str(), "Bearer ", 7) == 0;
        // The scheme and its space take 7 characters, so the key starts at index 7. A header of
        // just "Bearer " is 7 long, fails the size test and gets the 401.
        if (bearer && same_key(auth.substr(7), st.options.api_key)) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        res.set_header("WWW-Authenticate", "Bearer");
        send_error(res, make_error(401,
                                   auth.empty() ? "no API key given: send \"Authorization: Bearer KEY\""
                                                : "incorrect API key",
                                   "invalid_request_error", "invalid_api_key"));
        return httplib::Server::HandlerResponse::Handled;
    });

    // Taking a ContentReader leaves reading the body to the handler, which allows a limit on the
    // total time; the read timeout set above bounds each wait for data instead.
    svr.Post("/v1/completions", [&st](const httplib::Request &, httplib::Response &res,
                                      const httplib::ContentReader &reader) {
        const int64_t t_arrival_us = server_now_us();
        // the whole body within the time limit, however slowly it comes
        const int64_t deadline = t_arrival_us + (int64_t)st.options.timeout_s * 1000000;
        std::string body;
        bool late = false;
        const bool whole = reader([&](const char *data, size_t n) {
            body.append(data, n);
            // Returning false makes the reader stop and report failure; late then tells a missed
            // deadline from the library's own errors. The clock is checked as data arrives, so a
            // silent connection is left to the read timeout.
            late = server_now_us() > deadline;
            return !late;
        });
        if (!whole) {
            if (late) {
                send_error(res, make_error(408,
                                           "the request body did not arrive within " +
                                               std::to_string(st.options.timeout_s) + " s",
                                           "invalid_request_error", "request_timeout"));
            }
            return; // the library's status (413, 400) and the error handler's body
        }
        completions(st, body, res, t_arrival_us);
    });

    svr.Get("/v1/models", [&st](const httplib::Request &, httplib::Response &res) {
        ojson doc = {{"object", "list"}, {"data", ojson::array({model_object(st)})}};
        res.set_content(json_text(doc), "application/json");
    });

    svr.Get(R"(/v1/models/([^/]+))", [&st](const httplib::Request &req, httplib::Response &res) {
        const std::string name = req.matches[1];
        if (name != st.model_name) {
            send_error(res, make_error(404, "the model '" + name + "' does not exist",
                                       "invalid_request_error", "model_not_found", "model"));
            return;
        }
        res.set_content(json_text(model_object(st)), "application/json");
    });

    svr.Get("/health", [&st](const httplib::Request &, httplib::Response &res) {
        // Read once, so that the status code and the body cannot disagree when draining starts in
        // between.
        const bool draining = st.eng.draining();
        res.status = draining ? 503 : 200;
        res.set_content(json_text(ojson{{"status", draining ? "draining" : "ok"}}), "application/json");
    });

    svr.Get("/metrics", [&st](const httplib::Request &, httplib::Response &res) {
        res.set_content(st.metrics.text(st.eng.gauges()), "text/plain; version=0.0.4");
    });

    // any other path or method
    const auto other = [](const httplib::Request &req, httplib::Response &res) {
        // A known path arrives here only with a method it does not serve: DELETE /v1/models gets
        // 405 with "Allow: GET", while GET /v1/nothing gets 404.
        const route_row *r = route_of(req.path);
        if (r == nullptr) {
            send_error(res, make_error(404, "unknown path " + req.method + " " + req.path,
                                       "invalid_request_error", "unknown_url"));
            return;
        }
        res.set_header("Allow", r->methods);
        send_error(res, make_error(405, req.method + " is not allowed on " + req.path + " (only " +
                                            r->methods + ")",
                                   "invalid_request_error", "method_not_allowed"));
    };
    // Handlers are tried in the order they were registered, so these patterns must stay after the
    // real routes or they would hide them.
    svr.Get(".*", other);
    svr.Post(".*", other);
    svr.Put(".*", other);
    svr.Patch(".*", other);
    svr.Delete(".*", other);
    svr.Options(".*", other);

    // errors the library answers itself (a body too large, a malformed request)
    svr.set_error_handler([&st](const httplib::Request &, httplib::Response &res) {
        // The library also calls this for error statuses set by the handlers above; their bodies
        // must be kept.
        if (!res.body.empty()) {
            return;
        }
        std::string message = "the request could not be read: malformed, or not whole within " +
                              std::to_string(st.options.timeout_s) + " s";
        const char *code = "bad_request";
        if (res.status == 413) {
            message = "the request body exceeds " + std::to_string(st.options.max_body) + " bytes";
            code = "body_too_large";
        }
        send_error(res, make_error(res.status, message, "invalid_request_error", code));
    });

    svr.set_logger([&st](const httplib::Request &req, const httplib::Response &res) {
        st.metrics.request_answered(res.status);
        // Method and path are the client's own text, so they are quoted before they reach the log.
        fprintf(stderr, "server: %s:%d \"%s %s\" %d\n", req.remote_addr.c_str(), req.remote_port,
                gpt_quote_text(req.method).c_str(), gpt_quote_text(req.path).c_str(), res.status);
    });
}
