// The server from outside: a process on a free port, spoken to over sockets.
#include "server_fixture.h"
#include "text_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

using json = nlohmann::json;
using namespace server_test;

namespace {

// The vocabulary of 300 makes 0 to 299 the valid token ids that the tests rely on. The file is
// named after the family, and requests give that file name as their model.
std::string tiny_model(const std::string &family) {
    return make_model(family, family + "-tiny.bin",
                      {"--n_vocab", "300", "--n_embd", "64", "--n_head", "4", "--n_layer", "2",
                       "--seed", "3"});
}

// A few milliseconds a token: requests sent at once overlap.
std::string small_model(const std::string &family) {
    return make_model(family, family + "-small.bin",
                      {"--n_vocab", "300", "--n_embd", "256", "--n_head", "4", "--n_layer", "4",
                       "--seed", "5"});
}

// Slow enough that a long completion is still running when the test acts.
std::string slow_model() {
    // The file name is fixed, since the tests on slow streams write gptneox-slow.bin into their
    // request bodies by hand.
    return make_model("gptneox", "gptneox-slow.bin",
                      {"--n_vocab", "300", "--n_embd", "512", "--n_head", "8", "--n_layer", "6"});
}

// For a path without a slash, rfind gives npos, and adding 1 wraps it to 0, so the whole string
// comes back.
std::string file_name(const std::string &path) { return path.substr(path.rfind('/') + 1); }

json parse(const std::string &s) {
    // The last argument turns exceptions off: malformed text gives a discarded value, which the
    // check reports together with the text itself.
    json j = json::parse(s, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << s;
    return j;
}

// The value of a metric line "name value" (or "name{...} value"); -1 when
// there is none.
double metric(const std::string &text, const std::string &name) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The space belongs to the comparison; without it, server_slots would also match the line
        // of server_slots_active. A metric with labels is asked for with its braces, as in
        // server_requests_total{status="404"}.
        if (line.compare(0, name.size() + 1, name + " ") == 0) {
            return atof(line.c_str() + name.size() + 1);
        }
    }
    // A counter can legitimately be 0, so an absent line needs a value of its own.
    return -1;
}

// Each reading is a request to the server too, and so adds to the server's own count of answers
// with status 200.
double server_metric(int port, const std::string &name) {
    return metric(request(port, "GET", "/metrics").body, name);
}

