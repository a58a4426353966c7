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

using ojson = nlohmann::ordered_json;

void http_server::set_backlog(int n) {
    // a second listen() on a listening socket sets its backlog anew
    ::listen(svr_sock_, n);
}

namespace {

// The endpoints and the methods each answers; any other method gets 405.
struct route_row {
    const char *pattern;
    const char *methods;
};

const route_row route_table[] = {
    {"/v1/completions", "POST"},
    {"/v1/models", "GET"},
    {R"(/v1/models/[^/]+)", "GET"},
    {"/health", "GET"},
    {"/metrics", "GET"},
};

const route_row *route_of(const std::string &path) {
    for (const route_row &r : route_table) {
        if (std::regex_match(path, std::regex(r.pattern))) {
            return &r;
        }
    }
    return nullptr;
}

void send_error(httplib::Response &res, const api_error &e) {
    res.status = e.status;
    res.set_content(api_error_body(e), "application/json");
}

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
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size(); i++) {
        diff |= (unsigned char)(a[i] ^ (i < b.size() ? b[i] : 0));
    }
    return diff == 0;
}

// ---------------------------------------------------------------- completions

void completions(server_state &st, const std::string &body, httplib::Response &res,
                 int64_t t_arrival_us) {
    auto call = std::make_shared<completion_call>();
    api_error err;
    if (!call->begin(st.completions, body, t_arrival_us, err)) {
        if (err.retry_after) {
            res.set_header("Retry-After", "1");
        }
        send_error(res, err);
        return;
    }
    if (call->streamed()) {
        res.set_header("Cache-Control", "no-cache");
        res.set_header("X-Accel-Buffering", "no"); // a proxy passes each event on at once
        // the whole stream in one call, so that a server that stops
        // accepting still lets it finish
        res.set_chunked_content_provider(
            "text/event-stream",
            [call](size_t, httplib::DataSink &sink) {
                for (;;) {
                    std::string events;
                    bool done = false;
                    call->next_events(events, done, 20);
                    if (!events.empty() && !sink.write(events.data(), events.size())) {
                        call->cancel();
                        return false;
                    }
                    if (done) {
                        sink.done();
                        return true;
                    }
                    if (events.empty() && !sink.is_writable()) {
                        call->cancel();
                        return false;
                    }
                }
            },
            // the response ends before the jobs did: no one reads them
            [call](bool) { call->cancel(); });
        return;
    }
    std::string doc;
    if (!call->finish(doc, err)) {
        send_error(res, err);
        return;
    }
    res.set_content(doc, "application/json");
}

ojson model_object(const server_state &st) {
    return {{"id", st.model_name}, {"object", "model"}, {"created", st.created},
            {"owned_by", "local"}};
}

} // namespace

void http_setup(http_server &svr, server_state &st) {
    const server_options &o = st.options;
    svr.set_payload_max_length((size_t)o.max_body);
    svr.set_read_timeout(o.timeout_s, 0);
    svr.set_write_timeout(o.timeout_s, 0);
    // every running or waiting completion holds a connection's thread
    const size_t threads = (size_t)o.slots + (size_t)o.queue + 16;
    svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };

    svr.set_pre_routing_handler([&st](const httplib::Request &req, httplib::Response &res) {
        if (st.options.api_key.empty()) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        const std::string auth = req.get_header_value("Authorization");
        // the scheme's name in any case
        const bool bearer = auth.size() > 7 && strncasecmp(auth.c_str(), "Bearer ", 7) == 0;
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

    svr.Post("/v1/completions", [&st](const httplib::Request &, httplib::Response &res,
                                      const httplib::ContentReader &reader) {
        const int64_t t_arrival_us = server_now_us();
        // the whole body within the time limit, however slowly it comes
        const int64_t deadline = t_arrival_us + (int64_t)st.options.timeout_s * 1000000;
        std::string body;
        bool late = false;
        const bool whole = reader([&](const char *data, size_t n) {
            body.append(data, n);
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
        const bool draining = st.eng.draining();
        res.status = draining ? 503 : 200;
        res.set_content(json_text(ojson{{"status", draining ? "draining" : "ok"}}), "application/json");
    });

    svr.Get("/metrics", [&st](const httplib::Request &, httplib::Response &res) {
        res.set_content(st.metrics.text(st.eng.gauges()), "text/plain; version=0.0.4");
    });

    // any other path or method
    const auto other = [](const httplib::Request &req, httplib::Response &res) {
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
    svr.Get(".*", other);
    svr.Post(".*", other);
    svr.Put(".*", other);
    svr.Patch(".*", other);
    svr.Delete(".*", other);
    svr.Options(".*", other);

    // errors the library answers itself (a body too large, a malformed request)
    svr.set_error_handler([&st](const httplib::Request &, httplib::Response &res) {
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
        fprintf(stderr, "server: %s:%d \"%s %s\" %d\n", req.remote_addr.c_str(), req.remote_port,
                gpt_quote_text(req.method).c_str(), gpt_quote_text(req.path).c_str(), res.status);
    });
}
