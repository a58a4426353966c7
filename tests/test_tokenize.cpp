// Word splitting (hand-written matcher against std::regex), the GPT greedy
// cover, the BLOOM greedy cover, long inputs, a full-size vocabulary, and the
// random prompt.
#include "utils.h"
#include "utils/word_split.h"
#include "vocab_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using words = std::vector<std::string>;
using ids = std::vector<gpt_vocab::id>;

gpt_vocab make_vocab(const std::vector<std::pair<std::string, int32_t>> &entries) {
    gpt_vocab v;
    for (const auto &e : entries) {
        v.token_to_id[e.first] = e.second;
        v.id_to_token[e.second] = e.first;
    }
    return v;
}

std::string join(const words &w) {
    std::string s;
    for (const auto &x : w) {
        s += x;
    }
    return s;
}

// ---------------------------------------------------------------- word splitting

TEST(SplitWords, Cases) {
    struct Case {
        std::string text;
        words want;
    };
    const Case cases[] = {
        {"", {}},
        {"Hello world", {"Hello", " world"}},
        {"don't", {"don", "'t"}},
        {"they're we'll I'd you've I'm it's", {"they", "'re", " we", "'ll", " I", "'d", " you",
                                                "'ve", " I", "'m", " it", "'s"}},
        {"'S 'x 'r", {"'", "S", " '", "x", " '", "r"}},       // case-sensitive, no partial forms
        {"?'s", {"?'", "s"}},                                // a punctuation run takes the quote
        {"a  b", {"a", " ", " b"}},                          // the last space goes to the word
        {"a   b", {"a", "  ", " b"}},
        {"a   ", {"a", "   "}},                              // trailing spaces are one word
        {"   ", {"   "}},
        {" ", {" "}},
        {"a \tb", {"a", " ", "\t", "b"}},                    // only a space joins the word
        {"a\t\nb", {"a", "\t", "\n", "b"}},
        {"a\n\n", {"a", "\n\n"}},
        {"x\r\n\v\f y", {"x", "\r\n\v\f", " y"}},
        {"x 12 !! 3.5", {"x", " 12", " !!", " 3", ".", "5"}},
        {"abc123def", {"abc", "123", "def"}},
        {" !?", {" !?"}},
        {"caf\xc3\xa9 \xe2\x82\xac" "5", {"caf", "\xc3\xa9", " \xe2\x82\xac", "5"}},
        {std::string("a\0b", 3), {"a", std::string("\0", 1), "b"}},
        {"@@ @@", {"@@", " @@"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(gpt_split_words(c.text), c.want) << "matcher, text '" << c.text << "'";
        EXPECT_EQ(gpt_split_words_regex(c.text), c.want) << "std::regex, text '" << c.text << "'";
    }
}

// The matcher gives the same words as std::regex on random mixes of every
// class of byte the expression distinguishes.
TEST(SplitWords, MatchesRegexOnRandomText) {
    const std::string alphabet = std::string("aZst rlvedm09 \t\n\v\f\r''' .,!\"\\\x7f") +
                                 std::string("\0\x01\x80\xa9\xc3\xe2\xff", 7);
    std::mt19937 rng(42);
    for (int iter = 0; iter < 4000; ++iter) {
        const size_t len = rng() % (iter < 3900 ? 24 : 600);
        std::string s;
        // bias towards runs so that multi-space and contraction patterns appear
        while (s.size() < len) {
            const char c = alphabet[rng() % alphabet.size()];
            s.append(1 + rng() % 3, c);
        }
        const words got = gpt_split_words(s);
        ASSERT_EQ(got, gpt_split_words_regex(s)) << "text '" << s << "'";
        ASSERT_EQ(join(got), s);
    }
}

// A megabyte run of one class is one word (std::regex overflows the stack
// on such runs), and mixed long input still splits the same way.
TEST(SplitWords, LongInput) {
    const size_t mb = 1 << 20;
    struct Case {
        std::string text;
        size_t n_words;
    };
    const Case cases[] = {
        {std::string(mb, 'a'), 1},
        {std::string(mb, ' '), 1},
        {std::string(mb, '\n'), 1},
        {std::string(mb, '7'), 1},
        {std::string(mb, '!'), 1},
        {std::string(mb, '\xe9'), 1},
        {std::string(mb, ' ') + "x", 2},
        {" " + std::string(mb, 'x'), 1},
    };
    for (const Case &c : cases) {
        const words w = gpt_split_words(c.text);
        EXPECT_EQ(w.size(), c.n_words);
        EXPECT_EQ(join(w), c.text);
    }
    const std::string text = make_sample_text(mb, 7);
    EXPECT_EQ(join(gpt_split_words(text)), text);
}

// ---------------------------------------------------------------- gpt_tokenize

TEST(GptTokenize, GreedyLongestCoverPerWord) {
    const gpt_vocab v = make_vocab({{"a", 1}, {"ab", 2}, {"abc", 3}, {"b", 4}, {"c", 5},
                                    {" ", 6}, {" a", 7}, {"a b", 8}, {"'t", 9}, {"don", 10},
                                    {"d", 11}, {"o", 12}, {"n", 13}, {"'", 14}, {"t", 15},
                                    {"bca", 16}});
    struct Case {
        std::string text;
        ids want;
    };
    const Case cases[] = {
        {"", {}},
        {"abcab", {3, 2}},     // longest prefix first, not the best overall cover
        {"abca", {3, 1}},      // "bca" is never tried: the cover restarts after "abc"
        {"a b", {1, 6, 4}},    // words "a" and " b": no token crosses a word boundary
        {" ab", {7, 4}},
        {"don't", {10, 9}},
        {"cab  a", {5, 2, 6, 7}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(gpt_tokenize(v, c.text), c.want) << "text '" << c.text << "'";
    }
}

TEST(GptTokenize, UnknownBytesAreReportedAndSkipped) {
    const gpt_vocab v = make_vocab({{"a", 1}, {"b", 2}, {" b", 3}});
    testing::internal::CaptureStderr();
    const ids got = gpt_tokenize(v, "axb \xc3\xa9" "a");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, (ids{1, 2, 1}));
    // "axb" -> a, unknown x, b; " \xc3\xa9" -> unknown space and both bytes
    EXPECT_EQ(err, "gpt_tokenize: unknown token 'x'\n"
                   "gpt_tokenize: unknown token ' '\n"
                   "gpt_tokenize: unknown token '\xc3'\n"
                   "gpt_tokenize: unknown token '\xa9'\n");

    const gpt_vocab empty;
    testing::internal::CaptureStderr();
    EXPECT_EQ(gpt_tokenize(empty, "ab"), ids{});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "gpt_tokenize: unknown token 'a'\ngpt_tokenize: unknown token 'b'\n");
}

TEST(GptTokenize, LongWords) {
    const size_t mb = 1 << 20;
    const gpt_vocab v = make_vocab({{"a", 1}, {"aaa", 2}, {" ", 3}, {"    ", 4}});
    // 2^20 = 3 * 349525 + 1
    ids want(349525, 2);
    want.push_back(1);
    EXPECT_EQ(gpt_tokenize(v, std::string(mb, 'a')), want);
    EXPECT_EQ(gpt_tokenize(v, std::string(mb, ' ')), ids(mb / 4, 4));
}

// ---------------------------------------------------------------- bloom_tokenize

TEST(BloomTokenize, LongestMatchHighestIdOnTies) {
    const gpt_vocab v = make_vocab({{"a", 10}, {"ab", 11}, {"abc", 12}, {"b", 13}, {"c", 14},
                                    {" ", 15}, {"a b", 16}});
    struct Case {
        std::string text;
        bool bos;
        ids want;
    };
    const Case cases[] = {
        {"", false, {}},
        {"", true, {1}},
        {"abcab", false, {12, 11}},
        {"abcab", true, {1, 12, 11}},
        {"a b", false, {16}},          // no word boundaries: spans cross spaces
        {"abx", false, {11}},          // stops at the first uncovered position
        {"xab", true, {1}},
        {"c", false, {14}},            // a token as long as the rest of the text
    };
    for (const Case &c : cases) {
        EXPECT_EQ(bloom_tokenize(v, c.text, c.bos), c.want) << "text '" << c.text << "'";
    }

    // equal texts under several ids: the highest id wins, negative ids included
    gpt_vocab ties;
    ties.id_to_token = {{-5, "ab"}, {3, "ab"}, {7, "a"}, {-9, "a"}, {4, "b"}};
    EXPECT_EQ(bloom_tokenize(ties, "abba", false), (ids{3, 4, 7}));
    ties.id_to_token.erase(3);
    ties.id_to_token.erase(7);
    EXPECT_EQ(bloom_tokenize(ties, "aab", false), (ids{-9, -5}));

    // an empty token text covers nothing and must not stall the scan
    gpt_vocab with_empty;
    with_empty.id_to_token = {{0, ""}, {1, "x"}, {2, ""}};
    EXPECT_EQ(bloom_tokenize(with_empty, "xxy", true), (ids{1, 1, 1}));
    EXPECT_EQ(bloom_tokenize(gpt_vocab{}, "abc", true), (ids{1}));
}

// ---------------------------------------------------------------- against the plain readings

// The plain covers: every span from the longest down for gpt_tokenize, a
// walk over the whole vocabulary per id for bloom_tokenize.
ids plain_gpt_tokenize(const gpt_vocab &v, const std::string &text) {
    ids out;
    for (const std::string &w : gpt_split_words(text)) {
        size_t i = 0;
        while (i < w.size()) {
            size_t j = w.size();
            for (; j > i; --j) {
                auto it = v.token_to_id.find(w.substr(i, j - i));
                if (it != v.token_to_id.end()) {
                    out.push_back(it->second);
                    break;
                }
            }
            i = j > i ? j : i + 1;
        }
    }
    return out;
}

ids plain_bloom_tokenize(const gpt_vocab &v, const std::string &text) {
    ids out;
    size_t pos = 0;
    for (;;) {
        size_t l = 0;
        int32_t t = 0;
        for (const auto &kv : v.id_to_token) {
            const size_t len = kv.second.size();
            if (len >= l && len <= text.size() - pos && text.compare(pos, len, kv.second) == 0) {
                l = len;
                t = kv.first;
            }
        }
        if (l == 0) {
            return out;
        }
        out.push_back(t);
        pos += l;
    }
}

// Random vocabularies over a small alphabet (tokens up to 45 bytes, repeated
// texts under several ids, negative ids) and texts with long words, so that
// long spans, missing bytes and ties all occur.
TEST(Tokenize, MatchesPlainCovers) {
    const std::string alphabet = "ab ";
    std::mt19937 rng(7);
    auto random_string = [&](size_t len) {
        std::string s;
        for (size_t k = 0; k < len; ++k) {
            s += alphabet[rng() % (k == 0 ? 3 : 2)]; // spaces only in front
        }
        return s;
    };
    for (int iter = 0; iter < 200; ++iter) {
        gpt_vocab v;
        const int n_tokens = 1 + rng() % 30;
        for (int k = 0; k < n_tokens; ++k) {
            const int32_t id = (int32_t)(rng() % 100) - 20;
            const bool is_long = rng() % 4 == 0;
            const size_t len = is_long ? 20 + rng() % 26 : 1 + rng() % 4;
            const std::string tok = is_long && rng() % 2 ? std::string(len, "ab"[rng() % 2])
                                                         : random_string(len);
            v.token_to_id[tok] = id;
            v.id_to_token[id] = tok;
        }
        // some repeated texts under other ids (only the reverse map can hold them)
        for (int k = 0; k < 3 && !v.id_to_token.empty(); ++k) {
            v.id_to_token[(int32_t)(rng() % 100) - 20] = v.id_to_token.begin()->second;
        }
        // runs of one letter, random bytes and whole tokens glued together
        std::string text;
        while (text.size() < 300) {
            switch (rng() % 3) {
            case 0: text += std::string(1 + rng() % 80, "ab"[rng() % 2]); break;
            case 1: text += random_string(1 + rng() % 10); break;
            default: {
                auto it = v.id_to_token.begin();
                std::advance(it, rng() % v.id_to_token.size());
                text += it->second;
            }
            }
        }

        testing::internal::CaptureStderr(); // unknown bytes are reported
        const ids got = gpt_tokenize(v, text);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(got, plain_gpt_tokenize(v, text)) << "text '" << text << "'";
        ASSERT_EQ(bloom_tokenize(v, text, false), plain_bloom_tokenize(v, text))
            << "text '" << text << "'";
    }
}

// ---------------------------------------------------------------- full-size vocabulary

// A 50,257-entry vocabulary file and a megabyte of text: both tokenizers
// cover the text completely and the tokens spell it back.
TEST(Tokenize, FullSizeVocabularyRoundTrip) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(::testing::TempDir()) / "test_tokenize_full_size";
    fs::create_directories(dir);
    const std::string path = (dir / "vocab.json").string();
    {
        const generated_vocab g = make_gpt2_like_vocab(50257, 99);
        std::ofstream f(path, std::ios::binary);
        f.write(g.json.data(), (std::streamsize)g.json.size());
    }
    gpt_vocab vocab;
    testing::internal::CaptureStdout();
    gpt_vocab_init(path, vocab);
    testing::internal::GetCapturedStdout();
    fs::remove_all(dir);
    ASSERT_EQ(vocab.token_to_id.size(), 50257u);

    const std::string text = make_sample_text(1 << 20, 5);
    auto spell = [&](const ids &t, size_t from) {
        std::string s;
        for (size_t k = from; k < t.size(); ++k) {
            s += vocab.id_to_token.at(t[k]);
        }
        return s;
    };

    testing::internal::CaptureStderr();
    const ids g = gpt_tokenize(vocab, text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(spell(g, 0), text);
    EXPECT_LT(g.size(), text.size() / 2); // multi-byte tokens are used

    const ids b = bloom_tokenize(vocab, text, true);
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(spell(b, 1), text);
    EXPECT_LE(b.size() - 1, g.size()); // no word boundaries: never more tokens
}

// ---------------------------------------------------------------- random prompt

TEST(RandomPrompt, OneEngineOutputPerCall) {
    const char *const table[10] = {"So", "Once upon a time", "When", "The", "After",
                                   "If", "import", "He", "She", "They"};
    std::mt19937 rng(2024);
    std::mt19937 ref(2024);
    bool seen[10] = {};
    for (int k = 0; k < 200; ++k) {
        const uint32_t x = (uint32_t)ref();
        EXPECT_EQ(gpt_random_prompt(rng), table[x % 10]);
        seen[x % 10] = true;
        ASSERT_EQ(rng, ref); // exactly one output consumed
    }
    for (bool s : seen) {
        EXPECT_TRUE(s);
    }
}

} // namespace
