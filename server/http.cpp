/*
 * Turns HTTP requests into answers of the API, and supplies the callbacks and limits that an HTTP
 * server runs on. A request's head is matched against one table of routes first; that step either
 * answers at once (an error or a preflight) or stores the row's index in the request, and the
 * handle callback later calls that row's function. Completions keep a shared call object alive
 * inside the response, so that streaming, token counts and cancelling still work after the handler
 * has returned. When the answer is over, the answered callback updates the metrics and writes the
 * log line. The callbacks share one server_state by reference.
 */
#include "http.h"

#include "api.h"
#include "utils/parse_number.h"

#include <strings.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

using ojson = nlohmann::ordered_json;

namespace {

void send_error(http_response &res, const api_error &e) {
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
    // A difference in length is recorded here, before the loop, so the 0 that stands in past the
    // end of b cannot turn a longer a into a match.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    // The loop has no early exit and runs over a, the key the client sent: its length alone sets
    // the number of rounds, not the place of the first wrong character.
    for (size_t i = 0; i < a.size(); i++) {
        diff |= (unsigned char)(a[i] ^ (i < b.size() ? b[i] : 0));
    }
    return diff == 0;
}

bool model_served(const server_state &st, const std::string &name, api_error &err) {
    return server_model_served(st.options, st.model_name, name, err);
}

// ---------------------------------------------------------------- completions

// a completion, or a chat completion (chat)
void completion(server_state &st, const http_request &req, http_response &res, bool chat) {
    // Shared, because the callbacks stored in the response copy this pointer and use the call
    // after this function has returned.
    auto call = std::make_shared<completion_call>();
    api_error err;
    if (!call->begin(st.completions, req.body, req.t_start_us, err, chat, req.client_gone)) {
        if (err.retry_after) {
            res.set_header("Retry-After", "1");
        }
        send_error(res, err);
        return;
    }
    // Set before the two ways of answering part, so the access log gets the counts of a streamed
    // completion, of a whole one, and of one whose finish fails. A request refused by begin never
    // gets here and is logged without counts.
    res.tokens = [call](int &prompt, int &generated) {
        prompt = call->prompt_tokens();
        generated = call->completion_tokens();
    };
    // A streamed answer is only set up here: the handler returns at once, and the events are
    // produced as the stream callback is called, until it sets done.
    if (call->streamed()) {
        res.set_header("Content-Type", "text/event-stream");
        res.set_header("Cache-Control", "no-cache");
        res.set_header("X-Accel-Buffering", "no"); // a proxy passes each event on at once
        res.stream = [call](std::string &out, bool &done) { call->next_events(out, done, 20); };
        // the stream ends before the jobs did: no one reads them
        res.abandoned = [call] { call->cancel(); };
        return;
    }
    // Without streaming the document is made in one go, and client_gone is handed on so that
    // finish can take a vanished client into account.
    std::string doc;
    if (!call->finish(doc, err, req.client_gone)) {
        send_error(res, err);
        return;
    }
    res.set_content(doc, "application/json");
}

void completions(server_state &st, const http_request &req, http_response &res) {
    completion(st, req, res, false);
}

void chat_completions(server_state &st, const http_request &req, http_response &res) {
    completion(st, req, res, true);
}


ojson model_object(const server_state &st, const std::string &id) {
    return {{"id", id}, {"object", "model"}, {"created", st.created}, {"owned_by", "local"}};
}

void models(server_state &st, const http_request &, http_response &res) {
    // The served model's own name comes first, then its aliases, each as an entry with the same
    // creation time.
    ojson data = ojson::array({model_object(st, st.model_name)});
    for (const std::string &alias : st.options.model_aliases) {
        data.push_back(model_object(st, alias));
    }
    res.set_content(json_text(ojson{{"object", "list"}, {"data", data}}), "application/json");
}

void model(server_state &st, const http_request &req, http_response &res) {
    // The route's pattern ends in one free segment, so the path has a slash and what follows the
    // last one is the whole name: "/v1/models/abc" gives "abc".
    const std::string name = req.path.substr(req.path.rfind('/') + 1);
    api_error err;
    if (!model_served(st, name, err)) {
        send_error(res, err);
        return;
    }
    res.set_content(json_text(model_object(st, name)), "application/json");
}

// This route's row does not set drains, so route lets it through during a drain and the 503 is
// given here, with a body that names the state.
void health(server_state &st, const http_request &, http_response &res) {
    const bool draining = st.eng.draining();
    res.status = draining ? 503 : 200;
    res.set_content(json_text(ojson{{"status", draining ? "draining" : "ok"}}), "application/json");
}

// The resident memory of this process, from /proc; -1 when unknown.
int64_t resident_bytes() {
    FILE *f = fopen("/proc/self/statm", "r");
    if (f == nullptr) {
        return -1;
    }
    long long size = 0, resident = -1;
    // The first two fields of statm are the total and the resident size, both counted in pages;
    // the first is read only to reach the second.
    if (fscanf(f, "%lld %lld", &size, &resident) != 2) {
        resident = -1;
    }
    fclose(f);
    // Pages become bytes here: 1000 resident pages of 4096 bytes give 4096000. The unknown value
    // is kept at -1 and not multiplied.
    return resident < 0 ? -1 : resident * (int64_t)sysconf(_SC_PAGESIZE);
}

void metrics(server_state &st, const http_request &, http_response &res) {
    metrics_gauges g = st.eng.gauges();
    g.resident_bytes = resident_bytes();
    // The engine's gauges know nothing of connections, so they are filled in here, as 0 while no
    // server is set.
    g.connections = st.server != nullptr ? st.server->open_connections() : 0;
    res.set_content(st.metrics.text(g), "text/plain; version=0.0.4");
}

// The endpoints: a path ("/*" at the end: one more segment of any name) and
// a method each (a GET route answers HEAD too). Any other method on a known
// path gets 405 with Allow.
struct route_row {
    const char *method;
    const char *path;
    bool keyed;    // needs the API key, when there is one
    bool waits;    // made on a worker: it waits for the engine
    bool drains;   // 503 once the server drains
    void (*handle)(server_state &st, const http_request &req, http_response &res);
};

// The position of a row is its identity: route stores it in the request and the handle callback
// indexes the table with it.
const route_row route_table[] = {
    {"POST", "/v1/completions", true, true, true, completions},
    {"POST", "/v1/chat/completions", true, true, true, chat_completions},
    {"GET", "/v1/models", true, false, true, models},
    {"GET", "/v1/models/*", true, false, true, model},
    // liveness probes carry no key
    {"GET", "/health", false, false, false, health},
    {"GET", "/metrics", true, false, false, metrics},
};

bool path_matches(const std::string &path, const char *pattern) {
    const size_t n = strlen(pattern);
    if (n >= 2 && pattern[n - 1] == '*') {
        return path.size() > n - 1 && path.compare(0, n - 1, pattern, n - 1) == 0 &&
               path.find('/', n - 1) == std::string::npos;
    }
    return path == pattern;
}

bool authorized(const server_state &st, const http_request &req, http_response &res) {
    // With no key configured, the keyed routes are open to everyone.
    if (st.options.api_key.empty()) {
        return true;
    }
    const std::string auth = req.header("authorization");
    // the scheme's name in any case
    const bool bearer = auth.size() > 7 && strncasecmp(auth.c_str(), "Bearer ", 7) == 0;
    // "Bearer " is 7 characters, so the key starts at index 7; the size test above demands at
    // least one character after it.
    if (bearer && same_key(auth.substr(7), st.options.api_key)) {
        return true;
    }
    res.set_header("WWW-Authenticate", "Bearer");
    send_error(res, make_error(401,
                               auth.empty() ? "no API key given: send \"Authorization: Bearer KEY\""
                                            : "incorrect API key",
                               "invalid_request_error", "invalid_api_key"));
    return false;
}

// Where a request goes, from its head alone: false with the answer when it
// goes nowhere (unknown, not allowed, not authorized, draining, a CORS
// preflight).
bool route(server_state &st, http_request &req, http_response &res, bool &waits) {
    std::string allow;
    int found = -1;
    // The loop does not stop at a match: allow has to collect the methods of every row with this
    // path, for the Allow header of a 405 or an OPTIONS answer. A GET row adds "GET, HEAD".
    for (size_t i = 0; i < sizeof route_table / sizeof route_table[0]; i++) {
        if (path_matches(req.path, route_table[i].path)) {
            const std::string method = route_table[i].method;
            // HEAD is GET without the body (the HTTP layer leaves it out)
            allow += (allow.empty() ? "" : ", ") + method + (method == "GET" ? ", HEAD" : "");
            if (req.method == method || (req.method == "HEAD" && method == "GET")) {
                found = (int)i;
            }
        }
    }
    // An empty allow means that no row has this path. "*" is the target of an OPTIONS request
    // about the server as a whole, so it is let through to the branch below.
    if (allow.empty() && req.path != "*") {
        send_error(res, make_error(404, "unknown path " + req.method + " " + req.path,
                                   "invalid_request_error", "unknown_url"));
        return false;
    }
    // Answered before the key is checked, since browsers send a preflight without the
    // Authorization header.
    if (req.method == "OPTIONS") {
        // what a browser asks before a request of another origin
        res.status = 204;
        allow += allow.empty() ? "OPTIONS" : ", OPTIONS";
        res.set_header("Allow", allow);
        // The allowed origin itself is not set here: http_limits_of puts it among the extra
        // headers.
        if (!st.options.cors_origin.empty()) {
            res.set_header("Access-Control-Allow-Methods", allow);
            res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
            res.set_header("Access-Control-Max-Age", "600");
        }
        return false;
    }
    if (found < 0) {
        res.set_header("Allow", allow);
        send_error(res, make_error(405, req.method + " is not allowed on " + req.path + " (only " +
                                            allow + ")",
                                   "invalid_request_error", "method_not_allowed"));
        return false;
    }
    const route_row &row = route_table[found];
    // The key is checked before the drain, so a request without a valid key gets 401 even while
    // the server drains.
    if (row.keyed && !authorized(st, req, res)) {
        return false;
    }
    if (row.drains && st.eng.draining()) {
        res.set_header("Retry-After", "1");
        send_error(res, make_error(503, "the server is draining: it takes no new requests",
                                   "server_error", "draining"));
        return false;
    }
    req.route = found;
    waits = row.waits;
    return true;
}

// The time of day in UTC, to the millisecond.
std::string utc_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t;
    gmtime_r(&ts.tv_sec, &t);
    char buf[48];
    const size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t);
    // The milliseconds are appended where strftime stopped, cut and not rounded: 45678901 ns gives
    // ".045Z".
    snprintf(buf + n, sizeof buf - n, ".%03dZ", (int)(ts.tv_nsec / 1000000));
    return buf;
}

