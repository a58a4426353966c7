// POST /v1/chat/completions: the messages through the model's chat template
// (the render's ids are the prompt of a completion with the same options),
// the chat documents whole and streamed, and the 400s of a bad request.
#include "server_fixture.h"
#include "text/chat_json.h"
#include "text/chat_prompt.h"
#include "text_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

using json = nlohmann::json;
using namespace server_test;

namespace {

// A ChatML-like template that refuses a conversation beginning with the
// assistant; its markers are the fixture tokenizer's special token.
const char *const chat_source =
    "{% if messages[0].role == 'assistant' %}{{ raise_exception('the first turn must not be the assistant\\'s') }}{% endif %}"
    "{% for m in messages %}{{ m.role }}: {{ m.content }}{{ eos_token }}\n{% endfor %}"
    "{% if add_generation_prompt %}assistant:{% endif %}";

// The null callback and the false turn off exceptions, so malformed text comes back as a discarded
// value. The expectation then records a failure showing the text, and the caller goes on with that
// value.
json parse(const std::string &s) {
    json j = json::parse(s, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << s;
    return j;
}

// Ties the server process to a scope: the constructor returns only once start() has succeeded, and
// the destructor stops the process and checks how it ended.
struct chat_server : server_process {
    explicit chat_server(std::vector<std::string> args) {
        args.insert(args.begin(), {"-t", "2", "--slots", "4"});
        // A fatal gtest assertion cannot be used in a constructor, so a failed start throws
        // instead. The destructor below then does not run, because the object was never completed.
        if (!start(args)) {
            throw std::runtime_error("the server did not start:\n" + log());
        }
    }
    ~chat_server() {
        // The result of stop() is checked too, so a server that answered correctly but ended with
        // a nonzero status still fails the test.
        if (pid() > 0) {
            EXPECT_EQ(stop(), 0) << log();
        }
    }
};

// The checkpoint converted with its template in tokenizer_config.json.
struct chat_checkpoint : tool_test::converted_checkpoint {
    chat_checkpoint() : converted_checkpoint("chat_server", "gpt_neox") {
        convert({{"tokenizer_config.json",
                  json{{"eos_token", "<|endoftext|>"}, {"chat_template", chat_source}}.dump()}});
    }
};

response chat(int port, const json &body) { return request(port, "POST", "/v1/chat/completions", body.dump()); }

// The system content is a plain string and the user content is two text parts, so one conversation
// covers both forms. The parts "he" and "t" must reach the template as "he\nt".
const json conversation = json::array({{{"role", "system"}, {"content", "the"}},
                                       {{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "he"}},
                                                                                   {{"type", "text"}, {"text", "t"}}})}}});

// The prompt ids the server must make of the conversation.
std::vector<int32_t> rendered_ids(const std::string &model, const json &messages) {
    // Works in the test process with the library's own tokenizer and template functions, without
    // asking the server. For the conversation above, chat_source gives "system:
    // the<|endoftext|>\nuser: he\nt<|endoftext|>\nassistant:", which is then encoded to ids.
    text_tokenizer tok;
    chat_format f;
    std::string err, text;
    std::vector<int32_t> ids;
    EXPECT_TRUE(text_tokenizer_for_model(model, 264, "", tok, err)) << err;
    EXPECT_TRUE(chat_format_load(tok, "", f, err)) << err;
    // content parts are joined by line breaks
    json flat = messages;
    for (json &m : flat) {
        if (m["content"].is_array()) {
            std::string t;
            for (const json &p : m["content"]) {
                t += (t.empty() ? "" : "\n") + p["text"].get<std::string>();
            }
            m["content"] = t;
        }
    }
    // Dumping and parsing again is the bridge from json to the ordered_json handed to
    // chat_value_from_json.
    EXPECT_TRUE(chat_render(f, chat_value_from_json(nlohmann::ordered_json::parse(flat.dump())), true, text, err));
    EXPECT_TRUE(chat_encode(tok, text, ids, err)) << err;
    return ids;
}