// Polls until the metric holds the value or the time is up.
bool metric_reaches(int port, const std::string &name, double value, int limit_s = 60) {
    // The steady clock keeps the limit independent of changes to the system time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    while (std::chrono::steady_clock::now() < until) {
        // Exact comparison suits the whole-number counts asked for here. A value that holds for
        // less than one polling interval can be missed, so wait for values that last.
        if (server_metric(port, name) == value) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Ties a server process to a scope: the constructor starts it or throws, the destructor stops it
// and checks its exit status. Streams declared after it are destroyed first, so their connections
// are gone before the server is told to stop.
struct server_under_test : server_process {
    explicit server_under_test(std::vector<std::string> args) {
        // Two threads unless the test says otherwise; the pair goes in front, so a test's own
        // options follow it.
        args.insert(args.begin(), {"-t", "2"});
        if (!start(args)) {
            // ends the test
            throw std::runtime_error("the server did not start:\n" + log());
        }
    }
    // every test's server must end cleanly (a sanitizer report would not)
    ~server_under_test() {
        if (pid() > 0) {
            EXPECT_EQ(stop(), 0) << log();
        }
    }
};

// The text of a completion, whole or streamed (the pieces joined), and
// its finish reason.
struct completion {
    // The starting values tell failures apart: status 0 means no answer was recorded, and tokens
    // stays at -1 when no usage was received.
    int status = 0;
    std::string text;
    std::string finish;
    int tokens = -1;
};

// Sends one completion request and gathers the answer into the same form whether it is streamed or
// not, so tests can compare the two. The request is taken by value because the streamed path adds
// a field to it.
completion complete(int port, json request) {
    completion c;
    if (!request.value("stream", false)) {
        const response r = post(port, request.dump());
        c.status = r.status;
        // Parsed before the status is looked at, so an error answer that is not JSON fails the
        // test as well.
        const json doc = parse(r.body);
        if (r.status == 200) {
            c.text = doc["choices"][0]["text"];
            c.finish = doc["choices"][0]["finish_reason"];
            c.tokens = doc["usage"]["completion_tokens"];
        }
        return c;
    }
    // A stream carries no token count by itself; this option asks for a chunk with the usage, the
    // only source of tokens on this path.
    request["stream_options"] = {{"include_usage", true}};
    event_stream s(port, request.dump());
    c.status = s.head().status;
    std::string data;
    while (s.next(data) && data != "[DONE]") {
        const json chunk = parse(data);
        // The usage chunk is dealt with first and skipped, so its choices are never read for text.
        if (chunk.contains("usage")) {
            c.tokens = chunk["usage"]["completion_tokens"];
            continue;
        }
        c.text += chunk["choices"][0]["text"].get<std::string>();
        // The reason is null on chunks before the end of the text; the one that is not null gives
        // the finish.
        if (!chunk["choices"][0]["finish_reason"].is_null()) {
            c.finish = chunk["choices"][0]["finish_reason"];
        }
    }
    // A stream that breaks off without the closing marker fails here, even if its text looks
    // complete.
    EXPECT_EQ(data, "[DONE]");
    return c;
}

// ---------------------------------------------------------------- determinism

// Eight requests of different prompt lengths (within one prompt batch,
// several, exactly one) and options.
std::vector<json> eight_requests(const std::string &model, bool text) {
    // Characters for text prompts, token counts for id prompts. Text i starts at character i of
    // the sentence below; the furthest one takes 30 characters from position 6, well within its
    // 51, so none is shortened.
    const int lengths[8] = {1, 4, 9, 10, 17, 23, 30, 2};
    const char *options[8] = {
        R"({})",
        R"({"temperature": 0.5, "top_k": 5, "stop": "e"})",
        R"({"temperature": 0})",
        R"({"top_p": 0.5, "repeat_penalty": 1.0})",
        R"({"repeat_last_n": 4, "repeat_penalty": 2.0, "stop": ["a", " t", "\n"]})",
        R"({"temperature": 1.5, "top_k": 300, "top_p": 1.0})",
        R"({"top_k": 1})",
        R"({"temperature": 0.9, "repeat_last_n": 0})",
    };
    const std::string words = "the cat sat on the hat, then the rat ran at the cat";
    std::vector<json> out;
    for (int i = 0; i < 8; i++) {
        json r = parse(options[i]);
        if (text) {
            r["prompt"] = words.substr(i, lengths[i]);
        } else {
            std::vector<int> ids;
            for (int k = 0; k < lengths[i]; k++) {
                // The remainder keeps ids within 0 to 299, the vocabulary of the test models. For
                // i = 5 and k = 22 it is (185 + 242) % 300 = 127.
                ids.push_back((i * 37 + k * 11) % 300);
            }
            r["prompt"] = ids;
            // Id prompts go without stop strings, so requests 1 and 4 lose theirs; for the others
            // there is nothing to erase.
            r.erase("stop");
        }
        r["model"] = file_name(model);
        // A fixed seed of its own makes each request's text repeatable, which is what lets runs be
        // compared.
        r["seed"] = 1000 + i;
        r["max_tokens"] = 10 + 3 * i;
        // Odd requests stream and even ones do not, so both kinds of answer are under way at the
        // same time.
        r["stream"] = i % 2 == 1;
        out.push_back(r);
    }
    return out;
}

// Bytes as the API carries them: invalid UTF-8 replaced by U+FFFD.
std::string as_json_text(const std::string &bytes) {
    // The default error handler throws on invalid UTF-8, which generated bytes can contain, for
    // instance when the token limit cuts a character in half. Writing with replacement and parsing
    // again gives the string a client would see.
    return json::parse(json(bytes).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

// generate's text for the same request (with the extra options).
std::string generate_text(const std::string &model, const json &r,
                          const std::vector<std::string> &extra = {}) {
    // Seed and token limit are passed for every request, so both must be present in it; the
    // options below are optional.
    std::vector<std::string> args = {"-m", model, "-t", "2", "-q",
                                     "-s", std::to_string(r["seed"].get<int>()),
                                     "-n", std::to_string(r["max_tokens"].get<int>())};
    args.insert(args.end(), extra.begin(), extra.end());
    // Only fields present in the request become options. For the rest generate uses its own
    // defaults, so the comparison also holds the server's defaults to those of generate.
    const struct {
        const char *field, *option;
    } map[] = {{"temperature", "--temp"},   {"top_k", "--top_k"},
               {"top_p", "--top_p"},        {"repeat_penalty", "--repeat_penalty"},
               {"repeat_last_n", "--repeat_last_n"}};
    for (const auto &m : map) {
        if (r.contains(m.field)) {
            args.push_back(m.option);
            args.push_back(r[m.field].dump());
        }
    }
    if (r.contains("stop")) {
        // The field may be one string or a list. A single string is wrapped into a list so that
        // one loop writes a --stop for each.
        for (const json &s : r["stop"].is_array() ? r["stop"] : json::array({r["stop"]})) {
            args.push_back("--stop");
            args.push_back(s.get<std::string>());
        }
    }
    args.push_back(r["prompt"].get<std::string>());
    const program_runner::Outcome o = program_runner::run_program(bin("generate"), args);
    EXPECT_EQ(o.status, 0) << o.err;
    return as_json_text(o.out);
}

// Runs the requests at once, each on a thread of its own.
std::vector<completion> together(int port, const std::vector<json> &requests) {
    // Sized before the threads start: each writes to its own element, so no lock is needed and no
    // growth can move an element under another thread.
    std::vector<completion> out(requests.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < requests.size(); i++) {
        // The index is captured by value, since the loop variable moves on while the thread runs;
        // the rest is shared by reference.
        threads.emplace_back([&, i] { out[i] = complete(port, requests[i]); });
    }
    // All threads must end before the return, because they refer to this function's variables.
    for (std::thread &t : threads) {
        t.join();
    }
    return out;
}

// The parameter is the model family, used to build the checkpoint; each family runs as a test of
// its own.
class ServerDeterminism : public testing::TestWithParam<const char *> {};

// Each request's text is the one it gets alone on the server, whether
// eight run at once in eight slots or wait for three, and the one generate
// writes for the same options.
TEST_P(ServerDeterminism, EachTextIsGeneratesAloneOrAmongOthers) {
    tool_test::converted_checkpoint ck("determinism", GetParam());
    // a few milliseconds a token: requests sent at once overlap; 24 layers:
    // a pass of 8 sequences runs as several graph records
    ck.spec.embd = 128;
    ck.spec.layer = 24;
    ck.spec.seed = 8;
    // Converting comes after the settings above, which describe the checkpoint to be written.
    ASSERT_TRUE(ck.convert());
    const std::vector<json> requests = eight_requests(ck.model, true);

    server_under_test all_slots({"-m", ck.model, "--slots", "8"});
    // Of eight requests at once, three take the slots and five wait. The queue of 8 has room for
    // them, so none is turned away with 503.
    server_under_test few_slots({"-m", ck.model, "--slots", "3", "--queue", "8"});

    std::vector<completion> alone;
    // One after another, so each request has the server to itself; these texts are the reference
    // for the runs below.
    for (const json &r : requests) {
        alone.push_back(complete(all_slots.port(), r));
    }
    const std::vector<completion> batched = together(all_slots.port(), requests);
    const std::vector<completion> queued = together(few_slots.port(), requests);
    // the requests did share passes
    for (const server_under_test *s : {&all_slots, &few_slots}) {
        const std::string m = request(s->port(), "GET", "/metrics").body;
        // The sum adds up the sequences of each pass and the count adds up the passes. Passes of
        // one sequence keep the two equal: passes of 1, 1 and 3 give 5 against 3, so a larger sum
        // shows that requests were decoded together.
        EXPECT_GT(metric(m, "server_pass_sequences_sum"), metric(m, "server_pass_sequences_count"));
    }

    for (size_t i = 0; i < requests.size(); i++) {
        SCOPED_TRACE("request " + std::to_string(i) + ": " + requests[i].dump());
        ASSERT_EQ(alone[i].status, 200);
        // Ties the reference to generate first; the loop below then only has to compare the shared
        // runs with the reference.
        EXPECT_EQ(alone[i].text, generate_text(ck.model, requests[i]));
        const int max_tokens = requests[i]["max_tokens"];
        // Fewer tokens than allowed has to mean that a stop string or the end of text ended it;
        // reaching the limit has to be reported as length.
        EXPECT_EQ(alone[i].finish, alone[i].tokens < max_tokens ? "stop" : "length");
        for (const completion *c : {&batched[i], &queued[i]}) {
            EXPECT_EQ(c->status, 200);
            EXPECT_EQ(c->text, alone[i].text);
            EXPECT_EQ(c->finish, alone[i].finish);
            EXPECT_EQ(c->tokens, alone[i].tokens);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, ServerDeterminism, testing::Values("gptj", "gpt_neox", "bloom"));

// Half key/value memories: requests decoded together get generate's texts
// with the same memory type.
TEST(ServerText, HalfMemoriesGiveGeneratesHalfMemoryTexts) {
    tool_test::converted_checkpoint ck("half-memory", "gpt_neox");
    ck.spec.embd = 128;
    ck.spec.seed = 8;
    ASSERT_TRUE(ck.convert());
    std::vector<json> requests = eight_requests(ck.model, true);
    // Four requests for four slots, so they can all be decoded together without waiting.
    requests.resize(4);
    server_under_test s({"-m", ck.model, "--slots", "4", "--kv-type", "f16"});
    const std::vector<completion> batched = together(s.port(), requests);
    for (size_t i = 0; i < requests.size(); i++) {
        SCOPED_TRACE("request " + std::to_string(i));
        ASSERT_EQ(batched[i].status, 200);
        // generate gets the same memory type because half precision rounds the stored values, and
        // a text made with full precision could differ.
        EXPECT_EQ(batched[i].text, generate_text(ck.model, requests[i], {"--kv-type", "f16"}));
    }
}

// A stop string ends the text before it, whole or streamed, also when its
// bytes come from several tokens; the end of text ends it with "stop" too.
TEST(ServerText, StopStringsAndTheEndOfText) {
    tool_test::converted_checkpoint ck("stops", "gpt_neox");
    ck.spec.seed = 8;
    ASSERT_TRUE(ck.convert());
    server_under_test s({"-m", ck.model});
    json r = {{"model", "model.bin"}, {"prompt", "the cat"}, {"max_tokens", 40}, {"seed", 0}};
    // a text with two printable characters in a row after its start
    std::string text, stop;
    // Tries seeds until a text offers a stop string. r and text are not touched after the hit, so
    // the requests below repeat exactly the draw that contains it.
    for (int seed = 0; seed < 50 && stop.empty(); seed++) {
        r["seed"] = seed;
        text = complete(s.port(), r).text;
        // Starts at 1 so that the pair is looked for after the first character. The casts matter
        // because isgraph is undefined for negative values, which bytes above 127 can be in a
        // plain char.
        for (size_t i = 1; i + 1 < text.size() && stop.empty(); i++) {
            if (isgraph((unsigned char)text[i]) && isgraph((unsigned char)text[i + 1])) {
                stop = text.substr(i, 2);
            }
        }
    }
    ASSERT_FALSE(stop.empty());
    for (bool stream : {false, true}) {
        json q = r;
        // The list starts with a string that is not expected to appear, so the match has to come
        // from a later entry.
        q["stop"] = {"never written", stop};
        q["stream"] = stream;
        const completion c = complete(s.port(), q);
        // The cut is at the first occurrence, which may lie before the place the pair was taken
        // from: in "aaa" the pair is taken at 1 but already stands at 0.
        EXPECT_EQ(c.text, text.substr(0, text.find(stop)));
        EXPECT_EQ(c.finish, "stop");
    }

    // the end-of-text id ends some text of this model
    int ended = 0;
    for (int seed = 0; seed < 20; seed++) {
        r["seed"] = seed;
        const completion c = complete(s.port(), r);
        // These requests carry no stop string, so an end before 40 tokens can only come from the
        // end-of-text id.
        EXPECT_EQ(c.finish, c.tokens < 40 ? "stop" : "length");
        ended += c.finish == "stop";
    }
    // Without at least one such ending the loop above would have checked only the length case.
    EXPECT_GT(ended, 0);
}

// ---------------------------------------------------------------- errors

// What stops the server from starting: one line, status 1.
TEST(ServerStartup, RefusesWithOneLine) {
    const std::string model = tiny_model("gptneox");
    // Each case has the arguments and the start of the expected line; the program is run to its
    // end and never gets to serve.
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{}, "server: no model file given (-m MODEL)"},
        {{"-m", "/nonexistent/m.bin"}, "server: cannot open '/nonexistent/m.bin': No such file or directory"},
        {{"-m", model, "--port", "x"}, "server: option --port takes a whole number from 0 to 65535, not 'x'"},
        {{"-m", model, "--grace"}, "server: option --grace needs a value"},
        {{"-m", model, "--kv-type", "q4_0"}, "server: option --kv-type takes one of f32|f16, not 'q4_0'"},
        {{"-m", model, "--frobnicate", "1"}, "server: unknown option '--frobnicate' (--help lists them)"},
        {{"-m", model, "--tokenizer", "/nonexistent"}, "server: no tokenizer at '/nonexistent'"},
        {{"-m", model, "--api-key-file", "/nonexistent"},
         "server: cannot read the API key file: cannot open '/nonexistent': No such file or directory"},
        {{"-m", model, "--api-key-file", "/dev/zero"},
         "server: cannot read the API key file: '/dev/zero' is not a regular file"},
        {{"-m", model, "--host", "256.0.0.1", "--port", "0"}, "server: cannot listen on 256.0.0.1 port 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const program_runner::Outcome r = program_runner::run_program(bin("server"), c.args);
        EXPECT_EQ(r.status, 1);
        // Finds the start of the last line. The search begins before the final newline, which
        // would otherwise be the one found: for "a\nb\n" it starts at b and gives index 1.
        const size_t last = r.err.rfind('\n', r.err.size() - 2);
        // With no earlier newline the output is a single line and starts at 0.
        const std::string line = r.err.substr(last == std::string::npos ? 0 : last + 1);
        // Only the beginning is compared, so a line may carry further detail after it, as the one
        // about listening may.
        EXPECT_EQ(line.substr(0, c.line.size()), c.line) << r.err;
        EXPECT_EQ(line.back(), '\n');
    }
}

TEST(ServerErrors, EveryErrorHasItsStatusAndErrorObject) {
    const std::string model = tiny_model("gptneox");
    const std::string name = file_name(model);
    const std::string key = "sk-test-0123";
    // The body limit of 4096 bytes lies between two cases: the field of 5000 letters goes over it,
    // while the prompt of 512 ids takes about 1 kB and reaches the check of the context length.
    server_under_test s({"-m", model, "--api-key", key, "--max-body", "4096"});
    const std::string auth = "Authorization: Bearer " + key;
    // The fields without the outer braces, so that a case can append its own. The first case uses
    // this by leaving the closing brace off, which makes the JSON invalid.
    const std::string ok = R"("model": ")" + name + R"(", "prompt": [1, 2])";
    // a prompt that fills the context and leaves no room for a token
    std::string context_of_ids = "1";
    // One id is there already, so this makes 512. The case with max_tokens 511 goes over the same
    // limit another way: its two prompt ids make 513.
    for (int i = 1; i < 512; i++) {
        context_of_ids += ",1";
    }

    // Most cases change one thing in a valid request, so the expected field and code point at that
    // change. Several sit right on a limit: id 300 is one past the last id, 299, and seed
    // 4294967296 is 2^32, one more than 32 bits hold. The key cases are no key, a key with a
    // different last digit, and the right key without the Bearer scheme.
    const struct {
        const char *method, *path;
        std::string body;
        std::vector<std::string> headers;
        int status;
        const char *param; // nullptr: null
        const char *code;
    } cases[] = {
        {"POST", "/v1/completions", "{" + ok, {auth}, 400, nullptr, "invalid_json"},
        {"POST", "/v1/completions", "[1, 2]", {auth}, 400, nullptr, "invalid_type"},
        {"POST", "/v1/completions", "{" + ok + R"(, "max_tokens": "5"})", {auth}, 400, "max_tokens", "invalid_type"},
        {"POST", "/v1/completions", "{" + ok + R"(, "max_tokens": 5.0})", {auth}, 400, "max_tokens", "invalid_type"},
        {"POST", "/v1/completions", "{" + ok + R"(, "max_tokens": -1})", {auth}, 400, "max_tokens", "invalid_value"},
        {"POST", "/v1/completions", "{" + ok + R"(, "temperature": "hot"})", {auth}, 400, "temperature", "invalid_type"},
        {"POST", "/v1/completions", "{" + ok + R"(, "temperature": 1e300})", {auth}, 400, "temperature", "invalid_value"},
        {"POST", "/v1/completions", "{" + ok + R"(, "stream": 1})", {auth}, 400, "stream", "invalid_type"},
        {"POST", "/v1/completions", "{" + ok + R"(, "stop": 3})", {auth}, 400, "stop", "invalid_type"},
        {"POST", "/v1/completions", "{" + ok + R"(, "stop": ["a","b","c","d","e"]})", {auth}, 400, "stop", "invalid_value"},
        {"POST", "/v1/completions", "{" + ok + R"(, "seed": 4294967296})", {auth}, 400, "seed", "invalid_value"},
        {"POST", "/v1/completions", R"({"model": ")" + name + R"(", "prompt": {"a": 1}})", {auth}, 400, "prompt", "invalid_type"},
        {"POST", "/v1/completions", R"({"model": ")" + name + R"(", "prompt": [1, "x"]})", {auth}, 400, "prompt", "invalid_type"},
        {"POST", "/v1/completions", R"({"model": ")" + name + R"(", "prompt": [[1], 2]})", {auth}, 400, "prompt", "invalid_type"},
        {"POST", "/v1/completions", R"({"model": ")" + name + R"(", "prompt": [1, 300]})", {auth}, 400, "prompt", "invalid_value"},
        {"POST", "/v1/completions", R"({"model": ")" + name + R"(", "prompt": [-1]})", {auth}, 400, "prompt", "invalid_value"},
        {"POST", "/v1/completions", R"({"model": ")" + name + R"(", "prompt": "text"})", {auth}, 400, "prompt", "invalid_value"},
        {"POST", "/v1/completions", R"({"model": ")" + name + R"(", "prompt": []})", {auth}, 400, "prompt", "invalid_value"},
        {"POST", "/v1/completions", R"({"model": ")" + name + R"(", "prompt": [)" + context_of_ids + "]}", {auth}, 400, "prompt", "context_length_exceeded"},
        {"POST", "/v1/completions", R"({"prompt": [1]})", {auth}, 400, "model", "missing_field"},
        {"POST", "/v1/completions", R"({"model": ")" + name + R"("})", {auth}, 400, "prompt", "missing_field"},
        {"POST", "/v1/completions", "{" + ok + R"(, "max_tokens": 511})", {auth}, 400, "max_tokens", "context_length_exceeded"},
        {"POST", "/v1/completions", "{" + ok + R"(, "n": 2})", {auth}, 400, "n", "unsupported_value"},
        {"POST", "/v1/completions", "{" + ok + R"(, "best_of": 3})", {auth}, 400, "best_of", "unsupported_value"},
        {"POST", "/v1/completions", "{" + ok + R"(, "logprobs": 1})", {auth}, 400, "logprobs", "unsupported_value"},
        {"POST", "/v1/completions", "{" + ok + R"(, "echo": true})", {auth}, 400, "echo", "unsupported_value"},
        {"POST", "/v1/completions", "{" + ok + R"(, "frequency_penalty": 0.5})", {auth}, 400, "frequency_penalty", "unsupported_value"},
        {"POST", "/v1/completions", R"({"model": "other", "prompt": [1]})", {auth}, 404, "model", "model_not_found"},
        {"GET", "/v1/models/other", "", {auth}, 404, "model", "model_not_found"},
        {"GET", "/v2/nothing", "", {auth}, 404, nullptr, "unknown_url"},
        {"GET", "/v1/completions", "", {auth}, 405, nullptr, "method_not_allowed"},
        {"DELETE", "/health", "", {auth}, 405, nullptr, "method_not_allowed"},
        {"POST", "/v1/completions", "{" + ok + R"(, "x": ")" + std::string(5000, 'a') + "\"}", {auth}, 413, nullptr, "body_too_large"},
        {"POST", "/v1/completions", "{" + ok + "}", {}, 401, nullptr, "invalid_api_key"},
        {"GET", "/v1/models", "", {"Authorization: Bearer sk-test-0124"}, 401, nullptr, "invalid_api_key"},
        {"GET", "/metrics", "", {"Authorization: " + key}, 401, nullptr, "invalid_api_key"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.substr(0, 120));
        const response r = request(s.port(), c.method, c.path, c.body, c.headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("content-type"), "application/json");
        const json e = parse(r.body);
        ASSERT_TRUE(e.contains("error")) << r.body;
        const json &o = e["error"];
        EXPECT_TRUE(o["message"].is_string() && !o["message"].get<std::string>().empty());
        EXPECT_TRUE(o["type"].is_string());
        // Errors about the request as a whole have a null param, not an empty string.
        EXPECT_EQ(o["param"], c.param != nullptr ? json(c.param) : json(nullptr));
        EXPECT_EQ(o["code"], c.code);
        // HTTP requires a 405 answer to name the methods that are allowed.
        if (c.status == 405) {
            EXPECT_FALSE(r.header("allow").empty());
        }
    }

    // what is fine: unknown fields ignored, nulls as absent, n and best_of 1
    EXPECT_EQ(request(s.port(), "GET", "/metrics", "", {"Authorization: bearer " + key}).status, 200);
    // liveness probes carry no key
    EXPECT_EQ(request(s.port(), "GET", "/health").status, 200);
    // Fields that the table refuses are accepted here with values that ask for nothing special: n
    // 1 instead of 2, frequency_penalty 0 instead of 0.5, logprobs null instead of 1.
    const response r = post(s.port(),
                            "{" + ok + R"(, "max_tokens": 2, "user": "u", "n": 1, "best_of": 1,
                                 "logprobs": null, "stop": null, "frequency_penalty": 0, "mystery": [1]})",
                            {auth});
    EXPECT_EQ(r.status, 200) << r.body;
}

TEST(ServerErrors, FullQueueIs503WithRetryAfter) {
    // One slot and one place in the queue: the first request fills the slot, the second the queue,
    // and the third has to be refused.
    server_under_test s({"-m", slow_model(), "--slots", "1", "--queue", "1"});
    const std::string body = R"({"model": "gptneox-slow.bin", "prompt": [1], "max_tokens": 400, "stream": true})";
    event_stream running(s.port(), body);
    std::string data;
    ASSERT_TRUE(running.next(data)); // it holds the slot
    // a waiting stream's answer begins once it has a slot
    const int waiting = connect_to(s.port());
    // Sent over a bare socket without reading, since no answer comes while the request waits and
    // reading one would block the test.
    ASSERT_TRUE(send_all(waiting, request_text("POST", "/v1/completions", body, {})));
    ASSERT_TRUE(metric_reaches(s.port(), "server_queue_depth", 1));

    // Sent only after the queue depth has reached 1. Earlier, this request could have taken the
    // place in the queue itself.
    const response r = post(s.port(), body);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("retry-after"), "1");
    EXPECT_EQ(parse(r.body)["error"]["code"], "server_busy");
    close(waiting);
}