// One line per request: time, client, method, path, status, latency, and
// the prompt and generated tokens of a completion.
void access_log(const server_state &st, const http_request &req, const http_response &res,
                bool whole, int64_t latency_us) {
    // Both stay -1 for an answer that set no tokens callback; the JSON line then shows null and
    // the text line leaves the counts out.
    int prompt = -1, generated = -1;
    if (res.tokens) {
        res.tokens(prompt, generated);
    }
    const double ms = (double)latency_us / 1000.0;
    const std::string method = req.method.empty() ? "-" : req.method;
    const std::string path = req.path.empty() ? "-" : req.path;
    if (st.options.log_format == "json") {
        // The latency keeps three decimals, which is the microsecond it was measured in: 1234567
        // us is logged as 1234.567.
        ojson line = {{"time", utc_now()},
                      {"client", req.remote_addr + ":" + std::to_string(req.remote_port)},
                      {"method", method},
                      {"path", path},
                      {"status", res.status},
                      {"latency_ms", std::round(ms * 1000.0) / 1000.0},
                      {"prompt_tokens", prompt < 0 ? ojson(nullptr) : ojson(prompt)},
                      {"completion_tokens", generated < 0 ? ojson(nullptr) : ojson(generated)},
                      {"complete", whole}};
        fprintf(stderr, "%s\n", json_text(line).c_str());
        return;
    }
    std::string tokens;
    if (prompt >= 0) {
        tokens = " " + std::to_string(prompt) + " prompt, " + std::to_string(generated) +
                 " generated tokens";
    }
    fprintf(stderr, "server: %s %s:%d \"%s %s\" %d %.3f ms%s%s\n", utc_now().c_str(),
            req.remote_addr.c_str(), req.remote_port, gpt_quote_text(method).c_str(),
            gpt_quote_text(path).c_str(), res.status, ms, tokens.c_str(),
            whole ? "" : " (not written whole: the client went away)");
}

} // namespace