// Sends the same options twice, once with messages to the chat endpoint and once with the locally
// rendered ids through post(), then requires the same text, finish reason and usage. The streamed
// and the concurrent answers are held against that first chat answer.
TEST(ServerChat, AnswersAsTheCompletionOfTheRenderedPrompt) {
    chat_checkpoint ck;
    chat_server s({"-m", ck.model});
    const std::vector<int32_t> ids = rendered_ids(ck.model, conversation);
    ASSERT_FALSE(ids.empty());
    // Sampling is on, so the fixed seed is what makes the texts of separate requests comparable.
    const json options = {{"model", "model.bin"}, {"seed", 11}, {"temperature", 0.9}, {"top_p", 0.95}};

    json req = options;
    req["messages"] = conversation;
    // The chat request gives its limit as max_completion_tokens and the plain one as max_tokens.
    // Both are 12, and the comparisons below hold only if the two names limit alike.
    req["max_completion_tokens"] = 12;
    const response a = chat(s.port(), req);
    ASSERT_EQ(a.status, 200) << a.body;
    const json doc = parse(a.body);
    json plain = options;
    plain["prompt"] = ids;
    plain["max_tokens"] = 12;
    const json completion = parse(post(s.port(), plain.dump()).body);

    EXPECT_EQ(doc["object"], "chat.completion");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(doc["id"].get<std::string>().rfind("chatcmpl-", 0), 0u);
    EXPECT_EQ(doc["model"], "model.bin");
    ASSERT_EQ(doc["choices"].size(), 1u);
    const json &c = doc["choices"][0];
    EXPECT_EQ(c["index"], 0);
    // The extra parentheses keep the preprocessor from splitting the braced json at its commas
    // into more macro arguments.
    EXPECT_EQ(c["message"], (json{{"role", "assistant"}, {"content", completion["choices"][0]["text"]}}));
    EXPECT_EQ(c["finish_reason"], completion["choices"][0]["finish_reason"]);
    EXPECT_EQ(doc["usage"], completion["usage"]);
    EXPECT_EQ(doc["usage"]["prompt_tokens"], ids.size());

    // streamed: the role first, the content in pieces, the reason with an
    // empty delta, the usage, [DONE]
    json streamed = req;
    streamed["stream"] = true;
    streamed["stream_options"] = {{"include_usage", true}};
    event_stream events(s.port(), streamed.dump(), {}, "/v1/chat/completions");
    ASSERT_EQ(events.head().status, 200);
    std::vector<json> chunks;
    std::string data;
    bool done = false;
    // The end marker is not JSON, so it is tested before parsing. If the stream ends without it,
    // the loop still ends, but done stays false and the check below fails.
    while (events.next(data)) {
        if (data == "[DONE]") {
            done = true;
            break;
        }
        chunks.push_back(parse(data));
    }
    EXPECT_TRUE(done);
    // Three is the least possible: role, finish reason and usage. It also keeps the index
    // chunks.size() - 2 below in range.
    ASSERT_GE(chunks.size(), 3u);
    for (const json &ch : chunks) {
        EXPECT_EQ(ch["object"], "chat.completion.chunk");
        EXPECT_EQ(ch["id"], chunks[0]["id"]);
    }
    EXPECT_EQ(chunks.front()["choices"][0]["delta"], (json{{"role", "assistant"}, {"content", ""}}));
    const json &usage = chunks.back();
    EXPECT_EQ(usage["choices"], json::array());
    EXPECT_EQ(usage["usage"], doc["usage"]);
    const json &last = chunks[chunks.size() - 2]["choices"][0];
    EXPECT_EQ(last["delta"], json::object());
    EXPECT_EQ(last["finish_reason"], c["finish_reason"]);
    std::string content;
    // Skips the role chunk at the front and the last two chunks; with 5 chunks, i takes 1 and 2.
    // Adding 2 to i rather than subtracting from the size avoids unsigned wraparound.
    for (size_t i = 1; i + 2 < chunks.size(); i++) {
        const json &choice = chunks[i]["choices"][0];
        EXPECT_TRUE(choice["finish_reason"].is_null());
        // One key only: a content delta must not repeat the role.
        EXPECT_EQ(choice["delta"].size(), 1u) << choice;
        content += choice["delta"]["content"].get<std::string>();
    }
    EXPECT_EQ(content, c["message"]["content"]);

    // beside other requests in the slots, the same answer
    std::vector<std::future<response>> others;
    for (int seed : {1, 2, 3}) {
        json other = req;
        other["seed"] = seed;
        // The request is captured by value because it dies with the loop iteration, while s
        // outlives the futures. The async policy starts a thread at once; a deferred call would
        // not run until get().
        others.push_back(std::async(std::launch::async, [&, other] { return chat(s.port(), other); }));
    }
    const response again = chat(s.port(), req);
    for (auto &o : others) {
        EXPECT_EQ(o.get().status, 200);
    }
    ASSERT_EQ(again.status, 200);
    // Only the choices are compared, so the seeded answer must not depend on what runs beside it.
    EXPECT_EQ(parse(again.body)["choices"], doc["choices"]);
}

