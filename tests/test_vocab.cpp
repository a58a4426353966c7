// The JSON vocabulary reader: replace, the forgiving scanner (escapes, bare
// and quoted values, duplicates, swallowed conversions, truncated files),
// gpt_vocab_init, and a full-size generated vocabulary.
#include "utils.h"
#include "vocab_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;
using vocab_map = std::map<std::string, int32_t>;

// A fresh directory per test for its fixture files.
struct VocabFiles : ::testing::Test {
    fs::path dir;

    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(::testing::TempDir()) /
              (std::string("test_vocab_") + info->test_suite_name() + "_" + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string write(const std::string &name, const std::string &contents) {
        const fs::path p = dir / name;
        std::ofstream f(p, std::ios::binary);
        f.write(contents.data(), (std::streamsize)contents.size());
        return p.string();
    }

    vocab_map parse(const std::string &contents) { return json_parse(write("v.json", contents)); }
};

TEST(Replace, Cases) {
    struct Case {
        std::string text, needle, repl, want;
    };
    const Case cases[] = {
        {"a-b-c", "-", "+", "a+b+c"},
        {"abc", "x", "y", "abc"},
        {"", "a", "b", ""},
        {"aaa", "aa", "b", "ba"},          // left to right, no overlap
        {"aaa", "a", "aa", "aaaaaa"},      // inserted text is not scanned again
        {"aab", "ab", "b", "ab"},          // nor is the text the insertion completes
        {"xyzxyz", "xyz", "", ""},
        {"\\u0120the", "\\u0120", " ", " the"},
        {"end\\", "\\", "/", "end/"},
        {"abc", "", "X", "abc"},           // empty needle: unchanged, and no endless loop
        {"", "", "X", ""},
    };
    for (const Case &c : cases) {
        std::string s = c.text;
        replace(s, c.needle, c.repl);
        EXPECT_EQ(s, c.want) << "text '" << c.text << "' needle '" << c.needle << "'";
    }
}

TEST_F(VocabFiles, WellFormedAndForgiving) {
    struct Case {
        const char *what;
        std::string json;
        vocab_map want;
    };
    const Case cases[] = {
        {"compact", R"({"a":1,"b":2})", {{"a", 1}, {"b", 2}}},
        {"spaced", "{\n  \"a\" : 1,\n  \"b\" : 2\n}\n", {{"a", 1}, {"b", 2}}},
        {"quoted number", R"({"a" : "12"})", {{"a", 12}}},
        {"quoted with leading blank", R"({"a":" 7"})", {{"a", 7}}},
        {"bare value, spaces before comma", R"({"a":5   ,"b":6   })", {{"a", 5}, {"b", 6}}},
        {"fraction keeps integer part", R"({"a":3.75,"b":-2.5})", {{"a", 3}, {"b", -2}}},
        {"signs and range ends", R"({"a":-2147483648,"b":+2147483647})",
         {{"a", INT32_MIN}, {"b", INT32_MAX}}},
        {"value after a line end", "{\"a\":\n 9}", {{"a", 9}}},  // only spaces are skipped
        {"later key wins", R"({"a":1,"b":2,"a":3})", {{"a", 3}, {"b", 2}}},
        {"later bad value keeps earlier", R"({"a":1,"a":true,"a":"x"})", {{"a", 1}}},
        {"non-numeric new keys are 0", R"({"t":true,"n":null,"s":"abc","e":,"o":99999999999})",
         {{"t", 0}, {"n", 0}, {"s", 0}, {"e", 0}, {"o", 0}}},
        {"structure characters inside strings", R"({"a,b:c}":1,"{":2,"x":"4}"})",
         {{"a,b:c}", 1}, {"{", 2}, {"x", 4}}},
        {"empty key", R"({"":5})", {{"", 5}}},
        {"nested object is one bare value", R"({"a":{"b":2}})", {{"a", 0}}},
        {"scan goes on after a brace", R"({"a":1}"b":2})", {{"a", 1}, {"b", 2}}},
        {"any character is the colon", R"({"a"=4,"b" 5})", {{"a", 4}, {"b", 0}}},
        {"empty object", "{}", {}},
        {"only a brace", "{", {}},
        {"empty file", "", {}},
        {"blank before brace", " {\"a\":1}", {}},
        {"line end before brace", "\n{\"a\":1}", {}},
        {"not an object", "[\"a\",1]", {}},
        {"embedded NUL in key", std::string("{\"a\0b\":1}", 9), {{std::string("a\0b", 3), 1}}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(parse(c.json), c.want) << c.what;
    }
}

TEST_F(VocabFiles, KeyEscapes) {
    struct Case {
        const char *what;
        std::string json;
        std::string key;
    };
    const Case cases[] = {
        {"escaped U+0120 is a space", R"({"\u0120the":1})", " the"},
        {"escaped U+010A is a line feed", R"({"\u010a\u010a":1})", "\n\n"},
        {"escaped quote", R"({"say \"hi\"":1})", "say \"hi\""},
        {"raw bytes of U+0120 stay", "{\"\xc4\xa0the\":1}", "\xc4\xa0the"},
        {"other \\u escape stays", R"({"\u00e9":1})", "\\u00e9"},
        {"upper-case hex is not decoded", R"({"\u010A":1})", "\\u010A"},
        {"\\n stays two characters", R"({"a\nb":1})", "a\\nb"},
        {"escaped backslash stays two", R"({"\\":1})", "\\\\"},
        {"escaped backslash then quote", R"({"\\\"":1})", "\\\\\""},
        {"backslash pair before u0120", R"({"\\u0120":1})", "\\ "},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(parse(c.json), (vocab_map{{c.key, 1}})) << c.what;
    }

    // values are never decoded, and an escaped quote does not end a value
    EXPECT_EQ(parse(R"({"a":"1\"2","b":"\u0120"})"), (vocab_map{{"a", 1}, {"b", 0}}));
}