TEST(ServerErrors, StalledAndSlowClientsTimeOut) {
    server_under_test s({"-m", tiny_model("gptneox"), "--timeout", "1"});
    // headers that never end
    const int stalled = connect_to(s.port());
    // The blank line that ends the headers is left out, so the server keeps waiting for more.
    ASSERT_TRUE(send_all(stalled, "POST /v1/completions HTTP/1.1\r\nHost: x\r\n"));
    // a body that comes a byte at a time, each byte before the read timeout
    const int slow = connect_to(s.port());
    const std::string body = R"({"model": "gptneox-tiny.bin", "prompt": [1], "max_tokens": 1})";
    const std::string text = request_text("POST", "/v1/completions", body);
    // The position just after the blank line: the headers go out in one piece, and the body
    // follows byte by byte.
    const size_t head = text.find("\r\n\r\n") + 4;
    ASSERT_TRUE(send_all(slow, text.substr(0, head)));
    for (size_t i = head; i < text.size(); i++) {
        // Waits up to 300 ms for an answer before each byte, so the gaps stay below the timeout of
        // 1 s. The body of about 60 bytes would take some 18 s, so a limit on single reads would
        // never fire; only one on the whole request can.
        pollfd p = {slow, POLLIN, 0};
        if (poll(&p, 1, 300) > 0 || !send_all(slow, text.substr(i, 1))) {
            break; // answered
        }
    }
    std::string raw;
    // Reads until nothing more comes, so that raw holds the complete answer before it is parsed.
    while (recv_some(slow, raw, 5000)) {
    }
    response r;
    std::string tail;
    ASSERT_TRUE(parse_head(raw, r, tail)) << raw;
    EXPECT_EQ(r.status, 408);
    EXPECT_EQ(parse(tail)["error"]["code"], "request_timeout");

    // the stalled one is told so
    std::string answer;
    // Reads until the headers are complete and the body has its announced length. The order of the
    // conditions matters: the length can be looked up only once parse_head has succeeded.
    while (!(parse_head(answer, r, tail) && tail.size() >= std::stoul(r.header("content-length"))) &&
           recv_some(stalled, answer, 10000)) {
    }
    ASSERT_TRUE(parse_head(answer, r, tail)) << answer;
    EXPECT_EQ(r.status, 408);
    EXPECT_EQ(parse(tail)["error"]["code"], "request_timeout");
    close(stalled);
    close(slow);
}

