// What a completions request may ask of the server: several prompts in one
// request, values within OpenAI's ranges, the model's own context length,
// and an honest refusal for the requests a stopping server never ran.
#include "server_fixture.h"
#include "text_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <stdexcept>

using json = nlohmann::json;
using namespace server_test;

namespace {

std::string tiny_model() {
    return make_model("gptneox", "gptneox-tiny.bin",
                      {"--n_vocab", "300", "--n_embd", "64", "--n_head", "4", "--n_layer", "2", "--seed", "3"});
}

// Slow enough that a long completion is still running when the test acts,
// a grace period later (about 10 ms a token: 500 tokens outlast it even on
// an idle machine).
std::string slow_model() {
    return make_model("gptneox", "gptneox-slower.bin",
                      {"--n_vocab", "300", "--n_embd", "1024", "--n_head", "8", "--n_layer", "8"});
}

json parse(const std::string &s) {
    json j = json::parse(s, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << s;
    return j;
}

struct server_under_test : server_process {
    explicit server_under_test(std::vector<std::string> args) {
        args.insert(args.begin(), {"-t", "2"});
        if (!start(args)) {
            throw std::runtime_error("the server did not start:\n" + log());
        }
    }
    ~server_under_test() {
        if (pid() > 0) {
            EXPECT_EQ(stop(), 0) << log();
        }
    }
};

// The texts of every choice of a streamed completion, by index, and how
// many last chunks (with a finish reason) each had.
struct streamed {
    std::map<int, std::string> text;
    std::map<int, int> finishes;
    json usage;
    bool done = false;
};

streamed read_stream(int port, const json &request) {
    streamed s;
    event_stream events(port, request.dump());
    EXPECT_EQ(events.head().status, 200);
    std::string data;
    while (events.next(data)) {
        if (data == "[DONE]") {
            s.done = true;
            break;
        }
        const json chunk = parse(data);
        if (chunk.contains("usage")) {
            s.usage = chunk["usage"];
        }
        for (const json &c : chunk["choices"]) {
            s.text[c["index"]] += c["text"].get<std::string>();
            s.finishes[c["index"]] += !c["finish_reason"].is_null();
        }
    }
    return s;
}

TEST(ServerRequests, AListOfPromptsGetsAChoiceEach) {
    const std::string model = tiny_model();
    server_under_test s({"-m", model, "--slots", "2", "--queue", "2"});
    const json prompts = json::array({json::array({1, 2}), json::array({3}), json::array({1, 2}), json::array({7, 8, 9})});
    json r = {{"model", "gptneox-tiny.bin"}, {"prompt", prompts}, {"max_tokens", 6}, {"seed", 5}};

    // each choice is the text of its prompt asked alone, in the prompts' order
    std::vector<std::string> alone;
    int prompt_tokens = 0;
    for (const json &p : prompts) {
        json one = r;
        one["prompt"] = p;
        const response a = post(s.port(), one.dump());
        ASSERT_EQ(a.status, 200) << a.body;
        alone.push_back(parse(a.body)["choices"][0]["text"]);
        prompt_tokens += (int)p.size();
    }
    const response whole = post(s.port(), r.dump());
    ASSERT_EQ(whole.status, 200) << whole.body;
    const json doc = parse(whole.body);
    ASSERT_EQ(doc["choices"].size(), prompts.size());
    for (size_t i = 0; i < prompts.size(); i++) {
        EXPECT_EQ(doc["choices"][i]["index"], i);
        EXPECT_EQ(doc["choices"][i]["text"], alone[i]);
        EXPECT_EQ(doc["choices"][i]["finish_reason"], "length");
    }
    EXPECT_EQ(doc["usage"]["prompt_tokens"], prompt_tokens);
    EXPECT_EQ(doc["usage"]["completion_tokens"], 6 * prompts.size());

    // streamed: the chunks of every choice carry its index, each ends once
    r["stream"] = true;
    r["stream_options"] = {{"include_usage", true}};
    const streamed st = read_stream(s.port(), r);
    EXPECT_TRUE(st.done);
    for (size_t i = 0; i < prompts.size(); i++) {
        EXPECT_EQ(st.text.at((int)i), alone[i]);
        EXPECT_EQ(st.finishes.at((int)i), 1);
    }
    EXPECT_EQ(st.usage["completion_tokens"], 6 * prompts.size());

    // more prompts than the slots and the queue hold: none of them runs
    json many = r;
    many["prompt"] = json::array({json::array({1}), json::array({2}), json::array({3}), json::array({4}), json::array({5})});
    const response busy = post(s.port(), many.dump());
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(parse(busy.body)["error"]["code"], "server_busy");
    // one bad prompt refuses the request
    json bad = r;
    bad["prompt"] = json::array({json::array({1}), json::array({300})});
    EXPECT_EQ(post(s.port(), bad.dump()).status, 400);
}

TEST(ServerRequests, ValuesOutsideTheirRangeAre400) {
    server_under_test s({"-m", tiny_model()});
    const struct {
        const char *field;
        json value;
    } cases[] = {
        {"temperature", -1},   {"temperature", 2.5},     {"top_p", -0.1},
        {"top_p", 1.5},        {"top_k", 0},             {"top_k", -3},
        {"repeat_penalty", 0}, {"repeat_penalty", -1.3}, {"presence_penalty", 2.5},
        {"frequency_penalty", -3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.value.dump());
        json r = {{"model", "gptneox-tiny.bin"}, {"prompt", {1, 2}}, {"max_tokens", 2}};
        r[c.field] = c.value;
        const response a = post(s.port(), r.dump());
        EXPECT_EQ(a.status, 400);
        const json e = parse(a.body)["error"];
        EXPECT_EQ(e["param"], c.field);
        EXPECT_EQ(e["code"], "invalid_value");
        EXPECT_NE(e["message"].get<std::string>().find(c.value.dump()), std::string::npos) << e;
    }
    // the ends of the ranges are in them
    json r = {{"model", "gptneox-tiny.bin"}, {"prompt", {1, 2}}, {"max_tokens", 2},
              {"temperature", 0},            {"top_p", 1},        {"top_k", 1}, {"presence_penalty", 0}};
    EXPECT_EQ(post(s.port(), r.dump()).status, 200);
    r["temperature"] = 2;
    r["top_p"] = 0;
    EXPECT_EQ(post(s.port(), r.dump()).status, 200);
}

// The requests still waiting for a slot when the grace ends never ran: 503,
// as for a request that comes while the server stops; the running one ends
// with "length".
TEST(ServerRequests, WaitingRequestsOfAStoppingServerAre503) {
    server_under_test s({"-m", slow_model(), "--slots", "1", "--queue", "2", "--grace", "1"});
    const std::string body = R"({"model": "gptneox-slower.bin", "prompt": [1], "max_tokens": 500)";
    event_stream running(s.port(), body + R"(, "stream": true})");
    std::string data;
    ASSERT_TRUE(running.next(data)); // it holds the slot
    auto whole = std::async(std::launch::async, [&] { return post(s.port(), body + "}"); });
    auto stream = std::async(std::launch::async, [&] { return post(s.port(), body + R"(, "stream": true})"); });
    for (int i = 0; i < 6000 && request(s.port(), "GET", "/metrics").body.find("server_queue_depth 2") ==
                                    std::string::npos;
         i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    s.signal(SIGTERM);
    for (const response &r : {whole.get(), stream.get()}) {
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.header("retry-after"), "1");
        EXPECT_EQ(parse(r.body)["error"]["code"], "draining");
    }
    std::string finish;
    while (running.next(data) && data != "[DONE]") {
        const json chunk = parse(data);
        if (!chunk["choices"][0]["finish_reason"].is_null()) {
            finish = chunk["choices"][0]["finish_reason"];
        }
    }
    EXPECT_EQ(finish, "length");
    EXPECT_EQ(s.wait(), 0) << s.log();
}

// The key/value memory is sized to the context the model was trained with,
// or to -c; a model without one keeps 512.
TEST(ServerRequests, TheContextIsTheModelsOwn) {
    tool_test::converted_checkpoint ck("context", "gpt_neox");
    ck.spec.extra_config = ",\"max_position_embeddings\": 64";
    ASSERT_TRUE(ck.convert());
    const json r = {{"model", "model.bin"}, {"prompt", {1, 2, 3, 4}}, {"max_tokens", 100}};
    {
        server_under_test s({"-m", ck.model});
        const response a = post(s.port(), r.dump());
        EXPECT_EQ(a.status, 400);
        const json e = parse(a.body)["error"];
        EXPECT_EQ(e["code"], "context_length_exceeded");
        EXPECT_EQ(e["message"].get<std::string>().rfind("this model's maximum context length is 64 tokens", 0), 0u) << e;
        json fits = r;
        fits["max_tokens"] = 60;
        EXPECT_EQ(post(s.port(), fits.dump()).status, 200);
    }
    server_under_test s({"-m", ck.model, "-c", "256"});
    EXPECT_NE(s.log().find("server: warning: a context of 256 tokens is longer than the 64 the model was trained "
                           "with"),
              std::string::npos)
        << s.log();
    const response a = post(s.port(), r.dump());
    EXPECT_EQ(a.status, 200) << a.body;
}

} // namespace
