// The chat template interpreter against Python's jinja2 in transformers'
// environment: tests/chat/renders.json holds templates (the served chat
// checkpoints' own among them), conversations and jinja2's renders of them
// (tests/chat/make_renders.py writes it).
#include "text/chat_json.h"
#include "text/chat_template.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

namespace {

using ojson = nlohmann::ordered_json;

const ojson &renders() {
    static const ojson doc = [] {
        std::ifstream in(std::string(ENGINE_SOURCE_DIR) + "/tests/chat/renders.json");
        return ojson::parse(in);
    }();
    return doc;
}

std::string render(const std::string &source, const chat_value &vars, bool &ok) {
    chat_template t;
    std::string err, out;
    if (!t.load(source, err)) {
        ok = false;
        return "load: " + err;
    }
    ok = t.render(vars, out, err);
    return ok ? out : err;
}

TEST(ChatTemplate, RendersAsJinja2) {
    const ojson &doc = renders();
    ASSERT_GT(doc["cases"].size(), 0u);
    for (const auto &c : doc["cases"]) {
        std::string name = c["template"].get<std::string>();
        SCOPED_TRACE(name + " / " + c["conversation"].get<std::string>() +
                     (c["variables"]["add_generation_prompt"].get<bool>() ? " / generation prompt" : ""));
        bool ok = false;
        std::string got = render(doc["templates"][name].get<std::string>(), chat_value_from_json(c["variables"]), ok);
        if (c.contains("out")) {
            ASSERT_TRUE(ok) << got;
            EXPECT_EQ(got, c["out"].get<std::string>());
        } else {
            EXPECT_FALSE(ok) << got;
            // a template's own raise gives its message; other failures are
            // spelled as Python does where the interpreter can
            EXPECT_EQ(got, c["error"].get<std::string>());
        }
    }
}

// Constructs outside the subset and broken syntax are refused at load with
// where they stand.
TEST(ChatTemplate, RefusesAtLoadWithLineAndColumn) {
    struct {
        const char *source, *message;
    } cases[] = {
        {"{% macro m() %}x{% endmacro %}", "line 1 column 4: the tag 'macro' is not supported in chat templates"},
        {"a\n  {{ x | wordcount }}", "line 2 column 10: the filter 'wordcount' is not supported in chat templates"},
        {"{% if x is prime %}{% endif %}", "line 1 column 9: the test 'prime' is not supported in chat templates"},
        {"{% for x in y %}\n{{ x }}", "line 2 column 8: unexpected end of template, expected 'endfor' or 'else'"},
        {"{{ x ", "line 1 column 6: unexpected end of template, expected '}}'"},
        {"{{ (x }}", "line 1 column 7: unexpected '}'"},
        {"{{ 'abc }}", "line 1 column 4: unterminated string"},
        {"{# open", "line 1 column 1: missing end of comment tag"},
        {"{% endif %}", "line 1 column 4: unknown tag 'endif'"},
        {"{% for x in y recursive %}{% endfor %}", "line 1 column 15: recursive loops are not supported in chat templates"},
        {"{{ f(*a) }}", "line 1 column 6: argument unpacking is not supported in chat templates"},
        {"{{ 99999999999999999999 }}", "line 1 column 4: integer '99999999999999999999' too large"},
        {"{{ x é }}", "line 1 column 6: unexpected character in a tag (names are ASCII)"},
        {"{{ 1 +}}", "line 1 column 7: unexpected '}}'"},
    };
    for (const auto &c : cases) {
        chat_template t;
        std::string err;
        EXPECT_FALSE(t.load(c.source, err)) << c.source;
        EXPECT_EQ(err, c.message) << c.source;
        EXPECT_FALSE(t.loaded());
    }
    // deep nesting is refused, not a stack overflow
    chat_template t;
    std::string err;
    EXPECT_FALSE(t.load("{{ " + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}", err));
    EXPECT_NE(err.find("nested too deeply"), std::string::npos) << err;
}

// What a template cannot do at render time fails with a message instead of
// running away.
TEST(ChatTemplate, RenderErrorsAndLimits) {
    struct {
        const char *source, *message;
    } cases[] = {
        {"{{ raise_exception('Only user and assistant roles are supported!') }}",
         "Only user and assistant roles are supported!"},
        {"{{ x.y }}", "'x' is undefined"},
        {"{{ 1 // 0 }}", "integer division or modulo by zero"},
        {"{{ 9223372036854775807 + 1 }}", "integer overflow"},
        {"{{ range(200000) | length }}",
         "Range too big. The sandbox blocks ranges larger than MAX_RANGE (100000)."},
        {"{{ 'x' * 100000000000 }}", "string too long"},
        {"{% set ns = 1 %}{% set ns.a = 2 %}", "cannot assign attribute on non-namespace object"},
        // a namespace holding itself, directly or through a list, would be a cycle never freed
        {"{% set ns = namespace(n=0) %}{% set ns.n = ns %}", "a namespace cannot hold itself"},
        {"{% set ns = namespace(n=0) %}{% set ns.n = [1, {'a': ns}] %}", "a namespace cannot hold itself"},
        {"{{ 1 < 'a' }}", "'<' not supported between instances of 'int' and 'str'"},
        {"{{ none | length }}", "object of type 'NoneType' has no len()"},
        // every method, filter and test checks its arguments against its parameters
        {"{{ 'abc' | trim('a', 'b') }}", "trim() takes at most 1 positional arguments (2 given)"},
        {"{{ 'x'.upper(1) }}", "upper() takes at most 0 positional arguments (1 given)"},
        {"{{ 'ab'.startswith('a', 0, 1, 2) }}", "startswith() takes at most 3 positional arguments (4 given)"},
        {"{{ 'ab'.find('a', 1.0) }}", "slice indices must be integers or None or have an __index__ method"},
        {"{{ 'ab'.count('a', none, 'x') }}", "slice indices must be integers or None or have an __index__ method"},
        {"{{ 'ab'.endswith('b', y) }}", "slice indices must be integers or None or have an __index__ method"},
        {"{{ ' x '.strip(chars=' ') }}", "strip() takes no keyword arguments"},
        {"{{ 'a' | replace('a', 'b', cnt=1) }}", "replace() got an unexpected keyword argument 'cnt'"},
        {"{{ none | default('a', default_value='b') }}", "default() got multiple values for argument 'default_value'"},
        {"{{ 'a' | replace('a') }}", "replace() missing required argument 'new'"},
        {"{{ 'a,b'.split(',', 'x') }}", "split() argument must be an integer, not str"},
        {"{{ 3 is divisibleby }}", "divisibleby() missing required argument 'num'"},
    };
    for (const auto &c : cases) {
        chat_template t;
        std::string err, out = "stale";
        ASSERT_TRUE(t.load(c.source, err)) << c.source << ": " << err;
        EXPECT_FALSE(t.render(chat_value::new_dict(), out, err)) << c.source;
        EXPECT_EQ(err, c.message) << c.source;
        EXPECT_EQ(out, "");
    }
    // loops within loops end, but not always in time: a budget of steps
    chat_template nested;
    std::string why, text;
    ASSERT_TRUE(nested.load("{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}", why));
    EXPECT_FALSE(nested.render(chat_value::new_dict(), text, why));
    EXPECT_EQ(why, "the template takes more than 1000000 steps to render");
    // the output of a doubling loop stops at the limit
    chat_template t;
    std::string err, out;
    ASSERT_TRUE(t.load("{% set ns = namespace(s='x') %}{% for i in range(64) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
                       err));
    EXPECT_FALSE(t.render(chat_value::new_dict(), out, err));
    EXPECT_EQ(err, "string too long");
}

} // namespace