TEST(ServerChat, BadRequestsAreOpenAIErrors) {
    chat_checkpoint ck;
    chat_server s({"-m", ck.model});
    // One row per bad request. A null in messages means the key is left out, and param is the path
    // of the offending element, such as messages[0].content[0].type.
    const struct {
        const char *what;
        json messages;
        const char *param, *code, *message; // message: a part of it
    } cases[] = {
        {"no messages", nullptr, "messages", "missing_required_parameter", "'messages'"},
        {"not a list", "hello", "messages", "invalid_type", "expected an array"},
        {"an empty list", json::array(), "messages", "empty_array", "empty array"},
        {"a message that is no object", json::array({"hi"}), "messages[0]", "invalid_type", "expected an object"},
        {"an unknown role", json::array({{{"role", "wizard"}, {"content", "x"}}}), "messages[0].role", "invalid_value",
         "'wizard'"},
        {"no role", json::array({{{"content", "x"}}}), "messages[0].role", "missing_required_parameter", "role"},
        {"no content", json::array({{{"role", "user"}}}), "messages[0].content", "missing_required_parameter",
         "content"},
        {"content of a wrong type", json::array({{{"role", "user"}, {"content", 5}}}), "messages[0].content",
         "invalid_type", "content parts"},
        {"a part that is not text",
         json::array({{{"role", "user"}, {"content", json::array({{{"type", "image_url"}, {"image_url", "x"}}})}}}),
         "messages[0].content[0].type", "unsupported_value", "'image_url'"},
        {"a template that raises", json::array({{{"role", "assistant"}, {"content", "x"}}}), "messages",
         "invalid_value", "the first turn must not be the assistant's"},
    };
    // All rows go to the same server, so each one also needs it to have survived the rows before.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        json req = {{"model", "model.bin"}};
        if (!c.messages.is_null()) {
            req["messages"] = c.messages;
        }
        const response a = chat(s.port(), req);
        EXPECT_EQ(a.status, 400);
        const json e = parse(a.body)["error"];
        EXPECT_EQ(e["type"], "invalid_request_error");
        EXPECT_EQ(e["param"], c.param);
        EXPECT_EQ(e["code"], c.code);
        // Only a fragment is looked for, which leaves the rest of the wording free to change.
        EXPECT_NE(e["message"].get<std::string>().find(c.message), std::string::npos) << e;
    }
    // the completion's own checks still hold
    json req = {{"model", "other"}, {"messages", conversation}};
    EXPECT_EQ(chat(s.port(), req).status, 404);
    req = {{"model", "model.bin"}, {"messages", conversation}, {"n", 2}};
    EXPECT_EQ(chat(s.port(), req).status, 400);
}

// A model without a template is told of it; --chat-template supplies one
// and must load.
TEST(ServerChat, ModelWithoutTemplate) {
    tool_test::converted_checkpoint ck("chat_none", "gpt_neox");
    // Converted without the extra tokenizer_config.json that chat_checkpoint passes, so no
    // template comes from there.
    ASSERT_TRUE(ck.convert());
    const json req = {{"model", "model.bin"}, {"messages", conversation}, {"max_tokens", 2}};
    {
        // The inner scope stops this server before the next one is started on the same model.
        chat_server s({"-m", ck.model});
        const response a = chat(s.port(), req);
        EXPECT_EQ(a.status, 400);
        const json e = parse(a.body)["error"];
        EXPECT_EQ(e["code"], "missing_chat_template");
        EXPECT_NE(e["message"].get<std::string>().find("the model has no chat template"), std::string::npos) << e;
        EXPECT_NE(e["message"].get<std::string>().find("--chat-template FILE"), std::string::npos) << e;
        // completions go on
        EXPECT_EQ(post(s.port(), R"({"model": "model.bin", "prompt": [1, 2], "max_tokens": 2})").status, 200);
    }
    const std::string file = ck.d / "chat.jinja", broken = ck.d / "broken.jinja";
    tool_test::write_file(file, chat_source);
    // An if tag without a condition. Counting from 1, the closing "%}" begins at column 7, the
    // position expected in the log below.
    tool_test::write_file(broken, "{% if %}");
    {
        chat_server s({"-m", ck.model, "--chat-template", file});
        const response a = chat(s.port(), req);
        EXPECT_EQ(a.status, 200) << a.body;
    }
    // Uses server_process directly, since chat_server would throw on the failed start that is
    // expected here.
    server_process bad;
    EXPECT_FALSE(bad.start({"-m", ck.model, "--chat-template", broken}));
    EXPECT_NE(bad.log().find("server: '" + broken + "': line 1 column 7: unexpected '%}'"), std::string::npos)
        << bad.log();
}

} // namespace