// ---------------------------------------------------------------- streams

// A client that goes away frees its slot, whether it streams or waits for
// the whole answer (closed before the first byte of it).
TEST(ServerStreams, ClientThatGoesAwayFreesItsSlot) {
    server_under_test s({"-m", slow_model(), "--slots", "1"});
    int cancelled = 0;
    for (bool stream : {true, false}) {
        SCOPED_TRACE(stream ? "streaming" : "whole answer");
        json body = parse(R"({"model": "gptneox-slow.bin", "prompt": [1, 2, 3], "max_tokens": 400})");
        body["stream"] = stream;
        // The counter runs on for the life of the server, so each round measures from its own
        // starting point.
        const double before = server_metric(s.port(), "server_tokens_generated_total");
        if (stream) {
            event_stream events(s.port(), body.dump());
            std::string data;
            // Two events are read first, so the client leaves in the middle of the generation and
            // not before it.
            ASSERT_TRUE(events.next(data));
            ASSERT_TRUE(events.next(data));
            EXPECT_EQ(server_metric(s.port(), "server_slots_active"), 1);
            events.close_now();
            ASSERT_TRUE(metric_reaches(s.port(), "server_slots_active", 0));
        } else {
            const int fd = connect_to(s.port());
            ASSERT_TRUE(send_all(fd, request_text("POST", "/v1/completions", body.dump())));
            // The close must come while the request holds the slot; closing earlier would test a
            // request that never began to run.
            ASSERT_TRUE(metric_reaches(s.port(), "server_slots_active", 1));
            close(fd);
            ASSERT_TRUE(metric_reaches(s.port(), "server_slots_active", 0));
        }
        // The counter covers both rounds, so 1 is expected after the first and 2 after the second.
        EXPECT_EQ(server_metric(s.port(), "server_requests_cancelled_total"), ++cancelled);
        const double generated = server_metric(s.port(), "server_tokens_generated_total");
        // Fewer than the 400 tokens asked for shows that the generation was broken off, not
        // finished unheard.
        EXPECT_LT(generated - before, 400);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The count must not move in the 200 ms after the slot was freed, which shows that work on
        // the request has really ended.
        EXPECT_EQ(server_metric(s.port(), "server_tokens_generated_total"), generated);
        // the slot takes the next request
        const completion c = complete(s.port(), parse(R"({"model": "gptneox-slow.bin", "prompt": [1], "max_tokens": 3})"));
        EXPECT_EQ(c.status, 200);
        EXPECT_EQ(c.tokens, 3);
    }
}

