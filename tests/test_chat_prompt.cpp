// A chat model's prompt: the template the sidecar carries (or a file), its
// render with the tokenizer's named tokens, and the ids of the render with
// control markers as their special tokens.
#include "text/chat_prompt.h"
#include "text_fixture.h"

#include <gtest/gtest.h>

using namespace tool_test;

namespace {

// A ChatML-like template over the fixture's tokenizer, whose special token
// is "<|endoftext|>" (259): it ends every turn.
const char *const chat_source =
    "{% for m in messages %}{{ bos_token ~ m.role }}: {{ m.content }}{{ eos_token }}\n{% endfor %}"
    "{% if add_generation_prompt %}{{ bos_token }}assistant:{% endif %}";

std::string config_with(const std::string &chat_template_member) {
    return "{\"bos_token\": \">\", \"eos_token\": \"<|endoftext|>\", " + chat_template_member + "}";
}

chat_value conversation(std::initializer_list<std::pair<const char *, const char *>> turns) {
    chat_value list = chat_value::new_list();
    for (const auto &[role, content] : turns) {
        chat_value m = chat_value::new_dict();
        m.set("role", chat_value::string(role));
        m.set("content", chat_value::string(content));
        list.push(m);
    }
    return list;
}

TEST(ChatPrompt, TemplateTravelsInTheSidecarAndRendersWithTheNamedTokens) {
    const struct {
        const char *what;
        std::string member;
    } cases[] = {
        {"a string", "\"chat_template\": " + nlohmann::json(chat_source).dump()},
        {"the default of named ones",
         "\"chat_template\": [{\"name\": \"tool_use\", \"template\": \"no\"}, {\"name\": \"default\", \"template\": " +
             nlohmann::json(chat_source).dump() + "}]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        converted_checkpoint ck("chat", "gpt_neox");
        ASSERT_TRUE(ck.convert({{"tokenizer_config.json", config_with(c.member)}}));
        text_tokenizer tok;
        std::string err;
        ASSERT_TRUE(text_tokenizer_for_model(ck.model, 264, "", tok, err)) << err;
        EXPECT_EQ(tok.chat_template, chat_source);
        chat_format f;
        ASSERT_TRUE(chat_format_load(tok, "", f, err)) << err;
        EXPECT_EQ(f.end_of_turn, std::vector<int32_t>{259});
        std::string text;
        ASSERT_TRUE(chat_render(f, conversation({{"user", "the <|endoftext|> he"}}), true, text, err)) << err;
        EXPECT_EQ(text, ">user: the <|endoftext|> he<|endoftext|>\n>assistant:");
        // the marker is its id wherever it stands; the text between is
        // encoded as any text (merges " t", "he", " the" = 256-258)
        std::vector<int32_t> ids, plain;
        ASSERT_TRUE(chat_encode(tok, text, ids, err)) << err;
        ASSERT_TRUE(text_encode(tok, ">user: the ", plain, err));
        std::vector<int32_t> want = plain;
        want.push_back(259);
        ASSERT_TRUE(text_encode(tok, " he", plain, err));
        want.insert(want.end(), plain.begin(), plain.end());
        want.push_back(259);
        ASSERT_TRUE(text_encode(tok, "\n>assistant:", plain, err));
        want.insert(want.end(), plain.begin(), plain.end());
        EXPECT_EQ(ids, want);
    }
}

TEST(ChatPrompt, MissingOrBrokenTemplatesAreNamed) {
    converted_checkpoint ck("chat_none", "gpt_neox");
    ASSERT_TRUE(ck.convert());
    text_tokenizer tok;
    std::string err;
    ASSERT_TRUE(text_tokenizer_for_model(ck.model, 264, "", tok, err)) << err;
    chat_format f;
    EXPECT_FALSE(chat_format_load(tok, "", f, err));
    EXPECT_NE(err.find("the model has no chat template"), std::string::npos) << err;
    EXPECT_NE(err.find("--chat-template FILE"), std::string::npos) << err;

    // a file supplies one; its refusal names the file and the place
    const std::string good = ck.d / "good.jinja", bad = ck.d / "bad.jinja";
    write_file(good, chat_source);
    write_file(bad, "{% for m in messages %}\n{{ m.content | nofilter }}{% endfor %}");
    ASSERT_TRUE(chat_format_load(tok, good, f, err)) << err;
    std::string text;
    ASSERT_TRUE(chat_render(f, conversation({{"user", "hi"}}), false, text, err)) << err;
    EXPECT_EQ(text, "user: hi<|endoftext|>\n"); // the eos token: the special token of the end-of-text id
    EXPECT_FALSE(chat_format_load(tok, bad, f, err));
    EXPECT_EQ(err, "'" + bad + "': line 2 column 16: the filter 'nofilter' is not supported in chat templates");
    EXPECT_FALSE(chat_format_load(tok, ck.d / "absent.jinja", f, err));
    EXPECT_NE(err.find("absent.jinja"), std::string::npos) << err;
}

} // namespace
