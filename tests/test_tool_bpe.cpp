// The byte-level BPE tokenizer: pre-splitting rules, the merge order, loading
// errors, and agreement with the reference GPT-2 encoder on the fixture text.
#include "text/bpe.h"
#include "text/unicode.h"
#include "checkpoint_fixture.h"
#include "text_fixture.h"
#include "tool_fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>

using namespace tool_test;

namespace {

using pieces = std::vector<std::string>;

TEST(BpeSplit, Gpt2Pattern) {
    bpe_tokenizer tok;
    tok.split = BPE_SPLIT_GPT2;
    // White space before a word gives up its last character, and only a plain space can join the
    // word: two spaces before a become one space and then " a", while two tabs before x stay two
    // pieces of one tab each. In ''s the run of punctuation takes both quotes, so no contraction
    // is left to match. White space at the end of the text stays in one piece.
    struct {
        std::string text;
        pieces want;
    } cases[] = {
        {"", {}},
        {"Hello world", {"Hello", " world"}},
        {"don't we'll I'd you've they're", {"don", "'t", " we", "'ll", " I", "'d", " you", "'ve", " they", "'re"}},
        {"DON'T 'S", {"DON", "'", "T", " '", "S"}}, // contractions are lower case only
        {"''s", {"''", "s"}},
        {"  a", {" ", " a"}},
        {"a  ", {"a", "  "}},
        {"a \n b", {"a", " \n", " b"}},
        {"\t\tx", {"\t", "\t", "x"}},
        {"x1234y 56", {"x", "1234", "y", " 56"}},
        {"caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87", {"caf\xC3\xA9", " \xE4\xB8\xAD\xE6\x96\x87"}},
        {"?!... ,,", {"?!...", " ,,"}},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80 x", {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", " x"}},
        {"\xD9\xA3\xD9\xA4 \xE2\x85\xA0", {"\xD9\xA3\xD9\xA4", " \xE2\x85\xA0"}}, // numbers of other scripts
        {"a\xC2\xA0" "b", {"a", "\xC2\xA0", "b"}}, // no-break space is white space
        {"\xFF\xFE" "ab\xC3", {"\xFF\xFE", "ab", "\xC3"}}, // stray bytes are neither letters nor spaces
    };
    for (const auto &c : cases) {
        EXPECT_EQ(bpe_pretokenize(tok, c.text), c.want) << c.text;
    }
    // Changed after the loop, since the rows expect the text as given. The space is added only in
    // front of text that does not already start with one.
    tok.add_prefix_space = true;
    EXPECT_EQ(bpe_pretokenize(tok, "hi there"), (pieces{" hi", " there"}));
    EXPECT_EQ(bpe_pretokenize(tok, " hi"), (pieces{" hi"}));
}

// The Qwen2 (LLaMA 3) pattern, and GPT-2's after the Digits step; the pieces
// are those of HF tokenizers' pre-tokenizers.
TEST(BpeSplit, Qwen2PatternAndDigits) {
    struct {
        bpe_split split;
        bpe_digits digits;
        std::string text;
        pieces want;
    } cases[] = {
        {BPE_SPLIT_QWEN2, BPE_DIGITS_NONE, "DON'T we'll", {"DON", "'T", " we", "'ll"}},
        {BPE_SPLIT_QWEN2, BPE_DIGITS_NONE, "x12345 y", {"x", "1", "2", "3", "4", "5", " y"}},
        {BPE_SPLIT_QWEN2, BPE_DIGITS_NONE, "  a\n\n  b", {" ", " a", "\n\n", " ", " b"}},
        {BPE_SPLIT_QWEN2, BPE_DIGITS_NONE, "a:\n\nb", {"a", ":\n\n", "b"}},
        {BPE_SPLIT_QWEN2, BPE_DIGITS_NONE, "(x) => {\n  }\n", {"(x", ")", " =>", " {\n", " ", " }\n"}},
        {BPE_SPLIT_QWEN2, BPE_DIGITS_NONE, "\tgo", {"\tgo"}},
        {BPE_SPLIT_QWEN2, BPE_DIGITS_NONE, "don't!!\r\n\r\nok", {"don", "'t", "!!\r\n\r\n", "ok"}},
        {BPE_SPLIT_QWEN2, BPE_DIGITS_NONE, "a  ", {"a", "  "}},
        {BPE_SPLIT_QWEN2, BPE_DIGITS_NONE, "\xC3\xA9t\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87", {"\xC3\xA9t\xC3\xA9", " \xE4\xB8\xAD\xE6\x96\x87"}},
        {BPE_SPLIT_GPT2, BPE_DIGITS_EACH, "a 123 b", {"a", " ", "1", "2", "3", " b"}},
        {BPE_SPLIT_GPT2, BPE_DIGITS_EACH, "x1y22", {"x", "1", "y", "2", "2"}},
        {BPE_SPLIT_GPT2, BPE_DIGITS_EACH, "a  1", {"a", "  ", "1"}}, // the spaces end a piece
        {BPE_SPLIT_GPT2, BPE_DIGITS_EACH, "3.14", {"3", ".", "1", "4"}},
        {BPE_SPLIT_GPT2, BPE_DIGITS_EACH, "\xD9\xA3\xD9\xA4 \xE2\x85\xA0x", {"\xD9\xA3", "\xD9\xA4", " ", "\xE2\x85\xA0", "x"}},
        {BPE_SPLIT_GPT2, BPE_DIGITS_RUNS, "a 123 b", {"a", " ", "123", " b"}},
        {BPE_SPLIT_GPT2, BPE_DIGITS_RUNS, "x1y22", {"x", "1", "y", "22"}},
    };
    for (const auto &c : cases) {
        bpe_tokenizer tok;
        tok.split = c.split;
        tok.digits = c.digits;
        EXPECT_EQ(bpe_pretokenize(tok, c.text), c.want) << c.text;
    }
}