TEST(ServerStreams, SigtermLetsRunningStreamsFinishWithinTheGrace) {
    // a grace long enough for the stream, and none at all
    const struct {
        const char *grace;
        int max_tokens;
        bool whole;
    } cases[] = {{"600", 20, true}, {"0", 500, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("--grace ") + c.grace);
        server_under_test s({"-m", slow_model(), "--grace", c.grace});
        event_stream stream(s.port(), R"({"model": "gptneox-slow.bin", "prompt": [1], "stream": true, "max_tokens": )" +
                                          std::to_string(c.max_tokens) + "}");
        std::string data;
        // Reading one event first makes sure the stream is running when the signal arrives.
        ASSERT_TRUE(stream.next(data));
        s.signal(SIGTERM);
        // while the grace runs, new requests are told the server drains
        if (c.whole) {
            // The signal takes effect at some moment after it is sent, so this polls, 500 times at
            // most, until /health answers 503. It is done only with a long grace, because with
            // none the server may already be gone.
            for (int i = 0; i < 500 && request(s.port(), "GET", "/health").status != 503; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            const response late = post(s.port(), R"({"model": "gptneox-slow.bin", "prompt": [1]})");
            EXPECT_EQ(late.status, 503);
            EXPECT_EQ(parse(late.body)["error"]["code"], "draining");
            EXPECT_EQ(late.header("connection"), "close");
        }

        // Starts at 1 for the event read before the signal.
        int chunks = 1;
        std::string finish;
        while (stream.next(data) && data != "[DONE]") {
            chunks++;
            const json chunk = parse(data);
            if (!chunk["choices"][0]["finish_reason"].is_null()) {
                finish = chunk["choices"][0]["finish_reason"];
            }
        }
        // Even a stream that is cut short must end in order, with a finish reason and the closing
        // marker, so a client can tell it from a lost connection.
        EXPECT_EQ(data, "[DONE]");
        EXPECT_EQ(finish, "length");
        if (c.whole) {
            EXPECT_EQ(chunks, c.max_tokens + 1); // a chunk per token and the last one
        } else {
            // Far fewer than the 500 tokens asked for: the stream was ended early and did not run
            // to its limit.
            EXPECT_LT(chunks, c.max_tokens / 2);
        }
        // The server has to exit by itself with status 0 once its streams are done.
        EXPECT_EQ(s.wait(), 0) << s.log();
    }
}

// ---------------------------------------------------------------- endpoints and clients

TEST(ServerEndpoints, ModelsHealthAndMetrics) {
    const std::string model = tiny_model("gptneox");
    // The given name replaces the file name as the model's id, in the list as well as in requests.
    server_under_test s({"-m", model, "--model-name", "tiny"});
    const json models = parse(request(s.port(), "GET", "/v1/models").body);
    EXPECT_EQ(models["object"], "list");
    ASSERT_EQ(models["data"].size(), 1u);
    EXPECT_EQ(models["data"][0]["id"], "tiny");
    EXPECT_EQ(parse(request(s.port(), "GET", "/v1/models/tiny").body)["id"], "tiny");
    EXPECT_EQ(parse(request(s.port(), "GET", "/health").body)["status"], "ok");

    const completion c = complete(s.port(), parse(R"({"model": "tiny", "prompt": [5, 6, 7], "max_tokens": 4, "stream": true})"));
    EXPECT_EQ(c.tokens, 4);
    // Asking for no tokens is valid and gives an empty completion; further down, the counts show
    // that it leaves the token metrics alone.
    EXPECT_EQ(complete(s.port(), parse(R"({"model": "tiny", "prompt": [5], "max_tokens": 0})")).tokens, 0);
    // One request with broken JSON and one for an unknown path, to give the counters for 400 and
    // 404 one entry each.
    post(s.port(), "{");
    request(s.port(), "GET", "/nothing");
    // a request is counted once its answer is written
    EXPECT_TRUE(metric_reaches(s.port(), R"(server_requests_total{status="404"})", 1));
    // One snapshot serves the checks below, so they all describe the same moment.
    const response m = request(s.port(), "GET", "/metrics");
    EXPECT_EQ(metric(m.body, R"(server_requests_total{status="400"})"), 1);
    EXPECT_GE(metric(m.body, R"(server_requests_total{status="200"})"), 5); // and the polls
    EXPECT_EQ(m.header("content-type"), "text/plain; version=0.0.4");
    EXPECT_EQ(metric(m.body, "server_tokens_generated_total"), 4);
    // The three ids of the streamed request; the single id of the request for no tokens is not
    // counted.
    EXPECT_EQ(metric(m.body, "server_prompt_tokens_total"), 3);
    // No --slots was given, so this is the default.
    EXPECT_EQ(metric(m.body, "server_slots"), 4);
    EXPECT_EQ(metric(m.body, "server_time_to_first_token_seconds_count"), 1);
    // The time per token is measured between tokens, so four tokens give three values. The +Inf
    // bucket counts every value and has to equal the count.
    EXPECT_EQ(metric(m.body, "server_time_per_token_seconds_count"), 3);
    EXPECT_EQ(metric(m.body, R"(server_time_per_token_seconds_bucket{le="+Inf"})"), 3);

    // HEAD answers as GET without the body; not on a POST route
    for (const char *path : {"/health", "/v1/models", "/v1/models/tiny", "/metrics"}) {
        SCOPED_TRACE(path);
        const response get = request(s.port(), "GET", path);
        const response head = request(s.port(), "HEAD", path);
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.header("content-type"), get.header("content-type"));
        // The length is given although no body follows: HEAD describes the answer GET would give.
        EXPECT_FALSE(head.header("content-length").empty());
        EXPECT_EQ(head.body, "");
        if (std::string(path) != "/metrics") { // its figures move between the two
            EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
        }
    }
    const response head = request(s.port(), "HEAD", "/v1/completions");
    EXPECT_EQ(head.status, 405);
    // On a route that takes only POST, HEAD is refused like any other method, and still without a
    // body.
    EXPECT_EQ(head.header("allow"), "POST");
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(request(s.port(), "DELETE", "/health").header("allow"), "GET, HEAD");
}