// Text that ends inside a pair: the pair is dropped, earlier pairs are kept,
// and nothing past the end is read.
TEST_F(VocabFiles, TruncatedPairsAreDropped) {
    const char *const tails[] = {
        "\"",           // key opened
        "\"b",          // inside the key
        "\"b\\",        // lone backslash at the end of a key
        "\"b\\\"",      // escaped quote, key not closed
        "\"b\"",        // key closed, no colon
        "\"b\"   ",     // spaces after the key
        "\"b\":",       // colon, no value
        "\"b\": ",
        "\"b\":\"",     // value string opened
        "\"b\":\"12",   // inside the value string
        "\"b\":\"1\\",  // lone backslash at the end of a value
        "\"b\":12",     // bare value with no terminator
        "\"b\":12 \n",
    };
    for (const char *tail : tails) {
        const std::string json = std::string("{\"a\":1, ") + tail;
        EXPECT_EQ(parse(json), (vocab_map{{"a", 1}})) << json;
    }
    EXPECT_EQ(parse("{\"a\":1,"), (vocab_map{{"a", 1}}));
    EXPECT_EQ(parse("{\"a\":1}"), (vocab_map{{"a", 1}}));
}

TEST_F(VocabFiles, UnreadableFileEndsTheProcess) {
    const std::string missing = (dir / "missing.json").string();
    EXPECT_EXIT(json_parse(missing), ::testing::ExitedWithCode(1),
                "^Failed to open .*missing\\.json\n$");
    // a directory opens on this platform but cannot be read
    EXPECT_EXIT(json_parse(dir.string()), ::testing::ExitedWithCode(1), "^Failed to open ");
}

TEST_F(VocabFiles, VocabInit) {
    const std::string path = write("v.json", R"({"b":7,"a":7,"c":3,"d":"x"})");
    gpt_vocab vocab;
    vocab.token_to_id["old"] = 99;
    vocab.id_to_token[3] = "old three";
    vocab.id_to_token[42] = "kept";

    testing::internal::CaptureStdout();
    EXPECT_TRUE(gpt_vocab_init(path, vocab));
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(out, "gpt_vocab_init: loading vocab from '" + path +
                       "'\ngpt_vocab_init: vocab size = 4\n");
    // the forward map is replaced entirely
    EXPECT_EQ(vocab.token_to_id, (vocab_map{{"a", 7}, {"b", 7}, {"c", 3}, {"d", 0}}));
    // shared ids: the text last in byte order wins; earlier entries are
    // overwritten or kept, never removed
    EXPECT_EQ(vocab.id_to_token,
              (std::map<int32_t, std::string>{{0, "d"}, {3, "c"}, {7, "b"}, {42, "kept"}}));
}

TEST_F(VocabFiles, FullSizeGeneratedVocabulary) {
    const generated_vocab g = make_gpt2_like_vocab(50257, 1234);
    ASSERT_EQ(g.expected.size(), 50257u);
    const std::string path = write("vocab.json", g.json);

    gpt_vocab vocab;
    testing::internal::CaptureStdout();
    gpt_vocab_init(path, vocab);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("gpt_vocab_init: vocab size = 50257\n"), std::string::npos) << out;

    EXPECT_EQ(vocab.token_to_id, g.expected);
    ASSERT_EQ(vocab.id_to_token.size(), 50257u);
    for (const auto &kv : g.expected) {
        EXPECT_EQ(vocab.id_to_token[kv.second], kv.first);
    }
}

} // namespace