// True for the model's own name or an alias, compared exactly. Otherwise err becomes a 404 that
// lists the names that would work; with the aliases a and b its text ends in " (also as 'a',
// 'b')".
bool server_model_served(const server_options &o, const std::string &model_name,
                         const std::string &name, api_error &err) {
    if (name == model_name) {
        return true;
    }
    std::string also;
    for (const std::string &alias : o.model_aliases) {
        if (name == alias) {
            return true;
        }
        also += (also.empty() ? " (also as '" : "', '") + alias;
    }
    if (!also.empty()) {
        also += "')";
    }
    err = make_error(404,
                     "the model '" + name + "' does not exist: this server serves '" + model_name +
                         "'" + also,
                     "invalid_request_error", "model_not_found", "model");
    return false;
}

http_limits http_limits_of(const server_options &o) {
    http_limits l;
    l.max_body = (size_t)o.max_body;
    l.timeout_s = o.timeout_s;
    l.max_connections = o.max_connections;
    l.max_client_connections = o.max_client_connections;
    // a worker for every slot and a few more: the first requests start none
    l.workers = o.slots + 4;
    if (!o.cors_origin.empty()) {
        l.extra_headers.emplace_back("Access-Control-Allow-Origin", o.cors_origin);
        // An answer meant for one particular origin must not be reused by a cache for another,
        // which Vary tells it; with "*" the answer is the same for all.
        if (o.cors_origin != "*") {
            l.extra_headers.emplace_back("Vary", "Origin");
        }
    }
    return l;
}

// The callbacks hold st by reference, so it must outlive the server that uses them.
http_handlers http_routes(server_state &st) {
    http_handlers h;
    h.head = [&st](http_request &req, http_response &res, bool &waits) {
        return route(st, req, res, waits);
    };
    h.handle = [&st](http_request &req, http_response &res) {
        // Relies on head having returned true for this request, since that is when route sets the
        // index.
        route_table[req.route].handle(st, req, res);
    };
    // The status must already be in res when this is called: it is read to choose the error type,
    // 500 and above being the server's, and is then written back unchanged.
    h.error = [](http_response &res, const std::string &message, const char *code) {
        send_error(res, make_error(res.status, message,
                                   res.status >= 500 ? "server_error" : "invalid_request_error", code));
    };
    h.answered = [&st](const http_request &req, const http_response &res, bool whole,
                       int64_t latency_us) {
        // An answer cut short is counted apart and not under its status, which the client may not
        // have received in full. The quiet option silences the log line only; the metrics count
        // either way.
        if (whole) {
            st.metrics.request_answered(res.status);
        } else {
            st.metrics.answer_unfinished();
        }
        if (!st.options.quiet) {
            access_log(st, req, res, whole, latency_us);
        }
    };
    return h;
}