// The threads of a process, from /proc, once the count has held for 200 ms
// (threads that are starting or ending settle; at most 5 s).
int steady_thread_count(pid_t pid) {
    auto count = [pid] {
        int n = 0;
        std::error_code ec;
        const std::string dir = "/proc/" + std::to_string(pid) + "/task";
        // /proc has one entry per thread in this directory. The error_code forms keep a process
        // that ends during the walk from throwing; the count then covers what was seen up to that
        // point.
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            n++;
        }
        return n;
    };
    int n = count(), same = 0;
    for (int i = 0; i < 250 && same < 10; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int m = count();
        // A change starts the wait again. Ten equal readings 20 ms apart make the 200 ms, and 250
        // rounds the 5 s, after which the last count is returned even if it has not settled.
        same = m == n ? same + 1 : 0;
        n = m;
    }
    return n;
}

// The engine's workers run from the start: the first request starts no
// thread that stays (the slots draw on the pass's own workers).
TEST(ServerStartup, EngineThreadsStartBeforeTheFirstRequest) {
    const std::string model = tiny_model("gptneox");
    server_under_test s({"-m", model, "--model-name", "tiny", "-t", "4", "--slots", "1"});
    // Counting waits for a steady number on both sides of the request, so threads that live only
    // briefly are in neither count.
    const int before = steady_thread_count(s.pid());
    const json r = parse(R"({"model": "tiny", "prompt": [5, 6], "max_tokens": 3, "stream": true})");
    EXPECT_EQ(complete(s.port(), r).tokens, 3);
    EXPECT_EQ(steady_thread_count(s.pid()), before);
}

