/*
 * Turns the JSON body of a completion or chat request into jobs for the engine, and turns their
 * output back into one JSON document or a stream of server-sent events. The field tables drive the
 * parsing: each reader stores its value or fills an api_error and returns false, which ends the
 * request. A completion_call then carries the request: begin comes first and parses, checks,
 * submits and waits for the jobs to start, and after it the caller uses either finish, for the
 * whole answer, or next_events, repeated until done. Both consume the same jobs, which are shared
 * with the engine and guarded by each job's mutex and condition variable.
 */
#include "api.h"

#include "chat.h"

#include "checkpoint/json.h"
#include "utils/parse_number.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <random>

namespace {

// Sets only message, parameter and code; status and type keep the defaults of api_error, unlike in
// make_error.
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

// %g drops trailing zeros, so a bound of 2 reads "2" in a message where std::to_string would give
// "2.000000".
std::string number_text(double x) {
    char buf[32];
    snprintf(buf, sizeof buf, "%g", x);
    return buf;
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
    // Clamping puts such a value above every upper bound used here. Converted directly,
    // 18446744073709551615 would become -1 and pass as a seed.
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

// The same, inside lo ... hi (hi infinite: no upper bound); above_lo: lo
// itself is out.
bool float_in(const json &v, const std::string &name, double lo, double hi, bool above_lo, float &out,
              api_error &err) {
    if (!float_of(v, name, out, err)) {
        return false;
    }
    // The test sees the value after rounding to a float, and out has been written even when the
    // range check refuses it.
    if (out < lo || (above_lo && out == lo) || out > hi) {
        std::string range = std::isinf(hi) ? (above_lo ? "above " : "at least ") + number_text(lo)
                                           : "from " + number_text(lo) + " to " + number_text(hi);
        err = field_error(name, "'" + name + "' must be " + range + ", not " + v.dump());
        return false;
    }
    return true;
}

// Appends to ids, so a failure leaves those read before the bad element. Only the 32-bit range is
// checked here; the vocabulary size comes into play in make_job.
bool ids_of(const json &v, std::vector<int32_t> &ids, api_error &err) {
    for (const json &x : v) {
        int32_t id = 0;
        // Tested ahead of integer_of so that the message describes the accepted forms of a prompt
        // rather than asking for "an integer".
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

// The first element decides how an array is read: [1, 2, 3] is one prompt of three ids, while
// ["a", [1, 2]] is two prompts. An empty array falls through to the end and gives one prompt
// without ids, so a successful read adds at least one prompt.
bool prompt_of(const json &v, completion_request &r, api_error &err) {
    const char *expected = "a string, a list of token ids, or a list of those";
    if (v.is_string()) {
        r.prompts.push_back({true, v.get<std::string>(), {}});
        return true;
    }
    if (!v.is_array()) {
        err = type_error("prompt", expected);
        return false;
    }
    // a list of prompts, each a string or a list of ids
    if (!v.empty() && (v[0].is_string() || v[0].is_array())) {
        for (const json &p : v) {
            if (p.is_string()) {
                r.prompts.push_back({true, p.get<std::string>(), {}});
            } else if (p.is_array()) {
                // The prompt is added first so that ids_of can fill its list in place.
                r.prompts.push_back({false, "", {}});
                if (!ids_of(p, r.prompts.back().ids, err)) {
                    return false;
                }
            } else {
                // The list was taken as a list of prompts, so a bare id in it, as in ["a", 5], has
                // no meaning.
                err = type_error("prompt", expected);
                return false;
            }
        }
        return true;
    }
    r.prompts.push_back({false, "", {}});
    return ids_of(v, r.prompts.back().ids, err);
}

// Collects the strings in a local list first, so the type and count checks finish before the
// request's own list is touched.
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
    // Empty strings count towards the limit, since they are dropped only afterwards: four strings
    // and an empty one are refused.
    if (stops.size() > 4) {
        err = field_error("stop", "'stop' holds at most 4 strings");
        return false;
    }
    // an empty string stops nothing
    for (std::string &s : stops) {
        std::string why;
        if (!text_stop_check(s, why)) {
            err = field_error("stop", why);
            return false;
        }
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

// A sampling field: the run parameter it sets, and its range (a float's
// low end itself is out when above_lo is set).
struct sampling_row {
    // Exactly one of the two member pointers is set in a row, and sampling_of picks the reader by
    // it. The bounds are doubles for both kinds; a double holds each 32-bit integer exactly, so
    // casting them back loses nothing.
    const char *name;
    int32_t gpt_params::*integer; // or
    float gpt_params::*number;
    double lo, hi;
    bool above_lo;
};

// The rows are tried in this order, so the first bad one names the error. The infinite upper end
// makes float_in say "above 0" for repeat_penalty, where 0 itself is refused. A negative seed is
// accepted here and replaced in make_job.
const sampling_row sampling_table[] = {
    {"temperature", nullptr, &gpt_params::temp, 0, 2, false},
    {"top_p", nullptr, &gpt_params::top_p, 0, 1, false},
    {"top_k", &gpt_params::top_k, nullptr, 1, INT32_MAX, false},
    {"repeat_penalty", nullptr, &gpt_params::repeat_penalty, 0, INFINITY, true},
    {"repeat_last_n", &gpt_params::repeat_last_n, nullptr, 0, INT32_MAX, false},
    {"seed", &gpt_params::seed, nullptr, INT32_MIN, INT32_MAX, false},
};

bool sampling_of(const sampling_row &f, const json &v, gpt_params &p, api_error &err) {
    return f.integer != nullptr ? integer_of(v, f.name, (int64_t)f.lo, (int64_t)f.hi, p.*f.integer, err)
                                : float_in(v, f.name, f.lo, f.hi, f.above_lo, p.*f.number, err);
}

// Any other field the server knows: how it is read.
struct field_row {
    // A reader is called only for a field that is present and not null, so it need not handle null
    // itself. The lambdas below capture nothing, which lets them convert to this plain function
    // pointer.
    const char *name;
    bool (*read)(const json &v, completion_request &r, api_error &err);
};

// Row order is the order of checking, and these rows come before the sampling ones. A field named
// in neither table is passed over without an error.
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
         // Recorded apart from the value because 0 is a real request, answered without generating,
         // while an absent field means a default length.
         r.has_max_tokens = true;
         return integer_of(v, "max_tokens", 0, INT32_MAX, r.max_tokens, err);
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
         // An absent or null include_usage leaves the request's setting as it was; the dotted name
         // in the error tells the client which level is wrong.
         const auto it = v.find("include_usage");
         return it == v.end() || it->is_null() ||
                bool_of(*it, "stream_options.include_usage", r.include_usage, err);
     }},
    // what the API offers and this server cannot do
    {"n",
     [](const json &v, completion_request &, api_error &err) {
         // The value is read for checking only. 1 is what the server does anyway and passes, 0 is
         // out of range, and 2 is a valid number reported as unsupported.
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
         // Any value but null is refused, even 0 or false, since null never reaches a reader.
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
         // An empty object asks for no change to the logits, so clients that send one by default
         // are served.
         if (!v.empty()) {
             err = unsupported("logit_bias", "'logit_bias'");
             return false;
         }
         return true;
     }},
    {"presence_penalty",
     [](const json &v, completion_request &, api_error &err) {
         float x = 0;
         if (!float_in(v, "presence_penalty", -2, 2, false, x, err)) {
             return false;
         }
         // The range is checked first, so 3 is reported as out of range and 1 as unsupported; 0
         // changes nothing and passes.
         if (x != 0) {
             err = unsupported("presence_penalty", "a 'presence_penalty' other than 0");
             return false;
         }
         return true;
     }},
    {"frequency_penalty",
     [](const json &v, completion_request &, api_error &err) {
         float x = 0;
         if (!float_in(v, "frequency_penalty", -2, 2, false, x, err)) {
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

// An empty string stands for "no value" in api_error and becomes JSON null.
ojson error_field(const std::string &s) { return s.empty() ? ojson(nullptr) : ojson(s); }

} // namespace

// The JSON library reads a list of pairs that begin with strings as an object, and the ordered
// type keeps the keys as written. The status and the retry flag are not part of the body.
ojson api_error_json(const api_error &e) {
    return {{"error",
             {{"message", e.message},
              {"type", e.type},
              {"param", error_field(e.param)},
              {"code", error_field(e.code)}}}};
}

std::string api_error_body(const api_error &e) { return json_text(api_error_json(e)); }

// Required fields are checked after both tables, so a malformed optional field is reported before
// a missing model or prompt. On failure r may be partly filled and should be discarded.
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
    for (const sampling_row &f : sampling_table) {
        const auto it = doc.find(f.name);
        if (it != doc.end() && !it->is_null() && !sampling_of(f, *it, r.sampling, err)) {
            return false;
        }
    }
    // An empty string is treated like an absent model.
    if (r.model.empty()) {
        err = field_error("model", "you must provide a model parameter", "missing_field");
        return false;
    }
    // The test for absence must come first: on a missing key, doc["prompt"] would insert one.
    if (doc.find("prompt") == doc.end() || doc["prompt"].is_null()) {
        err = field_error("prompt", "you must provide a prompt", "missing_field");
        return false;
    }
    return true;
}

std::string json_text(const ojson &doc) {
    // The indent of -1 keeps the text on one line, with newlines inside strings escaped, which sse
    // relies on. Bytes that are not valid UTF-8 are replaced; the library's default is to throw on
    // them.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

ojson head_fields(const completion_head &h) {
    return {{"id", h.id}, {"object", "text_completion"}, {"created", h.created}, {"model", h.model}};
}

// A null finish_reason becomes JSON null, marking a streamed choice that has more to come. Log
// probabilities are null because a request for them is refused.
ojson choice(size_t index, const std::string &text, const char *finish_reason) {
    return {{"text", text},
            {"index", index},
            {"logprobs", nullptr},
            {"finish_reason", finish_reason != nullptr ? ojson(finish_reason) : ojson(nullptr)}};
}

ojson usage(int prompt_tokens, int completion_tokens) {
    return {{"prompt_tokens", prompt_tokens},
            {"completion_tokens", completion_tokens},
            {"total_tokens", prompt_tokens + completion_tokens}};
}

} // namespace

// A choice's index is its position in the list, which finish fills in the order of the prompts.
ojson completion_document(const completion_head &h, const std::vector<completion_choice> &choices,
                          int prompt_tokens, int completion_tokens) {
    ojson doc = head_fields(h);
    doc["choices"] = ojson::array();
    for (size_t i = 0; i < choices.size(); i++) {
        doc["choices"].push_back(choice(i, choices[i].text, choices[i].finish_reason));
    }
    doc["usage"] = usage(prompt_tokens, completion_tokens);
    return doc;
}

ojson completion_chunk(const completion_head &h, size_t index, const std::string &text,
                       const char *finish_reason) {
    ojson doc = head_fields(h);
    doc["choices"] = ojson::array({choice(index, text, finish_reason)});
    return doc;
}

// Carries no choice, only the token counts summed over all prompts.
ojson completion_usage_chunk(const completion_head &h, int prompt_tokens, int completion_tokens) {
    ojson doc = head_fields(h);
    doc["choices"] = ojson::array();
    doc["usage"] = usage(prompt_tokens, completion_tokens);
    return doc;
}

// ---------------------------------------------------------------- requests

namespace {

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

api_error evaluation_failed() {
    return make_error(500, "the evaluation failed", "server_error", "evaluation_failed");
}

// The random base is drawn once per process and the counter is atomic, so concurrent calls get
// different ids: the first ends in 00000000, the next in 00000001.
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

// A prompt of the request turned into a job, or the error that stops it.
bool make_job(const completions_service &svc, const completion_request &r, const completion_prompt &prompt,
              completion_job &job, api_error &err) {
    std::string why;
    if (!prompt.is_text) {
        job.prompt = prompt.ids;
    } else if (!svc.text.encode(prompt.text, job.prompt, why)) {
        err = make_error(400, why, "invalid_request_error", "invalid_value", "prompt");
        return false;
    }
    // Token ids sent by the client and those made from text pass the same check.
    if (!text_prompt_check(job.prompt, svc.model.hp.n_vocab, why)) {
        err = make_error(400, why, "invalid_request_error", "invalid_value", "prompt");
        return false;
    }
    const int n_ctx = svc.model.hp.n_ctx;
    const int64_t n_prompt = (int64_t)job.prompt.size();
    // without max_tokens, room for one token at least
    const int64_t asked = r.has_max_tokens ? r.max_tokens : 1;
    // The sum is taken in 64 bits because max_tokens may be as large as INT32_MAX. With a context
    // of 2048, a prompt of 2000 and max_tokens of 100 make 2100 and are refused; without
    // max_tokens, a prompt of 2047 ids still passes and one of 2048 does not.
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
    // Replaces the whole structure, so the server's own settings have to be assigned after it.
    p = r.sampling;
    p.n_threads = svc.n_threads;
    p.n_batch = svc.n_batch;
    // An explicit max_tokens already fits, as checked above. The default is cut to the room left:
    // at most 48 tokens after a prompt of 2000 in a context of 2048.
    p.n_predict = r.has_max_tokens ? r.max_tokens : std::min<int64_t>(p.n_predict, n_ctx - n_prompt);
    // without a seed each prompt draws its own
    if (p.seed < 0) {
        // Any negative seed counts as none, including one the client sent.
        p.seed = text_random_seed();
    }
    // The job borrows the tokenizer, so the service must outlive it.
    job.tok = &svc.text.tok;
    job.text.stops = r.stop;
    return true;
}

// The blank line ends the event; the document must be a single line to fit one data field.
std::string sse(const ojson &doc) { return "data: " + json_text(doc) + "\n\n"; }

// Waits until ready() holds (read under the job's lock), asking gone every
// 50 ms: false as soon as it says the client went away.
template <class F>
bool wait_for(completion_job &job, F ready, const std::function<bool()> &gone) {
    // Readiness is tested before the client is asked about, so a job that is ready counts even if
    // the client has just left. Without a gone function the loop ends only when ready holds.
    for (;;) {
        {
            // The inner scope releases the mutex before gone() runs, so a slow check does not hold
            // up whoever updates the job.
            std::unique_lock<std::mutex> lock(job.mutex);
            if (job.cv.wait_for(lock, std::chrono::milliseconds(50), ready)) {
                return true;
            }
        }
        if (gone && gone()) {
            return false;
        }
    }
}

// The answer of a client that went away (it is never written whole).
api_error client_gone() {
    return make_error(400, "the client went away before its answer", "invalid_request_error",
                      "client_gone");
}

} // namespace

// A call dropped midway stops its unfinished jobs. This reaches the engine through the service,
// which must therefore outlive the call; before begin has stored any jobs it does nothing.
completion_call::~completion_call() { cancel(); }

// Returns true once every job has started or ended, otherwise false with err set. A chat body is
// first translated into a completion body, so both kinds go through the same parser and checks.
bool completion_call::begin(completions_service &svc, const std::string &body, int64_t t_arrival_us,
                            api_error &err, bool chat, const std::function<bool()> &gone) {
    svc_ = &svc;
    chat_ = chat;
    completion_request r;
    std::string completion_body;
    if (chat && !chat_request_translate(*svc.chat, svc.text.tok, body, completion_body, err)) {
        return false;
    }
    if (!completion_request_parse(chat ? completion_body : body, r, err) || !svc.model_served(r.model, err)) {
        return false;
    }
    // All jobs are built before any is submitted, so an error in the third prompt leaves the first
    // two not running.
    std::vector<std::shared_ptr<completion_job>> jobs;
    for (const completion_prompt &prompt : r.prompts) {
        auto job = std::make_shared<completion_job>();
        if (!make_job(svc, r, prompt, *job, err)) {
            return false;
        }
        job->t_arrival_us = t_arrival_us;
        if (chat) {
            job->text.end_ids = svc.chat->format.end_of_turn;
        }
        jobs.push_back(std::move(job));
    }
    stream_ = r.stream;
    include_usage_ = r.include_usage;
    // A chat's id becomes "chatcmpl-..." by putting "chat" before the "cmpl-..." of a plain
    // completion.
    head_.id = (chat ? "chat" : "") + completion_id();
    head_.created = (int64_t)time(nullptr);
    head_.model = svc.model_name;
    ended_.assign(jobs.size(), false);

    if (r.has_max_tokens && r.max_tokens == 0) {
        // nothing to generate: no slot needed
        for (auto &job : jobs) {
            // No lock is needed, as the engine never sees these jobs. finish then returns an empty
            // text for each prompt.
            job->finish = finish_reason::length;
            job->done = true;
        }
        jobs_ = std::move(jobs);
        return true;
    }
    // On BUSY or CLOSED the function returns before jobs_ is set, so the destructor has nothing to
    // cancel.
    switch (svc.eng.submit(jobs)) {
    case engine::SUBMITTED:
        break;
    case engine::BUSY:
        err = make_error(503, "every slot is busy and the queue is full; retry later", "server_error",
                         "server_busy");
        err.retry_after = true;
        return false;
    case engine::CLOSED:
        err = make_error(503, "the server is draining: it takes no new requests", "server_error",
                             "draining");
        err.retry_after = true;
        return false;
    }
    // Stored before the waiting starts, because cancel() works on jobs_ and has to reach every
    // submitted job.
    jobs_ = std::move(jobs);
    // the answer begins once every prompt has its slot: one the server
    // drained before that never ran, and is refused as a late request is
    for (auto &job : jobs_) {
        // Waiting for the jobs one after another takes no longer than the slowest of them. Testing
        // done as well ends the wait for a job that finishes without having started.
        if (!wait_for(*job, [&] { return job->started || job->done; }, gone)) {
            cancel();
            err = client_gone();
            return false;
        }
        std::unique_lock<std::mutex> lock(job->mutex);
        if (job->drained) {
            // cancel() locks each job's mutex, this one included, and std::mutex is not recursive:
            // holding it here would deadlock.
            lock.unlock();
            cancel();
            err = make_error(503, "the server is draining: it takes no new requests", "server_error",
                             "draining");
            err.retry_after = true;
            return false;
        }
    }
    return true;
}

// Waits for all jobs before collecting any text. It must not follow next_events on the same call,
// which takes the pieces out of the jobs.
bool completion_call::finish(std::string &body, api_error &err, const std::function<bool()> &gone) {
    for (auto &job : jobs_) {
        if (!wait_for(*job, [&] { return job->done; }, gone)) {
            cancel();
            err = client_gone();
            return false;
        }
    }
    std::vector<completion_choice> choices;
    for (auto &job : jobs_) {
        std::unique_lock<std::mutex> lock(job->mutex);
        if (job->failed) {
            // One failed prompt fails the whole answer; the lock is released first because
            // cancel() takes it again.
            lock.unlock();
            cancel();
            err = evaluation_failed();
            return false;
        }
        completion_choice c;
        for (const std::string &piece : job->pieces) {
            c.text += piece;
        }
        // The tail is text the job holds apart from its pieces, and it belongs after them.
        c.text += job->tail;
        c.finish_reason = finish_reason_text(job->finish);
        choices.push_back(std::move(c));
    }
    over_ = true;
    body = json_text(chat_ ? chat_document(head_, choices, prompt_tokens(), completion_tokens())
                           : completion_document(head_, choices, prompt_tokens(), completion_tokens()));
    return true;
}

// Appends whatever is ready to events, possibly nothing, and sets done with the last event. The
// caller repeats it until then; later calls add nothing.
void completion_call::next_events(std::string &events, bool &done, int wait_ms) {
    done = over_;
    if (over_) {
        return;
    }
    if (chat_ && !roles_sent_) {
        // a chat's stream begins with each choice's role
        for (size_t i = 0; i < jobs_.size(); i++) {
            events += sse(chat_role_chunk(head_, i));
        }
        roles_sent_ = true;
    }
    // wake now and then to let the caller see whether the client is still there
    for (size_t i = 0; i < jobs_.size(); i++) {
        // Waits on the first unfinished job only. If job 0 is quiet while job 1 has a piece, that
        // piece goes out when wait_ms has passed, since the loop below visits every job.
        if (!ended_[i]) {
            completion_job &job = *jobs_[i];
            std::unique_lock<std::mutex> lock(job.mutex);
            job.cv.wait_for(lock, std::chrono::milliseconds(wait_ms),
                            [&] { return !job.pieces.empty() || job.done; });
            break;
        }
    }
    bool all_ended = true;
    for (size_t i = 0; i < jobs_.size(); i++) {
        if (ended_[i]) {
            continue;
        }
        completion_job &job = *jobs_[i];
        std::vector<std::string> pieces;
        bool job_done = false;
        {
            std::lock_guard<std::mutex> lock(job.mutex);
            // Swapping keeps the lock short, with the events formatted outside it. The done flag
            // is read under the same lock, so the pieces taken with a true flag are the job's
            // last.
            pieces.swap(job.pieces);
            job_done = job.done;
        }
        for (const std::string &piece : pieces) {
            if (!chat_) {
                events += sse(completion_chunk(head_, i, piece, nullptr));
            } else if (!piece.empty()) {
                events += sse(chat_content_chunk(head_, i, piece));
            }
        }
        // The job's failure flag, tail and finish reason are read without the lock from here on,
        // which relies on their no longer changing once done is set.
        if (job_done && job.failed) {
            // The answer has already begun, so the failure is sent as an event; the stream then
            // ends without the usage chunk or the [DONE] line.
            events += sse(api_error_json(evaluation_failed()));
            cancel();
            over_ = done = true;
            return;
        }
        if (job_done && chat_) {
            // A chat sends its remaining text and its finish reason in separate chunks, while a
            // plain completion puts both in its last one.
            if (!job.tail.empty()) {
                events += sse(chat_content_chunk(head_, i, job.tail));
            }
            events += sse(chat_finish_chunk(head_, i, finish_reason_text(job.finish)));
            ended_[i] = true;
        } else if (job_done) {
            events += sse(completion_chunk(head_, i, job.tail, finish_reason_text(job.finish)));
            ended_[i] = true;
        }
        // Jobs that ended in earlier calls are skipped above and leave the flag true, so it holds
        // only when none is still open.
        all_ended = all_ended && ended_[i];
    }
    if (all_ended) {
        // Sent after every job has ended, so the counts are final.
        if (include_usage_) {
            events += sse(chat_ ? chat_usage_chunk(head_, prompt_tokens(), completion_tokens())
                                : completion_usage_chunk(head_, prompt_tokens(), completion_tokens()));
        }
        events += "data: [DONE]\n\n";
        over_ = done = true;
    }
}

// The engine is called after the lock is released. A job may finish in between, and one cancelled
// here can be passed again by the destructor, so the engine has to accept both.
void completion_call::cancel() {
    for (auto &job : jobs_) {
        bool done = false;
        {
            std::lock_guard<std::mutex> lock(job->mutex);
            done = job->done;
        }
        if (!done) {
            svc_->eng.cancel(job);
        }
    }
}

// Reads the prompts without a lock: make_job fills them before the jobs are submitted.
int completion_call::prompt_tokens() const {
    int n = 0;
    for (const auto &job : jobs_) {
        n += (int)job->prompt.size();
    }
    return n;
}

// Locks each job in turn because the count grows during generation; the caller must hold none of
// these mutexes.
int completion_call::completion_tokens() const {
    int n = 0;
    for (const auto &job : jobs_) {
        std::lock_guard<std::mutex> lock(job->mutex);
        n += job->completion_tokens;
    }
    return n;
}
