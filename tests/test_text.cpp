// The text pieces of the generation program and the server: the tokenizer
// sidecar that convert writes and quantize carries, the tokenizer loaded from
// it, the UTF-8 hold-back, the stop strings and the generated text made of
// them.
#include "checkpoint/checkpoint.h"
#include "checkpoint_fixture.h"
#include "program_runner.h"
#include "utils/progress.h"
#include "pty_runner.h"
#include "checkpoint/quantize_model.h"
#include "text_fixture.h"
#include "text/text_run.h"
#include "text/text_stream.h"
#include "text/text_tokenizer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

using namespace tool_test;

namespace {

// ---------------------------------------------------------------- UTF-8

TEST(Utf8Streamer, HoldsBackOnlyWhatCanStillCompleteACharacter) {
    // Each entry of out is what push returns for the part at the same index. With "a\xC3" the "a"
    // leaves at once and C3 is held, since a continuation byte may follow; "\xA9z" then releases
    // C3 A9 z together. Bytes that can't become a character go out unchanged and without delay: E0
    // can't be followed by 80, ED A0 would start a surrogate, and C0 starts nothing in UTF-8.
    const struct {
        const char *what;
        std::vector<std::string> parts;
        std::vector<std::string> out; // per part
        std::string rest;             // at the end
    } cases[] = {
        {"two bytes split", {"a\xC3", "\xA9z"}, {"a", "\xC3\xA9z"}, ""},
        {"four bytes in three parts", {"\xF0\x9F", "\x98", "\x80!"}, {"", "", "\xF0\x9F\x98\x80!"}, ""},
        {"a lead byte then ASCII", {"\xC3", "A"}, {"", "\xC3" "A"}, ""},
        {"a stray continuation byte", {"\x80", "x"}, {"\x80", "x"}, ""},
        {"a byte that starts nothing", {"\xFF", "\xC0"}, {"\xFF", "\xC0"}, ""},
        {"a second byte the lead does not allow", {"\xE0\x80"}, {"\xE0\x80"}, ""},
        {"a surrogate's second byte", {"\xED\xA0"}, {"\xED\xA0"}, ""},
        {"complete characters pass at once", {"\xE2\x82\xAC", "\xE2\x82\xAC"}, {"\xE2\x82\xAC", "\xE2\x82\xAC"}, ""},
        {"an incomplete end is written as it is", {"ok\xE2\x82"}, {"ok"}, "\xE2\x82"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        utf8_streamer u;
        for (size_t i = 0; i < c.parts.size(); i++) {
            EXPECT_EQ(u.push(c.parts[i]), c.out[i]) << "part " << i;
        }
        // finish must hand over bytes still held, so output cut off in the middle of a character
        // loses nothing: "ok\xE2\x82" gives "ok" from push and E2 82 here.
        EXPECT_EQ(u.finish(), c.rest);
    }
}

// What is not UTF-8 is replaced as the server's JSON writer replaces it, so
// that generate and the server show the same text; well-formed text is left
// as it is.
TEST(Utf8, InvalidBytesAreReplacedAsTheJsonWriterDoes) {
    const std::vector<std::string> cases = {
        "plain", "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80", "\xA1", "a\xC3", "\xC3(", "\xE2\x82",
        "\xE2\x82(", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\xAF", "\xF0\x9F\x98", "\xFF\xFE", "\xE0\x80\xAF",
    };
    // The seed is fixed and mt19937's sequence is set by the standard, so a failing string comes
    // up again on every run.
    std::mt19937 rng(7);
    std::vector<std::string> all = cases;
    for (int i = 0; i < 3000; i++) {
        std::string s;
        // Lengths run from 0 to 9, so the empty string is covered too.
        for (int n = rng() % 10; n > 0; n--) {
            const uint32_t r = rng();
            // About one byte in three is a lower-case letter and the others lie in 0x80 to 0xFF.
            // That mix gives stray continuation bytes, cut-off sequences and now and then a whole
            // character.
            s += (char)(r % 3 == 0 ? 'a' + r % 26 : 0x80 + (r >> 8) % 0x80);
        }
        all.push_back(s);
    }
    for (const std::string &s : all) {
        SCOPED_TRACE(testing::PrintToString(s));
        const std::string replaced = utf8_replace_invalid(s);
        EXPECT_TRUE(utf8_valid(replaced));
        // The equality holds in both directions: well-formed text must come back unchanged, and
        // malformed text must differ from its input.
        EXPECT_EQ(utf8_valid(s), replaced == s);
        // The left dump uses the strict default handler, which throws on malformed UTF-8, while
        // the right one puts U+FFFD in place of bad bytes. Equal output means that both replace
        // the same byte runs with the same number of marks. ASCII escaping is off on both sides,
        // so the characters are compared as raw bytes.
        EXPECT_EQ(nlohmann::json(replaced).dump(),
                  nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
}

// ---------------------------------------------------------------- stop strings

TEST(StopMatcher, CutsAtTheFirstStopStringAcrossParts) {
    // The position in the text decides, not the order of the list: in "hello world", "lo" at index
    // 3 wins over "world" at index 6, though "world" is listed first. With stop "ab" and parts a,
    // a, b, the second "a" proves that the first is plain text and frees it; "b" then completes
    // the stop with the held "a", so just one "a" is shown.
    const struct {
        const char *what;
        std::vector<std::string> stops;
        std::vector<std::string> parts;
        std::string shown; // everything written, the end included
        bool stopped;
    } cases[] = {
        {"split across parts", {"llo"}, {"He", "l", "lo world"}, "He", true},
        {"a held prefix that turns out to be text", {"abc"}, {"xab", "x"}, "xabx", false},
        {"the earliest of several", {"world", "lo"}, {"hello world"}, "hel", true},
        {"a prefix that repeats", {"ab"}, {"a", "a", "b", "c"}, "a", true},
        {"at the very start", {"\n\n"}, {"\n", "\nmore"}, "", true},
        {"a held tail at the end is text", {"User:"}, {"Hi\nUse"}, "Hi\nUse", false},
        {"empty stop strings are ignored", {""}, {"abc"}, "abc", false},
        {"no stop strings", {}, {"abc", "def"}, "abcdef", false},
        {"nothing after the stop", {"x"}, {"axb", "more"}, "a", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        stop_matcher m(c.stops);
        std::string shown;
        for (const std::string &p : c.parts) {
            // Parts are still pushed after a stop was found, so push has to return nothing from
            // then on; otherwise "more" would follow the "a" in the last case.
            shown += m.push(p);
        }
        // Read before finish, so the state comes from the pushes alone: a tail that is merely
        // held, such as "Use" for "User:", must not count as a stop.
        EXPECT_EQ(m.stopped(), c.stopped);
        shown += m.finish();
        EXPECT_EQ(shown, c.shown);
    }
}

// ---------------------------------------------------------------- checkpoints and sidecars

TEST(Sidecar, EndOfTextIdsComeFromTheCheckpoint) {
    // The ids come from generation_config.json first, then config.json, then the tokenizer's own
    // end token. Null falls through to the next source, but an empty list is an answer and leaves
    // no end id. Repeated ids are kept once, so [3, 4, 3] gives 3, 4. Valid ids run from 0 to 263,
    // which is why 264 is dropped and 5 stays.
    const struct {
        const char *what;
        std::string config; // members added to config.json
        std::map<std::string, std::string> files;
        std::vector<int32_t> ends;
    } cases[] = {
        {"the tokenizer's end marker", "", {}, {259}},
        {"config.json", ",\"eos_token_id\": 7", {}, {7}},
        {"generation_config.json before config.json", ",\"eos_token_id\": 7",
         {{"generation_config.json", "{\"eos_token_id\": [3, 4, 3]}"}}, {3, 4}},
        {"null counts as absent", ",\"eos_token_id\": null", {}, {259}},
        {"the named eos token", "", {{"special_tokens_map.json", "{\"eos_token\": {\"content\": \"he\"}}"}}, {257}},
        {"an id outside the vocabulary is left out", ",\"eos_token_id\": [5, 264]", {}, {5}},
        {"none at all", ",\"eos_token_id\": []", {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        converted_checkpoint ck("ends", "gpt_neox");
        ck.spec.extra_config = c.config;
        ASSERT_TRUE(ck.convert(c.files));
        text_tokenizer tok;
        std::string err;
        ASSERT_TRUE(text_tokenizer_for_model(ck.model, 264, "", tok, err)) << err;
        EXPECT_EQ(tok.end_of_text, c.ends);
        // the checkpoint directory itself gives the same
        text_tokenizer from_dir;
        ASSERT_TRUE(text_tokenizer_for_model(ck.model, 264, ck.d.path, from_dir, err)) << err;
        EXPECT_EQ(from_dir.end_of_text, c.ends);
        // The table of id texts must match as well, since equal end ids alone would not show that
        // both sources decode alike.
        EXPECT_EQ(from_dir.bpe.id_text, tok.bpe.id_text);
    }
}

TEST(Sidecar, RecordsTheTrainedContextLength) {
    // The length stands under a different key in each model type. Without a key, bloom falls back
    // to 2048 while gpt_neox records nothing, and a negative value counts as not given.
    const struct {
        const char *type;
        std::string config;
        int32_t n_ctx; // 0: not recorded
    } cases[] = {
        {"gpt_neox", ",\"max_position_embeddings\": 2048", 2048},
        {"gptj", ",\"n_positions\": 128", 128},
        {"bloom", ",\"seq_length\": 1024", 1024},
        {"bloom", "", 2048},
        {"gpt_neox", "", 0},
        {"gpt_neox", ",\"max_position_embeddings\": -5", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.type) + c.config);
        converted_checkpoint ck("n_ctx", c.type);
        ck.spec.extra_config = c.config;
        ASSERT_TRUE(ck.convert());
        text_tokenizer tok;
        std::string err;
        ASSERT_TRUE(text_tokenizer_for_model(ck.model, 264, "", tok, err)) << err;
        EXPECT_EQ(tok.n_ctx_trained, c.n_ctx);
        // An unknown length is left out of the sidecar rather than written as 0; the loader then
        // reports 0 for the missing key.
        EXPECT_EQ(read_file(ck.model + ".tokenizer.json").find("\"n_ctx\"") != std::string::npos, c.n_ctx > 0);
    }
    // a sidecar whose length is not a length is refused
    converted_checkpoint ck("n_ctx_bad");
    ASSERT_TRUE(ck.convert());
    std::string doc = read_file(ck.model + ".tokenizer.json");
    // Replacing zero characters inserts the new member in front of "n_vocab". The document stays
    // well-formed JSON, so the refusal comes from the type of the value and not from a parse
    // error.
    doc.replace(doc.find("\"n_vocab\""), 0, "\"n_ctx\": \"long\",\n  ");
    write_file(ck.model + ".tokenizer.json", doc);
    text_tokenizer tok;
    std::string err;
    EXPECT_FALSE(text_tokenizer_for_model(ck.model, 264, "", tok, err));
    EXPECT_EQ(err, "'" + ck.model + ".tokenizer.json': 'n_ctx' is not a positive integer");
}

TEST(Sidecar, TravelsWithTheModelAndIsCheckedAgainstIt) {
    converted_checkpoint ck("travel");
    ASSERT_TRUE(ck.convert());
    const std::string sidecar = ck.model + ".tokenizer.json";
    ASSERT_TRUE(file_exists(sidecar));
    text_tokenizer tok;
    std::string err;
    ASSERT_TRUE(text_tokenizer_for_model(ck.model, 264, "", tok, err)) << err;
    // The end marker is an ordinary vocabulary entry in this checkpoint, not a special token. The
    // text stream test relies on this where ignoring the end of text makes the marker visible.
    EXPECT_EQ(tok.special_tokens.size(), 0u);
    std::vector<int32_t> ids;
    ASSERT_TRUE(text_encode(tok, " the cat", ids, err));
    // " the" is a single entry, 258. Nothing merges within " cat", so its four bytes stay
    // separate, each with an id equal to its byte value.
    EXPECT_EQ(ids, (std::vector<int32_t>{258, ' ', 'c', 'a', 't'}));

    // quantize carries it over as it is
    const std::string q = ck.d / "q.bin";
    ASSERT_TRUE(quantize_model(ck.model, q, *family_find("gptj"), MODEL_Q4_0, nullptr, err)) << err;
    EXPECT_EQ(read_file(q + ".tokenizer.json"), read_file(sidecar));

    // a model of another vocabulary size, a model without a sidecar
    EXPECT_FALSE(text_tokenizer_for_model(ck.model, 300, "", tok, err));
    EXPECT_EQ(err, "the tokenizer '" + sidecar + "' is for a vocabulary of 264 ids, not that of '" + ck.model +
                       "' (300 ids)");
    // The same mismatch with an explicit tokenizer path: the message has to name the path that was
    // passed, not the sidecar beside the model.
    EXPECT_FALSE(text_tokenizer_for_model(ck.model, 300, ck.d.path, tok, err));
    EXPECT_EQ(err, "the tokenizer '" + ck.d.path + "' is for a vocabulary of 264 ids, not that of '" + ck.model +
                       "' (300 ids)");
    const std::string bare = ck.d / "bare.bin";
    // Only the model's bytes are copied. The sidecar is looked up by the model's file name, so the
    // copy has none.
    write_file(bare, read_file(ck.model));
    EXPECT_FALSE(text_tokenizer_for_model(bare, 264, "", tok, err));
    EXPECT_EQ(err, "no tokenizer for '" + bare + "': '" + bare +
                       ".tokenizer.json' is missing (convert writes it beside the model); pass --tokenizer "
                       "with the checkpoint directory or its tokenizer.json");
    // quantizing it says so, and leaves no sidecar from an earlier model beside the output
    write_file(ck.d / "q2.bin.tokenizer.json", "old");
    // A missing sidecar doesn't make quantize fail; the call still returns true.
    ASSERT_TRUE(quantize_model(bare, ck.d / "q2.bin", *family_find("gptj"), MODEL_Q4_0, nullptr, err)) << err;
    EXPECT_FALSE(file_exists(ck.d / "q2.bin.tokenizer.json"));
}

// ---------------------------------------------------------------- generated text

TEST(TextStream, IdsBecomeTheTextAUserSees) {
    converted_checkpoint ck("stream");
    ASSERT_TRUE(ck.convert());
    text_tokenizer tok;
    std::string err;
    ASSERT_TRUE(text_tokenizer_for_model(ck.model, 264, "", tok, err)) << err;
    // The options are, in order, the stop strings, whether to ignore the end of text, and further
    // ids that end the text. Stop strings match bytes, not characters: with stop A9, the ids C3
    // and A9 leave a lone C3. For stop "e t", 257 ("he") and 256 (" t") make "he t", of which "h"
    // is shown. Ids pushed after an end are accepted and give no text.
    const struct {
        const char *what;
        text_options options;
        std::vector<int32_t> ids;
        std::vector<std::string> out; // per id, the end's rest added to the last
        text_end end;
    } cases[] = {
        {"bytes of a character split across ids", {}, {'a', 0xC3, 0xA9}, {"a", "", "\xC3\xA9"}, TEXT_GOING},
        {"ids the tokenizer does not define give no bytes", {}, {'a', 260, 263, 'b'}, {"a", "", "", "b"}, TEXT_GOING},
        {"the end of text is not shown", {}, {256, 259, 'x'}, {" t", "", ""}, TEXT_END_OF_TEXT},
        {"an incomplete character before the end is written as it is", {}, {0xE2, 259}, {"", "\xE2"}, TEXT_END_OF_TEXT},
        {"--ignore-eos shows it (a vocabulary entry here)", {{}, true, {}}, {259, 'x'}, {"<|endoftext|>", "x"}, TEXT_GOING},
        {"a stop string", {{"e t"}, false, {}}, {257, 256, 'x'}, {"h", "", ""}, TEXT_STOP},
        {"a stop string inside a character's bytes", {{"\xA9"}, false, {}}, {0xC3, 0xA9}, {"", "\xC3"}, TEXT_STOP},
        {"a chat turn's end id ends it as the end of text does", {{}, false, {257}}, {'a', 257, 'x'}, {"a", "", ""}, TEXT_END_OF_TEXT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        text_stream s(tok, c.options);
        for (size_t i = 0; i < c.ids.size(); i++) {
            std::string out;
            ASSERT_TRUE(s.push(c.ids[i], out, err)) << err;
            if (i + 1 == c.ids.size()) {
                // Held bytes come out only here, so finish has to follow the last push; the E2
                // before the end marker would otherwise be lost.
                out += s.finish();
            }
            EXPECT_EQ(out, c.out[i]) << "id " << i;
        }
        EXPECT_EQ(s.end(), c.end);
    }
    // a special token is no text, with --ignore-eos too; its id stays
    converted_checkpoint neox("stream-special", "gpt_neox");
    ASSERT_TRUE(neox.convert());
    text_tokenizer special;
    ASSERT_TRUE(text_tokenizer_for_model(neox.model, 264, "", special, err)) << err;
    text_stream past(special, {{}, true, {}});
    std::string shown, part;
    for (int32_t id : {(int32_t)'a', 259, (int32_t)'x'}) {
        ASSERT_TRUE(past.push(id, part, err)) << err;
        // part is not cleared between the calls, so push must overwrite it even when an id gives
        // no text; a leftover "a" would be added again for id 259.
        shown += part;
    }
    EXPECT_EQ(shown + past.finish(), "ax");
    EXPECT_EQ(special.special_tokens["eos_token"], "<|endoftext|>"); // named by its id only
    // ids beyond the model's vocabulary are refused
    text_stream s(tok, {});
    std::string out;
    // 264 is the first id past the end. Ids such as 260 and 263 lie inside the vocabulary without
    // a text, so they succeed with no bytes, while this one is an error.
    EXPECT_FALSE(s.push(264, out, err));
    EXPECT_EQ(err, "token id 264 is outside the vocabulary of 264 ids");
}

// tokenize decodes with a model's sidecar the same way.
TEST(TextStream, TokenizeDecodesUnusedIdsToNothing) {
    converted_checkpoint ck("decode");
    ASSERT_TRUE(ck.convert());
    std::string out;
    const std::string tokenize = quote(bin("tokenize")) + " --vocab " + quote(ck.model + ".tokenizer.json") + " decode ";
    // 116 and 104 are the bytes "t" and "h", and 262 has no text. Plain decoding doesn't stop at
    // 259 but prints the marker.
    EXPECT_EQ(run(tokenize + "116 262 104 259", &out), 0);
    EXPECT_EQ(out, "th<|endoftext|>");
    // The order of the redirections matters: standard error goes to the captured pipe first, then
    // standard output is dropped, so out holds the error message alone.
    EXPECT_EQ(run(tokenize + "116 264 2>&1 >/dev/null", &out), 1);
    EXPECT_EQ(out, "tokenize: token id 264 is outside the vocabulary of 264 ids\n");
}

} // namespace

// ---------------------------------------------------------------- progress

TEST(Progress, LineFitsTheTerminal) {
    // No time has passed, so neither a rate nor a remaining time can be given. The bar has its
    // full 40 cells here.
    EXPECT_EQ(progress_line("convert", 0, 10 << 20, 0.0, 80),
              "convert [........................................]  0.0/10.0 MB");
    // 5 MB in 2 s is 2.5 MB/s, and the other 5 MB need 2 s more. The figures leave 35 cells for
    // the bar, half of them rounded down to 17, and the line takes 79 of the 80 columns.
    EXPECT_EQ(progress_line("convert", 5 << 20, 10 << 20, 2.0, 80),
              "convert [#################..................]  5.0/10.0 MB  2.5 MB/s  0:02 left");
    // the bar shrinks to leave room for the figures; done, the time it took; a
    // narrow terminal drops the bar, then cuts the line
    EXPECT_EQ(progress_line("q", 10 << 20, 10 << 20, 65.0, 100),
              "q [########################################]  10.0/10.0 MB  0.2 MB/s  1:05");
    // Even without the bar the line is too long and is cut to 39 characters, one less than the
    // width; the 20-column case below keeps 19 in the same way.
    EXPECT_EQ(progress_line("convert", 1 << 20, 10 << 20, 1.0, 40), "convert  1.0/10.0 MB  1.0 MB/s  0:09 le");
    EXPECT_EQ(progress_line("convert", 1 << 20, 10 << 20, 1.0, 20), "convert  1.0/10.0 M");
}

// On a terminal the tools draw a bar on standard error; into a file or a
// pipe no control character goes, and the lines per tensor are written.
TEST(Progress, OnlyATerminalGetsTheBar) {
    converted_checkpoint ck("bar");
    // Four layers are numbered 0 to 3, so the tensor name with "h.3" searched for below exists.
    ck.spec.layer = 4;
    ASSERT_TRUE(ck.convert());
    const std::string q = ck.d / "q.bin";
    std::string out;
    ASSERT_EQ(run(quote(bin("quantize")) + " gptj " + quote(ck.model) + " " + quote(q) + " q4_0 2>&1", &out), 0);
    // The bar is redrawn with a carriage return, so a single one in the piped output would show
    // that it was drawn.
    EXPECT_EQ(out.find('\r'), std::string::npos);
    EXPECT_NE(out.find("transformer.h.3.mlp.fc_out.weight"), std::string::npos) << out;

    // The first element is both the program to start and the label in front of its bar; the others
    // are its arguments.
    for (const auto &args : {std::vector<std::string>{"quantize", "gptj", ck.model, q, "q4_0"},
                             std::vector<std::string>{"convert", ck.d.path, ck.d / "c.bin"}}) {
        SCOPED_TRACE(args[0]);
        pty_runner::session t;
        ASSERT_TRUE(t.start(bin(args[0]), std::vector<std::string>(args.begin() + 1, args.end())));
        EXPECT_EQ(t.wait_exit(), 0) << t.shown;
        // All 40 cells must be filled, so the bar has to reach its end before the program exits
        // and not just appear.
        EXPECT_NE(t.shown.find("\r" + args[0] + " [########################################]"), std::string::npos)
            << t.shown;
        EXPECT_EQ(t.shown.find("transformer.h.3.mlp.fc_out.weight"), std::string::npos) << t.shown;
    }
}

// The context a program runs with: -c when given (a warning beyond the
// trained length), else the trained length cut to what the model can hold,
// else the default.
TEST(TextRun, ContextLengthFromRequestTrainingAndLimit) {
    // The limit cuts a trained length of 8192 to 7723, with a warning. A request of 4096 beyond a
    // trained 2048 is honoured but warned about; with no trained length known (0) the same request
    // passes silently. With neither, the default of 512 applies.
    const struct {
        int trained, requested, limit, want;
        bool warns;
    } cases[] = {
        {0, 0, 7723, 512, false},     {2048, 0, 7723, 2048, false}, {8192, 0, 7723, 7723, true},
        {8192, 1024, 7723, 1024, false}, {2048, 4096, 7723, 4096, true}, {0, 4096, 7723, 4096, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.trained) + " " + std::to_string(c.requested));
        text_tokenizer tok;
        tok.n_ctx_trained = c.trained;
        std::string warning;
        EXPECT_EQ(text_context_length(tok, c.requested, c.limit, warning), c.want);
        EXPECT_EQ(!warning.empty(), c.warns) << warning;
    }
}