TEST(ServerClients, Curl) {
    // A shell reports a command it cannot find with a status other than 0, so the test is skipped
    // where there is no curl.
    if (system("curl --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "curl is not installed";
    }
    const std::string model = tiny_model("gptneox");
    server_under_test s({"-m", model});
    const std::string url = "http://127.0.0.1:" + std::to_string(s.port()) + "/v1/completions";
    // The closing brace is left off so that the second call can add the stream field; the fixed
    // seed makes both calls produce the same text.
    const std::string body = R"({"model": "gptneox-tiny.bin", "prompt": [9, 8, 7], "max_tokens": 5, "seed": 4)";
    // With -f curl exits with an error status for HTTP errors, so the status check below covers
    // the server's answer too.
    const program_runner::Outcome whole =
        program_runner::run_program("curl", {"-sS", "-f", url, "-d", body + "}"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    const json doc = parse(whole.out);
    EXPECT_EQ(doc["object"], "text_completion");

    // -N turns off curl's output buffering for the stream.
    const program_runner::Outcome streamed =
        program_runner::run_program("curl", {"-sS", "-N", "-f", url, "-d", body + R"(, "stream": true})"});
    ASSERT_EQ(streamed.status, 0) << streamed.err;
    std::string text;
    std::istringstream lines(streamed.out);
    int events = 0;
    for (std::string line; std::getline(lines, line);) {
        // An event line starts with the six characters "data: ", and the JSON begins after them.
        // The closing marker is not JSON and is left out.
        if (line.compare(0, 6, "data: ") == 0 && line != "data: [DONE]") {
            text += parse(line.substr(6))["choices"][0]["text"].get<std::string>();
            events++;
        }
    }
    EXPECT_EQ(events, 6); // a chunk per token, then the last one
    EXPECT_EQ(text, doc["choices"][0]["text"]);
    // The blank line is part of the check, since it is what ends an event for a client.
    EXPECT_NE(streamed.out.find("data: [DONE]\n\n"), std::string::npos);
}

} // namespace

// ---------------------------------------------------------------- scale-out

// A port no one listens on now.
int free_port() {
    // The address is zeroed, so its port is 0, which lets the system pick an unused one;
    // getsockname then tells which. After the close another process may take the port, so a caller
    // must be ready to try again.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, (sockaddr *)&a, sizeof a);
    getsockname(fd, (sockaddr *)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

// The README's arrangement: nginx in front of two servers.
std::string nginx_config(const std::string &dir, int port, int a, int b) {
    // One process in the foreground: the pid the test gets from fork is nginx itself, and one
    // signal ends it. All files go into the test's own directory, so no system paths need to be
    // writable. Keeping connections to the servers open takes HTTP 1.1 and an empty Connection
    // header, and with buffering off the events of a stream pass through as they come.
    return "daemon off;\n"
           "master_process off;\n"
           "pid " + dir + "/nginx.pid;\n"
           "error_log " + dir + "/error.log;\n"
           "events { worker_connections 256; }\n"
           "http {\n"
           "    access_log off;\n"
           "    client_body_temp_path " + dir + "/body;\n"
           "    proxy_temp_path " + dir + "/proxy;\n"
           "    fastcgi_temp_path " + dir + "/fastcgi;\n"
           "    uwsgi_temp_path " + dir + "/uwsgi;\n"
           "    scgi_temp_path " + dir + "/scgi;\n"
           "    upstream engines {\n"
           "        least_conn;\n"
           "        server 127.0.0.1:" + std::to_string(a) + ";\n"
           "        server 127.0.0.1:" + std::to_string(b) + ";\n"
           "        keepalive 16;\n"
           "    }\n"
           "    server {\n"
           "        listen 127.0.0.1:" + std::to_string(port) + ";\n"
           "        location / {\n"
           "            proxy_pass http://engines;\n"
           "            proxy_http_version 1.1;\n"
           "            proxy_set_header Connection \"\";\n"
           "            proxy_buffering off;\n"
           "            proxy_read_timeout 600s;\n"
           "        }\n"
           "    }\n"
           "}\n";
}

TEST(ServerScaleOut, TwoServersBehindNginx) {
    const std::string nginx = "/usr/sbin/nginx";
    if (access(nginx.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "nginx is not installed";
    }
    const std::string model = small_model("gptneox");
    // Both servers load the same model file, so a request has the same text whichever of them
    // nginx picks.
    server_under_test a({"-m", model}), b({"-m", model});

    // mkdtemp writes the final name over the X's, which is why this is an array and not a string
    // literal.
    char buf[] = "/tmp/server_nginx_XXXXXX";
    const std::string dir = mkdtemp(buf);
    int port = 0;
    pid_t pid = -1;
    // A pid below 0 means that nginx is not running yet. Each new attempt takes another port,
    // since the last one may have been lost to another process.
    for (int attempt = 0; attempt < 5 && pid < 0; attempt++) {
        port = free_port();
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before nginx is started.
        std::ofstream(dir + "/nginx.conf") << nginx_config(dir, port, a.port(), b.port());
        pid = fork();
        if (pid == 0) {
            // Points the child's standard streams at /dev/null, so that nginx neither reads the
            // test's input nor mixes into its output.
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execl(nginx.c_str(), "nginx", "-p", dir.c_str(), "-e", (dir + "/error.log").c_str(),
                  "-c", (dir + "/nginx.conf").c_str(), (char *)nullptr);
            // Reached only when execl failed. _exit skips the exit handlers and output buffers
            // that the child copied from the test program.
            _exit(127);
        }
        // listening, or gone (the port was taken meanwhile)
        for (int i = 0; i < 500; i++) {
            const int fd = connect_to(port);
            if (fd >= 0) {
                close(fd);
                break;
            }
            int status = 0;
            // With WNOHANG this gives 0 while nginx runs and its pid once it has exited, which
            // also collects the process. Setting pid to -1 then makes the outer loop try again.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_GT(pid, 0) << program_runner::slurp(dir + "/error.log");

    // requests through nginx, at once, get the texts each server gives alone
    std::vector<json> requests = eight_requests(model, false);
    std::vector<completion> direct;
    for (const json &r : requests) {
        direct.push_back(complete(a.port(), r));
    }
    // Server a has already produced the reference texts, so its counter is read again here; b has
    // served nothing yet and can be compared with 0.
    const double a_before = server_metric(a.port(), "server_tokens_generated_total");
    const std::vector<completion> proxied = together(port, requests);
    for (size_t i = 0; i < requests.size(); i++) {
        EXPECT_EQ(proxied[i].status, 200);
        EXPECT_EQ(proxied[i].text, direct[i].text) << i;
        EXPECT_EQ(proxied[i].tokens, direct[i].tokens) << i;
    }
    // both servers took a share
    EXPECT_GT(server_metric(a.port(), "server_tokens_generated_total"), a_before);
    EXPECT_GT(server_metric(b.port(), "server_tokens_generated_total"), 0);

    kill(pid, SIGTERM);
    // Waits for nginx to end before its directory is removed, since it keeps its log and temporary
    // files there.
    waitpid(pid, nullptr, 0);
    system(("rm -rf " + program_runner::shell_quote(dir)).c_str());
}