TEST(BpeSplit, BloomPattern) {
    bpe_tokenizer tok;
    tok.split = BPE_SPLIT_BLOOM;
    // the stops of BLOOM's pattern besides white space
    tok.split_stops = {'(', ')', '|', '.', ',', '!', '?', 0x2026, 0x3002, 0xFF0C, 0x3001, 0x0964, 0x06D4, 0x060C};
    // Runs of stops and white space are cut from runs of everything else, and the last space
    // before a word goes to the word. So )| stays together, the full stop in "end.  " keeps its
    // two spaces, and it's and 5% stay whole because quotes, digits and percent signs are not
    // stops.
    struct {
        std::string text;
        pieces want;
    } cases[] = {
        {"", {}},
        {"Hello, world!", {"Hello", ",", " world", "!"}},
        {"a  b", {"a", " ", " b"}},
        {"f(x)|y", {"f", "(", "x", ")|", "y"}},
        {" leading", {" leading"}},
        {"end.  ", {"end", ".  "}},
        {"\n\nHi there", {"\n\n", "Hi", " there"}},
        {"it's 3.5%", {"it's", " 3", ".", "5%"}},
        {"\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C\xE3\x80\x82",
         {"\xE4\xBD\xA0\xE5\xA5\xBD", "\xEF\xBC\x8C", "\xE4\xB8\x96\xE7\x95\x8C", "\xE3\x80\x82"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(bpe_pretokenize(tok, c.text), c.want) << c.text;
    }
}

// A tokenizer.json of all 256 byte tokens plus the given merges (mapped text).
std::string tokenizer_json(const std::vector<std::pair<std::string, std::string>> &merges,
                           const std::string &pre = "{\"type\":\"ByteLevel\",\"add_prefix_space\":false}") {
    std::string vocab, list;
    int id = 0;
    auto add = [&](const std::string &t) {
        std::string esc;
        for (char c : t) {
            if (c == '"' || c == '\\') {
                esc += '\\';
            }
            esc += c;
        }
        if (id) {
            vocab += ",";
        }
        vocab += "\"" + esc + "\":" + std::to_string(id);
        id++;
    };
    // In this order byte b gets id b, which lets the tests write an expected id as a character
    // such as 'c'.
    for (int b = 0; b < 256; b++) {
        add(bpe_byte_char((unsigned char)b));
    }
    // Merge i has rank i, and its joined text gets id 256 + i; <|end|> takes the id after the last
    // merge. Two merges with the same joined text would put one key into the vocabulary twice.
    for (size_t i = 0; i < merges.size(); i++) {
        add(merges[i].first + merges[i].second);
        list += (i ? "," : "") + std::string("[\"") + merges[i].first + "\",\"" + merges[i].second + "\"]";
    }
    // The result has to end in ]}, the close of added_tokens and of the object: callers append
    // further added tokens by replacing these last two characters.
    return "{\"model\":{\"type\":\"BPE\",\"vocab\":{" + vocab + "},\"merges\":[" + list +
           "]},\"pre_tokenizer\":" + pre + ",\"added_tokens\":[{\"id\":" + std::to_string(id) +
           ",\"content\":\"<|end|>\",\"special\":true}]}";
}

TEST(Bpe, MergesLowestRankFirstAndAllOccurrencesPerRound) {
    scratch_dir d("merge");
    // ids: bytes 0..255, then ab 256, abc 257, bc 258, aaa 259, aa 260, <|end|> 261
    write_file(d / "tokenizer.json",
               tokenizer_json({{"a", "b"}, {"ab", "c"}, {"b", "c"}, {"aa", "a"}, {"a", "a"}}));
    bpe_tokenizer tok;
    std::string err;
    ASSERT_TRUE(bpe_load(d.path, tok, err)) << err;
    // In abc the pairs are (a, b) of rank 0 and (b, c) of rank 2. Rank 0 goes first and makes ab,
    // then (ab, c) of rank 1 makes 257. In abcbc the second b has no a before it, so it joins its
    // c as 258. In aaa only (a, a) of rank 4 is there at first; it makes aa, and (aa, a) then
    // gives 259.
    struct {
        std::string text;
        std::vector<int32_t> want;
    } cases[] = {
        {"abc", {257}},
        {"bc", {258}},
        {"abcbc", {257, 258}},
        {"cab", {'c', 256}},
        // (a, a) joins every pair of the word before the lower-ranked (aa, a)
        // that it creates is looked at
        {"aaaa", {260, 260}},
        {"aaa", {259}},
        {"a", {'a'}},
        {"ab ab", {256, ' ', 256}}, // pieces are merged separately
    };
    for (const auto &c : cases) {
        std::vector<int32_t> ids;
        ASSERT_TRUE(bpe_encode(tok, c.text, ids, err)) << err;
        EXPECT_EQ(ids, c.want) << c.text;
        std::string back;
        ASSERT_TRUE(bpe_decode(tok, ids, back, err));
        EXPECT_EQ(back, c.text);
    }
    // added tokens decode to their own text; unknown ids are refused
    std::string text;
    ASSERT_TRUE(bpe_decode(tok, {261, 'x'}, text, err));
    EXPECT_EQ(text, "<|end|>x");
    EXPECT_FALSE(bpe_decode(tok, {262}, text, err));
    EXPECT_NE(err.find("unknown token id 262"), std::string::npos);
    EXPECT_FALSE(bpe_decode(tok, {-1}, text, err));
}

// An added token as tokenizer.json lists it.
std::string added_json(int id, const std::string &content, const std::string &flags = "") {
    return ",{\"id\":" + std::to_string(id) + ",\"content\":\"" + content + "\"" + flags + "}";
}

TEST(Bpe, AddedTokensAreFoundInTheText) {
    scratch_dir d("added");
    // ids: bytes, ab 256, <|end|> 257 (special), then plain added tokens
    std::string json = tokenizer_json({{"a", "b"}});
    const std::string more = added_json(258, "  ", ",\"special\":false") + added_json(259, "   ", ",\"special\":false") +
                             added_json(260, "xy", ",\"special\":false") + added_json(261, "xyzw", ",\"special\":false") +
                             "]}";
    json.replace(json.size() - 2, 2, more);
    write_file(d / "tokenizer.json", json);
    bpe_tokenizer tok;
    std::string err;
    ASSERT_TRUE(bpe_load(d.path, tok, err)) << err;
    struct {
        std::string text;
        std::vector<int32_t> want;
    } cases[] = {
        {"ab     ab", {256, 259, 258, 256}}, // longest first, leftmost
        {"  ", {258}},
        {"a b", {'a', ' ', 'b'}},
        {"<|end|>", {257}}, // special tokens too
        {"a<|end|>b <|end", {'a', 257, 'b', ' ', '<', '|', 'e', 'n', 'd'}},
        // tokens that begin alike: the longest that is there
        {"xyz", {260, 'z'}},
        {"xyzw", {261}},
        {"xyzxyzwxy", {260, 'z', 261, 260}},
    };
    for (const auto &c : cases) {
        std::vector<int32_t> ids;
        ASSERT_TRUE(bpe_encode(tok, c.text, ids, err)) << err;
        EXPECT_EQ(ids, c.want) << c.text;
        std::string back;
        ASSERT_TRUE(bpe_decode(tok, ids, back, err));
        EXPECT_EQ(back, c.text);
    }
    // a text that skips the special tokens leaves out their bytes only
    std::string shown;
    ASSERT_TRUE(bpe_decode(tok, {'a', 257, 258, 'b'}, shown, err, true));
    EXPECT_EQ(shown, "a  b");
}

// The flags of added tokens, as HF tokenizers reads them: tokens looked for
// in the text as given come before the normalized ones wherever they are; a
// single_word token needs a non-word character (or the end) on both sides;
// lstrip and rstrip take the white space beside the token.
TEST(Bpe, AddedTokenFlags) {
    scratch_dir d("flags");
    std::string json = tokenizer_json({{"a", "b"}});
    const std::string f = ",\"normalized\":false";
    json.replace(json.size() - 2, 2,
                 added_json(258, "sw", ",\"single_word\":true" + f) + added_json(259, "<m>", ",\"lstrip\":true" + f) +
                     added_json(260, "[e]", ",\"rstrip\":true" + f) + added_json(261, "bc", f) +
                     added_json(262, "ab", ",\"normalized\":true") + "]}");
    write_file(d / "tokenizer.json", json);
    bpe_tokenizer tok;
    std::string err;
    ASSERT_TRUE(bpe_load(d.path, tok, err)) << err;
    struct {
        std::string text;
        std::vector<int32_t> want;
    } cases[] = {
        {"sw", {258}},
        {"a sw-b", {'a', ' ', 258, '-', 'b'}},
        {"asw", {'a', 's', 'w'}},
        {"sw_", {'s', 'w', '_'}}, // '_' is a word character
        {"\xC3\xA9sw", {0xC3, 0xA9, 's', 'w'}},
        {"x  <m>y", {'x', 259, 'y'}},
        {"<m>  <m>", {259, 259}},
        {"[e]  z", {260, 'z'}},
        {"[e]\n\t", {260}},
        {"abc", {'a', 261}}, // "bc" is looked for first, so "ab" is not found
        {"ab", {262}},
    };
    for (const auto &c : cases) {
        for (size_t part : {(size_t)1, c.text.size()}) {
            std::vector<int32_t> ids;
            bpe_encoder enc(tok, [&ids](const int32_t *v, size_t n) {
                ids.insert(ids.end(), v, v + n);
                return true;
            });
            for (size_t p = 0; p < c.text.size(); p += part) {
                ASSERT_TRUE(enc.feed(c.text.data() + p, std::min(part, c.text.size() - p), err)) << err;
            }
            ASSERT_TRUE(enc.finish(err)) << err;
            EXPECT_EQ(ids, c.want) << c.text << ", parts of " << part;
        }
    }
}

// Text fed in parts of any size, cut anywhere (inside a character, a word,
// an added token), gives the ids of the whole text, with each splitting rule.
TEST(Bpe, TextInPartsGivesTheIdsOfTheWholeText) {
    const std::string bloom =
        "{\"type\":\"Sequence\",\"pretokenizers\":[{\"type\":\"Split\",\"pattern\":{\"Regex\":"
        "\" ?[^(\\\\s|[.,!?\xE2\x80\xA6\xE3\x80\x82\xEF\xBC\x8C\xE3\x80\x81\xE0\xA5\xA4\xDB\x94\xD8\x8C])]+\"},"
        "\"behavior\":\"Isolated\",\"invert\":false},{\"type\":\"ByteLevel\",\"add_prefix_space\":false,"
        "\"trim_offsets\":true,\"use_regex\":false}]}";
    const std::string whole = "{\"type\":\"ByteLevel\",\"add_prefix_space\":true,\"use_regex\":false}";
    const std::string added = ",{\"id\":258,\"content\":\"  \",\"special\":false},"
                              "{\"id\":259,\"content\":\"ab\\n\",\"special\":false},"
                              "{\"id\":260,\"content\":\"ab\\nab\\nc\",\"special\":false}]}";
    const std::string digits = "{\"type\":\"Sequence\",\"pretokenizers\":[{\"type\":\"Digits\",\"individual_digits\":true},"
                               "{\"type\":\"ByteLevel\",\"add_prefix_space\":false}]}";
    const std::string qwen2 = "{\"type\":\"Sequence\",\"pretokenizers\":[{\"type\":\"Split\",\"pattern\":{\"Regex\":"
                              "\"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\\\r\\\\n\\\\p{L}\\\\p{N}]?\\\\p{L}+|\\\\p{N}| ?[^\\\\s\\\\p{L}\\\\p{N}]+[\\\\r\\\\n]*|"
                              "\\\\s*[\\\\r\\\\n]+|\\\\s+(?!\\\\S)|\\\\s+\"},\"behavior\":\"Isolated\",\"invert\":false},"
                              "{\"type\":\"ByteLevel\",\"add_prefix_space\":false,\"use_regex\":false}]}";
    // added tokens of every flag, the last two looked for in the normalised text
    const std::string flagged = ",{\"id\":258,\"content\":\"ab\",\"single_word\":true,\"normalized\":false},"
                                "{\"id\":259,\"content\":\".\",\"lstrip\":true,\"normalized\":false},"
                                "{\"id\":260,\"content\":\"c\",\"rstrip\":true,\"lstrip\":true,\"normalized\":false},"
                                "{\"id\":261,\"content\":\"\xC3\xA9\",\"normalized\":true},"
                                "{\"id\":262,\"content\":\"  \",\"normalized\":true}]}";
    scratch_dir d("parts");
    std::vector<std::string> files;
    const struct {
        std::string pre, added;
        bool nfc;
    } kinds[] = {{"{\"type\":\"ByteLevel\",\"add_prefix_space\":true}", added, false}, {bloom, added, false},
                 {whole, added, false}, {digits, added, true}, {qwen2, flagged, true}};
    for (const auto &k : kinds) {
        std::string json = tokenizer_json({{"a", "b"}, {"ab", "c"}, {"Ġ", "Ġ"}}, k.pre);
        json.replace(json.size() - 2, 2, k.added);
        if (k.nfc) {
            json.insert(1, "\"normalizer\":{\"type\":\"NFC\"},");
        }
        files.push_back(d / ("t" + std::to_string(files.size()) + ".json"));
        write_file(files.back(), json);
    }
    const char *alphabet[] = {"a", "b", "c", "ab", "abc", " ", "  ", "\n", "ab\nab\nc", "'s", "'ll", ".", ",",
                              "9", "\xC3\xA9", "\xE3\x80\x82", "\xE3\x80\x80", "\xF0\x9F\x98\x80", "\xFF", "\xC3",
                              "e\xCC\x81", "\xCC\xA3", "\xE1\x84\x80", "\xE1\x85\xA1", "12", "\r\n"};
    std::mt19937 rng(3);
    std::vector<std::string> texts;
    for (int round = 0; round < 60; round++) {
        std::string t;
        for (int k = (int)(rng() % 60); k > 0; k--) {
            t += alphabet[rng() % (sizeof alphabet / sizeof *alphabet)];
        }
        texts.push_back(t);
    }
    texts.push_back(std::string(3000, 'a') + " " + std::string(70000, ' ') + "x"); // beyond the compaction point
    std::vector<std::pair<std::string, std::vector<std::string>>> cases;
    for (const std::string &f : files) {
        cases.push_back({f, texts});
    }
    const std::string gpt2 = gpt2_fixture_dir();
    if (!gpt2.empty()) {
        cases.push_back({gpt2, {read_file(std::string(ENGINE_SOURCE_DIR) + "/tests/fixtures/bpe_text.txt")}});
    }
    for (const auto &c : cases) {
        bpe_tokenizer tok;
        std::string err;
        ASSERT_TRUE(bpe_load(c.first, tok, err)) << err;
        for (const std::string &text : c.second) {
            std::vector<int32_t> want;
            ASSERT_TRUE(bpe_encode(tok, text, want, err)) << err;
            for (size_t most : {1, 2, 3, 7, 13, 100}) {
                SCOPED_TRACE(c.first + ", parts of up to " + std::to_string(most) + " bytes: " + text.substr(0, 60));
                std::vector<int32_t> got;
                bpe_encoder enc(tok, [&got](const int32_t *ids, size_t n) {
                    got.insert(got.end(), ids, ids + n);
                    return true;
                });
                for (size_t p = 0; p < text.size();) {
                    const size_t n = std::min(text.size() - p, 1 + rng() % most);
                    ASSERT_TRUE(enc.feed(text.data() + p, n, err)) << err;
                    p += n;
                }
                ASSERT_TRUE(enc.finish(err)) << err;
                ASSERT_EQ(got, want);
            }
        }
    }
}

// The ids of text fed to an encoder one byte at a time; false (err set) when
// a part or the end is refused.
bool encode_bytewise(const bpe_tokenizer &tok, const std::string &text, std::vector<int32_t> &ids,
                     std::string &err) {
    bpe_encoder enc(tok, [&ids](const int32_t *v, size_t n) {
        ids.insert(ids.end(), v, v + n);
        return true;
    });
    for (char ch : text) {
        if (!enc.feed(&ch, 1, err)) {
            return false;
        }
    }
    return enc.finish(err);
}

// A run of white space fed a byte at a time costs its length, not its square,
// wherever it stands: held for a token that takes the white space before it,
// dropped after one that takes the white space after it, or left to the
// splitting rules. (At a mebibyte a search of the whole run per byte would
// take hours, far past the test's time limit.)
TEST(Bpe, ALongRunOfWhiteSpaceInOneBytePartsCostsItsLength) {
    scratch_dir d("run");
    std::string json = tokenizer_json({{"a", "b"}});
    json.replace(json.size() - 2, 2,
                 ",{\"id\":258,\"content\":\".\",\"lstrip\":true,\"normalized\":false},"
                 "{\"id\":259,\"content\":\"c\",\"rstrip\":true,\"normalized\":false},"
                 "{\"id\":260,\"content\":\"\\n\\n\",\"normalized\":true}]}");
    json.insert(1, "\"normalizer\":{\"type\":\"NFC\"},");
    write_file(d / "tokenizer.json", json);
    bpe_tokenizer tok;
    std::string err;
    ASSERT_TRUE(bpe_load(d.path, tok, err)) << err;
    // white space of one, two and three bytes (U+3000), so that parts cut characters
    std::string run;
    while (run.size() < ((size_t)1 << 20)) {
        run += " \n\t\xE3\x80\x80\n";
    }
    for (const std::string &text : {"ab" + run + "ab", "ab" + run + ".", "c" + run + "ab", "c" + run, run}) {
        std::vector<int32_t> want, got;
        ASSERT_TRUE(bpe_encode(tok, text, want, err)) << err;
        ASSERT_TRUE(encode_bytewise(tok, text, got, err)) << err;
        EXPECT_EQ(got, want) << text.substr(0, 4) << " ... " << text.substr(text.size() - 4);
    }
}

// A run of combining marks costs its length, not its square, whether it is
// normalised whole (each run of marks ordered once by class) or arrives a
// byte at a time (what was looked at for a boundary is not looked at again).
// The run here is a mebibyte of marks of two classes, each out of order
// with the one before it: ordering them by moving each mark past those it
// follows would take minutes, looking at the whole run again for every byte
// hours, past the test's time limit.
TEST(Bpe, ALongRunOfCombiningMarksCostsItsLength) {
    const std::string above = "\xCC\x87", below = "\xCC\xA3"; // classes 230 and 220
    std::string run, want_above, want_below;
    while (run.size() < ((size_t)1 << 20)) {
        run += above + below;
        want_above += above;
        want_below += below;
    }
    std::string normal;
    unicode_nfc(("q" + run).data(), run.size() + 1, normal);
    EXPECT_TRUE(normal == "q" + want_below + want_above);

    scratch_dir d("marks");
    std::string json = tokenizer_json({{"a", "b"}});
    json.insert(1, "\"normalizer\":{\"type\":\"NFC\"},");
    write_file(d / "tokenizer.json", json);
    bpe_tokenizer tok;
    std::string err;
    ASSERT_TRUE(bpe_load(d.path, tok, err)) << err;
    const std::string text = "ab q" + run + " ab";
    std::vector<int32_t> want, got;
    ASSERT_TRUE(bpe_encode(tok, text, want, err)) << err;
    ASSERT_TRUE(encode_bytewise(tok, text, got, err)) << err;
    EXPECT_TRUE(got == want);
}

// Canonical composition, as Python's unicodedata.normalize("NFC") gives it.
TEST(Unicode, Nfc) {
    auto times = [](const std::string &s, int n) {
        std::string out;
        for (int i = 0; i < n; i++) {
            out += s;
        }
        return out;
    };
    const struct {
        std::string text, want;
    } cases[] = {
        {"e\xCC\x81", "\xC3\xA9"},
        {"\xE2\x84\xAB", "\xC3\x85"},                             // a singleton: the Angstrom sign
        {"q\xCC\x87\xCC\xA3", "q\xCC\xA3\xCC\x87"},               // marks in the order of their classes
        {"\xE1\xB8\x8B\xCC\xA3", "\xE1\xB8\x8D\xCC\x87"},         // decomposed, reordered, composed anew
        {"a\xCC\x82\xCC\xA3", "\xE1\xBA\xAD"},                    // both marks join
        {"x\xCC\x80\xCC\x95\xCC\x80", "x\xCC\x80\xCC\x80\xCC\x95"}, // equal classes keep their order
        // long runs: equal classes in their order, a mark composing after them
        {"x" + times("\xCC\x95\xCC\x80\xCC\x81", 20), "x" + times("\xCC\x80\xCC\x81", 20) + times("\xCC\x95", 20)},
        {"a\xCC\x82" + times("\xCC\xA3", 40), "\xE1\xBA\xAD" + times("\xCC\xA3", 39)},
        {"\xC3\xA9\xCC\x81", "\xC3\xA9\xCC\x81"},                 // a blocked second accent
        {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", "\xEA\xB0\x81"}, // Hangul jamo
        {"\xEA\xB0\x80\xE1\x86\xA8", "\xEA\xB0\x81"},
        {"\xE0\xA5\x98", "\xE0\xA4\x95\xE0\xA4\xBC"},             // excluded from composition
        {"\xE0\xAD\x87\xE0\xAC\xBE", "\xE0\xAD\x8B"},             // two starters
        {"plain ascii", "plain ascii"},
        {"\xFF" "e\xCC\x81\xCC", "\xFF\xC3\xA9\xCC"},             // stray bytes stay as they are
    };
    for (const auto &c : cases) {
        for (const std::string &around : {std::string(), std::string("ab ")}) {
            std::string out;
            const std::string text = around + c.text + around;
            unicode_nfc(text.data(), text.size(), out);
            EXPECT_EQ(out, around + c.want + around) << text;
        }
    }
}

// A word beyond the encoder's limit is refused, whether it is still
// arriving or ends the text; one at the limit is encoded.
TEST(Bpe, WordsBeyondTheLimitAreRefused) {
    scratch_dir d("limit");
    write_file(d / "t.json", tokenizer_json({{"a", "a"}}));
    bpe_tokenizer tok;
    std::string err;
    ASSERT_TRUE(bpe_load(d / "t.json", tok, err)) << err;
    const std::string limit_msg = "a word of more than 1000 bytes (a run without white space or punctuation) cannot be encoded";
    // The limit counts the bytes of one piece, its leading space included: 1 + 999 is exactly 1000
    // and passes, 1001 fails by one. Zero bytes are neither letters nor white space and form one
    // long run, and a run of spaces is limited as well.
    struct {
        std::string text;
        bool ok;
    } cases[] = {
        {std::string(1000, 'a') + " " + std::string(999, 'b') + " ", true}, // " bbb..." is 1000 bytes
        {std::string(1001, 'a'), false},
        {std::string(5000, '\0'), false},
        {"x" + std::string(100000, ' ') + "x", false},
    };
    for (const auto &c : cases) {
        // Parts of 7 bytes make the limit strike while the word is still growing; the whole text
        // at once puts the word and its end in one call.
        for (size_t part : {(size_t)7, c.text.size()}) {
            SCOPED_TRACE(c.text.substr(0, 8) + ", parts of " + std::to_string(part));
            size_t n = 0;
            bpe_encoder enc(tok, [&n](const int32_t *, size_t k) {
                n += k;
                return true;
            }, 1000);
            bool ok = true;
            // Stops at the first refusal. The last step can take p past the end of the text, but
            // min keeps each part within it.
            for (size_t p = 0; ok && p < c.text.size(); p += part) {
                ok = enc.feed(c.text.data() + p, std::min(part, c.text.size() - p), err);
            }
            ok = ok && enc.finish(err);
            EXPECT_EQ(ok, c.ok) << err;
            if (!c.ok) {
                EXPECT_EQ(err, limit_msg);
            }
        }
    }
}

TEST(Bpe, LoadRefusesWhatItCannotEncode) {
    scratch_dir d("load");
    const std::string merge_ok = tokenizer_json({{"a", "b"}});
    struct {
        std::string json;
        const char *message;
    } cases[] = {
        {"{\"model\":{\"type\":\"WordPiece\",\"vocab\":{}}}", "only BPE"},
        {tokenizer_json({{"a", "b"}}, "{\"type\":\"Whitespace\"}"), "unsupported pre_tokenizer"},
        {tokenizer_json({{"a", "b"}}, "null"), "unsupported pre_tokenizer"},
        {"{\"model\":{\"type\":\"BPE\",\"vocab\":{\"a\":0,\"b\":0},\"merges\":[]},"
         "\"pre_tokenizer\":{\"type\":\"ByteLevel\"}}",
         "id 0 is given to two tokens"},
        {"{\"model\":{\"type\":\"BPE\",\"vocab\":{\"a\":0,\"b\":1},\"merges\":[\"a b\"]},"
         "\"pre_tokenizer\":{\"type\":\"ByteLevel\"}}",
         "missing from the vocabulary"},
        {"{\"model\":{\"type\":\"BPE\",\"vocab\":{\"a\":-3},\"merges\":[]},"
         "\"pre_tokenizer\":{\"type\":\"ByteLevel\"}}",
         "no valid id"},
        {"{\"model\":{\"type\":\"BPE\",\"vocab\":{\"a\":0},\"merges\":[\"a\"]},"
         "\"pre_tokenizer\":{\"type\":\"ByteLevel\"}}",
         "needs two tokens"},
        {"{\"normalizer\":{\"type\":\"Lowercase\"}," + merge_ok.substr(1), "unsupported normalizer 'Lowercase'"},
        {"{\"normalizer\":{\"type\":\"Sequence\",\"normalizers\":[{\"type\":\"NFC\"},{\"type\":\"NFKC\"}]}," +
             merge_ok.substr(1),
         "unsupported normalizer 'NFKC'"},
        {"{\"decoder\":{\"type\":\"Metaspace\"}," + merge_ok.substr(1), "unsupported decoder 'Metaspace'"},
        {tokenizer_json({{"a", "b"}}, "{\"type\":\"Metaspace\"}"), "unsupported pre_tokenizer 'Metaspace'"},
        {tokenizer_json({{"a", "b"}}, "{\"type\":\"Sequence\",\"pretokenizers\":[{\"type\":\"Digits\"},"
                                      "{\"type\":\"Punctuation\"},{\"type\":\"ByteLevel\"}]}"),
         "unsupported pre_tokenizer 'Punctuation'"},
        {tokenizer_json({{"a", "b"}}, "{\"type\":\"Sequence\",\"pretokenizers\":[{\"type\":\"Split\",\"pattern\":"
                                      "{\"Regex\":\"\\\\d+\"},\"behavior\":\"Isolated\"},{\"type\":\"ByteLevel\",\"use_regex\":false}]}"),
         "unsupported Split pattern '"},
        {"{\"model\":{\"type\":\"BPE\",\"dropout\":0.1,\"vocab\":{},\"merges\":[]},\"pre_tokenizer\":{\"type\":\"ByteLevel\"}}",
         "BPE dropout is not supported"},
        {"{\"model\":{\"type\":\"Unigram\",\"vocab\":[]}}", "only BPE tokenizers are supported, not 'Unigram'"},
        {"{\"model\":", "line 1"},
        // ids far beyond what the file lists would take a table of billions
        {"{\"model\":{\"type\":\"BPE\",\"vocab\":{\"a\":0,\"b\":2147483646},\"merges\":[]},"
         "\"pre_tokenizer\":{\"type\":\"ByteLevel\"}}",
         "token 'b' has the id 2147483646, far beyond the 2 tokens the file lists"},
        {"{\"model\":{\"type\":\"BPE\",\"vocab\":{\"a\":0},\"merges\":[]},"
         "\"pre_tokenizer\":{\"type\":\"ByteLevel\"},"
         "\"added_tokens\":[{\"id\":65540,\"content\":\"<x>\",\"special\":true}]}",
         "added token '<x>' has the id 65540, far beyond the 2 tokens the file lists"},
        // token texts from the file are quoted in the messages
        {"{\"model\":{\"type\":\"BPE\",\"vocab\":{\"a\\nb\":-1},\"merges\":[]},"
         "\"pre_tokenizer\":{\"type\":\"ByteLevel\"}}",
         "token 'a\\nb' has no valid id"},
    };
    int i = 0;
    for (const auto &c : cases) {
        const std::string path = d / ("t" + std::to_string(i++) + ".json");
        write_file(path, c.json);
        bpe_tokenizer tok;
        std::string err;
        EXPECT_FALSE(bpe_load(path, tok, err)) << c.message;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    bpe_tokenizer tok;
    std::string err;
    EXPECT_FALSE(bpe_load(d.path, tok, err)); // a directory without tokenizer files
    EXPECT_NE(err.find("no tokenizer files"), std::string::npos) << err;

    // a vocabulary without every byte cannot encode the missing ones
    write_file(d / "small.json", "{\"model\":{\"type\":\"BPE\",\"vocab\":{\"a\":0},\"merges\":[]},"
                                 "\"pre_tokenizer\":{\"type\":\"ByteLevel\"}}");
    ASSERT_TRUE(bpe_load(d / "small.json", tok, err)) << err;
    std::vector<int32_t> ids;
    EXPECT_TRUE(bpe_encode(tok, "aa", ids, err));
    EXPECT_FALSE(bpe_encode(tok, "ab", ids, err));
    EXPECT_NE(err.find("0x62"), std::string::npos) << err;
}

TEST(Bpe, BloomTokenizerJsonSelectsBloomSplitting) {
    scratch_dir d("bloom");
    const std::string pre =
        "{\"type\":\"Sequence\",\"pretokenizers\":[{\"type\":\"Split\",\"pattern\":{\"Regex\":"
        "\" ?[^(\\\\s|[.,!?\xE2\x80\xA6\xE3\x80\x82\xEF\xBC\x8C\xE3\x80\x81\xE0\xA5\xA4\xDB\x94\xD8\x8C])]+\"},"
        "\"behavior\":\"Isolated\",\"invert\":false},{\"type\":\"ByteLevel\",\"add_prefix_space\":false,"
        "\"trim_offsets\":true,\"use_regex\":false}]}";
    write_file(d / "tokenizer.json", tokenizer_json({{"a", "b"}}, pre));
    bpe_tokenizer tok;
    std::string err;
    ASSERT_TRUE(bpe_load(d.path, tok, err)) << err;
    EXPECT_EQ(tok.split, BPE_SPLIT_BLOOM);
    // The closing bracket and U+2026 are both stops and form one piece; the opening bracket keeps
    // the space before it.
    EXPECT_EQ(bpe_pretokenize(tok, "it's (ok)\xE2\x80\xA6 yes"),
              (pieces{"it's", " (", "ok", ")\xE2\x80\xA6", " yes"}));
}

std::vector<int32_t> read_ids(const std::string &text) {
    std::istringstream in(text);
    std::vector<int32_t> ids;
    int32_t x;
    // Stops without an error at the first thing that is not a number in the range of int32_t. A
    // broken list therefore comes back short, and callers notice it by comparing.
    while (in >> x) {
        ids.push_back(x);
    }
    return ids;
}

// decode takes ids as decimal digits separated by white space, in arguments
// and in a file alike.
TEST(Bpe, CommandLineIdsAreDigitsBetweenWhiteSpace) {
    scratch_dir d("ids");
    write_file(d / "vocab.json", ck_vocab_json(true)); // ids 0-255 are the bytes, 259 the last
    write_file(d / "merges.txt", "#version: 0.2\n");
    // 2147483648 is one more than int32_t can hold, so it is refused as text; 260 is read as a
    // number and fails against the vocabulary of ids 0 to 259. A control character is written as
    // \x01 in the message instead of being passed on raw.
    const struct {
        std::string ids;
        std::string out; // or the message
        int status;
    } cases[] = {
        {"116 104 101", "the", 0},
        {" 116", "t", 0},
        {"116 ", "t", 0},
        {"116\t104\n101\n", "the", 0},
        {"0116", "t", 0},
        {"+116", "tokenize: '+116' is not a token id\n", 1},
        {"-1", "tokenize: '-1' is not a token id\n", 1},
        {"116x", "tokenize: '116x' is not a token id\n", 1},
        {"2147483648", "tokenize: '2147483648' is not a token id\n", 1},
        {"260", "tokenize: token id 260 is outside the vocabulary of 260 ids\n", 1},
        {"116 \x01", "tokenize: '\\x01' is not a token id\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ids);
        write_file(d / "ids.txt", c.ids);
        const std::string base = quote(bin("tokenize")) + " --vocab " + quote(d.path) + " decode ";
        // The same bytes go in as one argument, through a file and through standard input, and
        // must give the same result. The quotes keep spaces and line breaks inside a single
        // argument.
        for (const std::string &cmd : {base + quote(c.ids), base + "-f " + quote(d / "ids.txt"),
                                       base + "-f - <" + quote(d / "ids.txt")}) {
            std::string out;
            // For a failing row standard error is pointed at the captured output before standard
            // output is discarded, so out holds just the message. For the others out is the
            // decoded text, with no line end added.
            EXPECT_EQ(run(cmd + (c.status ? " 2>&1 >/dev/null" : ""), &out), c.status) << cmd;
            EXPECT_EQ(out, c.out) << cmd;
        }
    }
}

// tokenize on a model file reads the sidecar beside it; options may come
// after the command word; special tokens written in the text are found, and
// decode --skip-special leaves them out.
TEST(Bpe, CommandLineOnAModelFile) {
    converted_checkpoint ck("cli-model", "gpt_neox"); // 259 is the special "<|endoftext|>"
    ASSERT_TRUE(ck.convert());
    const std::string tokenize = quote(bin("tokenize"));
    const std::string model = quote(ck.model);
    const struct {
        std::string args;
        std::string out;
    } cases[] = {
        {"--vocab " + model + " encode 'a<|endoftext|> the'", "97 259 258\n"},
        {"encode 'a<|endoftext|>' --vocab " + model, "97 259\n"},
        {"decode 97 259 32 --vocab=" + model, "a<|endoftext|> "},
        {"decode --skip-special 97 259 32 --vocab " + model, "a "},
        {"--vocab " + model + " encode -- --text", "45 45 116 101 120 116\n"},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(run(tokenize + " " + c.args, &out), 0) << c.args;
        EXPECT_EQ(out, c.out) << c.args;
    }
    const struct {
        std::string args;
        std::string message;
    } bad[] = {
        {"--vocab " + model + " encode --bogus x", "tokenize: unknown option '--bogus'"},
        {"encode x --skip-special --vocab " + model, "tokenize: --skip-special is an option of decode"},
        {"encode x --vocab", "tokenize: --vocab takes a path"},
    };
    for (const auto &b : bad) {
        std::string out;
        EXPECT_EQ(run(tokenize + " " + b.args + " 2>&1", &out), 1) << b.args;
        EXPECT_EQ(out.find(b.message), 0u) << out;
    }
    // a model without its sidecar
    std::remove((ck.model + ".tokenizer.json").c_str());
    std::string out;
    EXPECT_EQ(run(tokenize + " --vocab " + model + " encode x 2>&1", &out), 1);
    EXPECT_EQ(out, "tokenize: no tokenizer for the model '" + ck.model + "': '" + ck.model +
                       ".tokenizer.json' is missing (convert writes it beside the model); pass --vocab with "
                       "the checkpoint directory or its tokenizer.json\n");
}

TEST(BpeGpt2, AgreesWithTheReferenceEncoder) {
    REQUIRE_GPT2_FIXTURE(dir);
    bpe_tokenizer tok;
    std::string err;
    ASSERT_TRUE(bpe_load(dir, tok, err)) << err;
    const std::string text = read_file(std::string(ENGINE_SOURCE_DIR) + "/tests/fixtures/bpe_text.txt");
    const std::vector<int32_t> want = read_ids(read_file(dir + "/reference_ids.txt"));
    // A reference that could not be read gives an empty or short list; this reports it before the
    // ids are compared.
    ASSERT_GT(want.size(), 1000u);
    std::vector<int32_t> ids;
    ASSERT_TRUE(bpe_encode(tok, text, ids, err)) << err;
    ASSERT_EQ(ids.size(), want.size());
    for (size_t i = 0; i < ids.size(); i++) {
        ASSERT_EQ(ids[i], want[i]) << "at id " << i;
    }
    std::string back;
    ASSERT_TRUE(bpe_decode(tok, ids, back, err));
    EXPECT_EQ(back, text);
    // the token texts are real bytes
    EXPECT_EQ(tok.id_text[262], " the");
    EXPECT_EQ(tok.id_text[198], "\n");
    EXPECT_EQ(tok.id_text[50256], "<|endoftext|>");
}

TEST(BpeGpt2, RandomBytesRoundTrip) {
    REQUIRE_GPT2_FIXTURE(dir);
    bpe_tokenizer tok;
    std::string err;
    ASSERT_TRUE(bpe_load(dir, tok, err)) << err;
    std::mt19937 rng(7);
    // 0xFF and 0x80 are not valid UTF-8 by themselves and must still come back unchanged. The last
    // entry reads as an empty C string, because its one byte is zero.
    const char *alphabet[] = {"a", "Z", " ", "  ", "\n", "\t", "'", "'s", "9", ".", "\xC3\xA9",
                              "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xC2\xA0", "\xFF", "\x80", "\x00"};
    for (int round = 0; round < 200; round++) {
        std::string text;
        const int n = (int)(rng() % 40);
        for (int k = 0; k < n; k++) {
            const char *a = alphabet[rng() % (sizeof alphabet / sizeof *alphabet)];
            // An entry that starts with a zero byte would add nothing as a C string, so that byte
            // is built by count.
            text += a[0] ? std::string(a) : std::string(1, '\0');
        }
        std::vector<int32_t> ids;
        ASSERT_TRUE(bpe_encode(tok, text, ids, err)) << err;
        std::string back;
        ASSERT_TRUE(bpe_decode(tok, ids, back, err)) << err;
        ASSERT_EQ(back, text);
    }
}

TEST(BpeGpt2, CommandLineEncodesAndDecodes) {
    REQUIRE_GPT2_FIXTURE(dir);
    const std::string fixture = std::string(ENGINE_SOURCE_DIR) + "/tests/fixtures/bpe_text.txt";
    std::string out;
    ASSERT_EQ(run(quote(bin("tokenize")) + " --vocab " + quote(dir) + " encode -f " + quote(fixture), &out), 0);
    EXPECT_EQ(read_ids(out), read_ids(read_file(dir + "/reference_ids.txt")));
    scratch_dir d("cli");
    // The output of encode goes to decode unchanged, which ties the two formats together. It has
    // to be saved before the next run overwrites out.
    write_file(d / "ids.txt", out);
    ASSERT_EQ(run(quote(bin("tokenize")) + " --vocab " + quote(dir) + " decode -f " + quote(d / "ids.txt"), &out), 0);
    // Equal to the last byte: decode adds no line end, while encode ends its ids with one, as the
    // next case shows.
    EXPECT_EQ(out, read_file(fixture));

    ASSERT_EQ(run(quote(bin("tokenize")) + " --vocab " + quote(dir) + " encode 'Hello world'", &out), 0);
    EXPECT_EQ(out, "15496 995\n");
    ASSERT_EQ(run(quote(bin("tokenize")) + " --vocab " + quote(dir) + " decode 15496 995", &out), 0);
    EXPECT_EQ(out, "Hello world");
    // errors: one line on standard error, status 1
    const struct {
        std::string args;
        const char *message;
    } bad[] = {
        {"decode 15496 x1", "'x1' is not a token id"},
        {"decode 99999", "token id 99999 is outside the vocabulary of 50257 ids"},
        {"decode 99999999999", "is not a token id"},
        {"frobnicate", "unknown command"},
        {"encode", "encode takes one text"},
        {"encode -f /nonexistent", "cannot read"},
    };
    for (const auto &b : bad) {
        ASSERT_EQ(run(quote(bin("tokenize")) + " --vocab " + quote(dir) + " " + b.args + " 2>&1 >/dev/null", &out), 1)
            << b.args;
        EXPECT_EQ(out.find("tokenize: "), 0u) << out;
        EXPECT_NE(out.find(b.message), std::string::npos) << out;
        // The first line break is also the last character, so the output is exactly one line.
        EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    }
    ASSERT_EQ(run(quote(bin("tokenize")) + " --vocab /nonexistent encode x 2>&1", &out), 1);
    EXPECT_NE(out.find("no tokenizer at '/nonexistent'"), std::string::npos) << out;
}

} // namespace
