// The text generation program as a user runs it: its greedy text is the
// reference forward pass's, its ids are main's, it stops at the end of text,
// at a stop string and after -n tokens, reads its prompt from a file or
// standard input, talks on a terminal (Ctrl-C ends an answer, not the
// program), and says what is wrong in one line.
#include "program_runner.h"
#include "pty_runner.h"
#include "reference_pass.h"
#include "text_fixture.h"
#include "text/chat_prompt.h"
#include "text/text_stream.h"
#include "text/text_tokenizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <sstream>

using namespace tool_test;

namespace {

struct outcome {
    int status = -1;
    std::string out, err;
};

// Runs a program of the build with args and the given standard input.
outcome run_with_input(const std::string &program, const std::vector<std::string> &args,
                       const std::string &input = "") {
    scratch_dir io("io");
    write_file(io / "in", input);
    std::string cmd = "timeout -s KILL 120 " + quote(bin(program));
    for (const std::string &a : args) {
        cmd += " " + quote(a);
    }
    cmd += " <" + quote(io / "in") + " >" + quote(io / "out") + " 2>" + quote(io / "err");
    const int w = std::system(cmd.c_str());
    outcome r;
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    r.out = read_file(io / "out");
    r.err = read_file(io / "err");
    return r;
}

outcome generate(const std::vector<std::string> &args, const std::string &input = "") {
    return run_with_input("generate", args, input);
}

std::vector<int> parse_ids(const std::string &text) {
    std::istringstream in(text);
    std::vector<int> ids;
    int x;
    while (in >> x) {
        ids.push_back(x);
    }
    return ids;
}

std::string ids_text(const std::vector<int> &ids) {
    std::string s;
    for (int id : ids) {
        s += (s.empty() ? "" : " ") + std::to_string(id);
    }
    return s;
}

// The ids main prints after the prompt's.
std::vector<int> main_ids(const std::string &family, const std::string &model, const std::vector<int> &prompt,
                          const std::vector<std::string> &options) {
    std::vector<std::string> args = {family, "-m", model, "-p", ids_text(prompt)};
    args.insert(args.end(), options.begin(), options.end());
    const outcome r = run_with_input("main", args);
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t b = r.out.find("<|BEGIN> "), e = r.out.find(" <END|>");
    if (b == std::string::npos || e == std::string::npos) {
        ADD_FAILURE() << r.out;
        return {};
    }
    std::vector<int> ids = parse_ids(r.out.substr(b + 9, e - b - 9));
    EXPECT_EQ(std::vector<int>(ids.begin(), ids.begin() + std::min(ids.size(), prompt.size())), prompt);
    return std::vector<int>(ids.begin() + std::min(ids.size(), prompt.size()), ids.end());
}

text_tokenizer load_tokenizer(const converted_checkpoint &ck) {
    text_tokenizer tok;
    std::string err;
    EXPECT_TRUE(text_tokenizer_for_model(ck.model, ck.spec.vocab, "", tok, err)) << err;
    return tok;
}

std::vector<int> encode(const text_tokenizer &tok, const std::string &text) {
    std::vector<int32_t> ids;
    std::string err;
    EXPECT_TRUE(text_encode(tok, text, ids, err)) << err;
    return std::vector<int>(ids.begin(), ids.end());
}

std::string decode(const text_tokenizer &tok, const std::vector<int> &ids) {
    std::string text, bytes, err;
    for (int id : ids) {
        EXPECT_TRUE(text_token_bytes(tok, id, bytes, err)) << err;
        text += bytes;
    }
    return text;
}

// ---------------------------------------------------------------- the text

// The greedy continuation of the reference pass: up to n ids, ending before
// the end-of-text id, or before a step whose best two logits are too close
// for the engine's rounding to be sure of the order (cut is then set).
std::vector<int> reference_greedy(const ck_spec &s, const ck_weights &w, std::vector<int> tokens, int n,
                                  int end_of_text, bool &cut) {
    std::vector<int> out;
    cut = false;
    for (int k = 0; k < n; k++) {
        const reference_pass::vec logits = reference_pass::reference_logits(s, w, tokens);
        int best = 0;
        for (int i = 1; i < (int)logits.size(); i++) {
            best = logits[i] > logits[best] ? i : best;
        }
        double second = -1e300, scale = 0.0;
        for (int i = 0; i < (int)logits.size(); i++) {
            scale = std::max(scale, std::fabs(logits[i]));
            if (i != best) {
                second = std::max(second, logits[i]);
            }
        }
        if (logits[best] - second < 1e-2 * scale) {
            cut = true;
            break;
        }
        if (best == end_of_text) {
            break;
        }
        tokens.push_back(best);
        out.push_back(best);
    }
    return out;
}

struct family_case {
    const char *model_type;
    bool parallel;
};

class GreedyText : public ::testing::TestWithParam<family_case> {};

TEST_P(GreedyText, IsTheReferencePassesGreedyContinuation) {
    converted_checkpoint ck("greedy", GetParam().model_type);
    ck.spec.parallel = GetParam().parallel;
    ck.spec.seed = 6; // weights whose greedy continuations have no near-ties
    ASSERT_TRUE(ck.convert());
    const text_tokenizer tok = load_tokenizer(ck);
    const std::string prompt = "the cat, the hat";
    bool cut = false;
    const std::vector<int> want =
        reference_greedy(ck.spec, ck.weights, encode(tok, prompt), 16, 259, cut);
    ASSERT_GE(want.size(), 4u) << "the reference's first logits are too close to compare";
    const outcome r = generate({"-m", ck.model, "--greedy", "-n", "16", "-t", "2", "-q", "--raw", prompt});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string text = decode(tok, want);
    if (cut) {
        EXPECT_EQ(r.out.substr(0, text.size()), text);
    } else {
        EXPECT_EQ(r.out, text);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, GreedyText,
                         ::testing::Values(family_case{"gptj", true}, family_case{"gpt_neox", true},
                                           family_case{"gpt_neox", false}, family_case{"bloom", true}),
                         [](const ::testing::TestParamInfo<family_case> &i) {
                             return std::string(i.param.model_type) + (i.param.parallel ? "" : "_sequential");
                         });

// With the same seed and threads, the ids main draws for the prompt's ids.
TEST(Generate, DrawsMainsIds) {
    const struct {
        const char *model_type;
        std::vector<std::string> options;
    } cases[] = {
        {"gptj", {"-s", "3", "-t", "2"}},
        {"gpt_neox", {"-s", "11", "-t", "3", "--temp", "1.5", "--top_k", "100", "-b", "2"}},
        {"bloom", {"-s", "7", "-t", "1", "--top_p", "0.5", "--repeat_last_n", "4", "--repeat_penalty", "2"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.model_type);
        converted_checkpoint ck("ids", c.model_type);
        ASSERT_TRUE(ck.convert());
        const std::vector<int> prompt = encode(load_tokenizer(ck), "the cat, the hat");
        std::vector<int> want = main_ids(family_find_checkpoint(c.model_type)->name, ck.model, prompt,
                                         [&] {
                                             std::vector<std::string> o = c.options;
                                             o.insert(o.end(), {"-n", "40"});
                                             return o;
                                         }());
        // main stops at the id 2, generate at the end of text (here ignored)
        std::vector<std::string> args = {"-m", ck.model, "--ids", "--ignore-eos", "-q", "-n", "40", "the cat, the hat"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const outcome r = generate(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<int> got = parse_ids(r.out);
        ASSERT_GE(got.size(), want.size());
        EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + want.size()), want);
        if (want.size() < 40) {
            EXPECT_EQ(want.back(), 2);
        }
    }
}

// The end of text, a stop string and the length end the text; the prompt
// comes as an argument, from a file or from standard input alike.
TEST(Generate, StopsWhereTheTextEnds) {
    converted_checkpoint ck("stop");
    ASSERT_TRUE(ck.convert());
    const text_tokenizer tok = load_tokenizer(ck);
    const std::string prompt = "the cat, the hat";
    write_file(ck.d / "prompt.txt", prompt);
    const std::vector<std::string> greedy = {"-m", ck.model, "--greedy", "-t", "2", "--ignore-eos", "-n", "24", "--raw"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = greedy;
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    const outcome ids = generate(with({"--ids", prompt}));
    ASSERT_EQ(ids.status, 0) << ids.err;
    const std::vector<int> drawn = parse_ids(ids.out);
    ASSERT_EQ(drawn.size(), 24u);
    const std::string full = decode(tok, drawn);
    EXPECT_NE(ids.err.find("ended by the number of tokens asked for"), std::string::npos) << ids.err;

    // the same text from every source of the prompt
    for (const auto &source : {with({prompt}), with({"-f", ck.d / "prompt.txt"}), with({"-"}), with({"-f", "-"}),
                               with({"-p", prompt})}) {
        const outcome r = generate(source, prompt);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, full);
    }

    // a later id that is not among the first ones is the end of text
    size_t k = 3;
    while (k < drawn.size() && std::count(drawn.begin(), drawn.begin() + k, drawn[k]) > 0) {
        k++;
    }
    ASSERT_LT(k, drawn.size());
    converted_checkpoint ends("ends");
    ends.spec.extra_config = ",\"eos_token_id\": " + std::to_string(drawn[k]);
    ASSERT_TRUE(ends.convert());
    outcome r = generate({"-m", ends.model, "--greedy", "-t", "2", "-n", "24", "--raw", prompt});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, decode(tok, std::vector<int>(drawn.begin(), drawn.begin() + k)));
    EXPECT_NE(r.err.find("ended by the model's end of text"), std::string::npos) << r.err;
    r = generate({"-m", ends.model, "--greedy", "-t", "2", "-n", "24", "--ignore-eos", "--raw", prompt});
    EXPECT_EQ(r.out, full);
    // without --raw, what is not UTF-8 shows as U+FFFD, as the server's JSON does
    r = generate({"-m", ends.model, "--greedy", "-t", "2", "-n", "24", "--ignore-eos", prompt});
    ASSERT_NE(full, utf8_replace_invalid(full));
    EXPECT_EQ(r.out, utf8_replace_invalid(full));

    // stop strings: the text before the first one; -n as the length
    std::string bytes;
    std::string err;
    for (size_t j = 2; j < drawn.size() && bytes.empty(); j++) {
        text_token_bytes(tok, drawn[j], bytes, err);
        if (bytes.find('\0') != std::string::npos) {
            bytes.clear();
        }
    }
    ASSERT_FALSE(bytes.empty());
    r = generate(with({"--stop", "\x01\x02 never", "--stop", bytes, prompt}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, full.substr(0, full.find(bytes)));
    EXPECT_NE(r.err.find("ended by a stop string"), std::string::npos) << r.err;
    r = generate(with({"-n", "5", "--ids", prompt}));
    EXPECT_EQ(parse_ids(r.out), std::vector<int>(drawn.begin(), drawn.begin() + 5));
}

// An id of the model that its tokenizer does not define shows no text; the
// rest of the text is all there.
TEST(Generate, UnusedIdsShowNoText) {
    converted_checkpoint ck("unused");
    ASSERT_TRUE(ck.convert());
    const text_tokenizer tok = load_tokenizer(ck);
    const std::string prompt = "the cat";
    const outcome ids = generate({"-m", ck.model, "--greedy", "--ids", "-q", "-n", "16", prompt});
    const std::vector<int> drawn = parse_ids(ids.out);
    ASSERT_EQ(drawn.size(), 16u) << ids.err;
    // take a drawn byte token out of the tokenizer (one the prompt and the
    // merges do not need)
    int gone = -1;
    for (int id : drawn) {
        if (id < 256 && std::string("the ca").find((char)id) == std::string::npos &&
            bpe_byte_char((unsigned char)id) != bpe_byte_char(' ')) {
            gone = id;
            break;
        }
    }
    ASSERT_GE(gone, 0);
    std::string sidecar = read_file(ck.model + ".tokenizer.json");
    const std::string entry = json_quote(bpe_byte_char((unsigned char)gone)) + ":" + std::to_string(gone) + ",";
    const size_t at = sidecar.find(entry);
    ASSERT_NE(at, std::string::npos);
    sidecar.erase(at, entry.size());
    write_file(ck.model + ".tokenizer.json", sidecar);

    const outcome r = generate({"-m", ck.model, "--greedy", "-q", "-n", "16", "--raw", prompt});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string want;
    for (int id : drawn) {
        std::string b, err;
        text_token_bytes(tok, id, b, err);
        want += id == gone ? "" : b;
    }
    EXPECT_EQ(r.out, want);
}

// ---------------------------------------------------------------- conversation

// Each line is a turn after the earlier ones, which the memory keeps: the
// answers are main's for the whole conversation's ids.
TEST(Generate, ConversationTurnsContinueTheMemory) {
    converted_checkpoint ck("turns");
    ASSERT_TRUE(ck.convert());
    const text_tokenizer tok = load_tokenizer(ck);
    const outcome r = generate({"-m", ck.model, "-i", "--greedy", "--ids", "-q", "-n", "5", "-t", "2", "the cat"},
                               "a hat\n\nthe end");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::vector<int>> answers;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        answers.push_back(parse_ids(line));
    }
    ASSERT_EQ(answers.size(), 4u) << r.out;
    // the prompt, a line, an empty line (the model goes on), a last line without its line end
    std::vector<int> conversation = encode(tok, "the cat");
    const std::vector<std::vector<int>> turns = {{}, encode(tok, "a hat\n"), {}, encode(tok, "the end")};
    for (size_t t = 0; t < turns.size(); t++) {
        SCOPED_TRACE(t);
        conversation.insert(conversation.end(), turns[t].begin(), turns[t].end());
        EXPECT_EQ(answers[t], main_ids("gptj", ck.model, conversation,
                                       {"-n", "5", "-t", "2", "--top_k", "1", "--repeat_penalty", "1"}));
        conversation.insert(conversation.end(), answers[t].begin(), answers[t].end());
    }
}

// --chat: each line is the user's turn through the model's chat template
// (the prompt is the system message). The memory keeps the conversation:
// each turn feeds what the render adds to the text it holds, and an answer
// is main's for those ids, up to the end of turn. A template that renders an
// earlier answer otherwise than its generation prompt began it (here
// "assistant:" then "assistant: ") makes the memory start over with the
// whole render.
TEST(Generate, ChatTurnsGoThroughTheTemplate) {
    for (const bool reuse : {true, false}) {
        SCOPED_TRACE(reuse ? "the memory goes on" : "the memory starts over");
        converted_checkpoint ck("chat");
        // (the line break as JSON writes it)
        const std::string tmpl = std::string("{% for m in messages %}{{ m.role }}: {{ m.content }}{{ eos_token }}"
                                             "\\n{% endfor %}{% if add_generation_prompt %}assistant:") +
                                 (reuse ? " " : "") + "{% endif %}";
        ASSERT_TRUE(ck.convert({{"tokenizer_config.json",
                                 "{\"eos_token\": \"<|endoftext|>\", \"chat_template\": \"" + tmpl + "\"}"}}));
        const text_tokenizer tok = load_tokenizer(ck);
        const outcome r = generate(
            {"-m", ck.model, "--chat", "--greedy", "--ids", "-q", "-n", "6", "-t", "2", "be brief"},
            "the cat\n\nthe hat\n");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<std::vector<int>> answers;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            answers.push_back(parse_ids(line));
        }
        ASSERT_EQ(answers.size(), 2u) << r.out; // the empty line is no turn

        chat_format f;
        std::string err;
        ASSERT_TRUE(chat_format_load(tok, "", f, err)) << err;
        chat_value messages = chat_value::new_list();
        auto say = [&](const char *role, const std::string &content) {
            chat_value m = chat_value::new_dict();
            m.set("role", chat_value::string(role));
            m.set("content", chat_value::string(content));
            messages.push(m);
        };
        say("system", "be brief");
        std::vector<int> conversation;
        std::string held;
        for (size_t t = 0; t < answers.size(); t++) {
            say("user", t == 0 ? "the cat" : "the hat");
            std::string render;
            std::vector<int32_t> fed;
            ASSERT_TRUE(chat_render(f, messages, true, render, err)) << err;
            const bool goes_on = render.compare(0, held.size(), held) == 0;
            EXPECT_EQ(goes_on, t == 0 || reuse);
            if (!goes_on) {
                conversation.clear();
                held.clear();
            }
            ASSERT_TRUE(chat_encode(tok, render.substr(held.size()), fed, err)) << err;
            conversation.insert(conversation.end(), fed.begin(), fed.end());
            std::vector<int> want = main_ids("gptj", ck.model, conversation,
                                             {"-n", "6", "-t", "2", "--top_k", "1", "--repeat_penalty", "1"});
            const auto end = std::find(want.begin(), want.end(), 259);
            want.erase(end == want.end() ? end : end + 1, want.end());
            EXPECT_EQ(answers[t], want);
            conversation.insert(conversation.end(), answers[t].begin(), answers[t].end());
            held = render + decode(tok, answers[t]);
            const bool ended = !answers[t].empty() && answers[t].back() == 259;
            say("assistant", decode(tok, std::vector<int>(answers[t].begin(), answers[t].end() - ended)));
        }
    }
}

// A chat needs a template: a model without one is told so before it loads.
TEST(Generate, ChatWithoutTemplate) {
    converted_checkpoint ck("chat_none");
    ASSERT_TRUE(ck.convert());
    const outcome r = generate({"-m", ck.model, "--chat", "-q"}, "hello\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("generate: the model has no chat template"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

// Each line typed goes between --in-prefix and --in-suffix, the suffix in
// place of its line end; an empty line still lets the model go on.
TEST(Generate, PrefixAndSuffixFrameEachLine) {
    converted_checkpoint ck("frame");
    ASSERT_TRUE(ck.convert());
    const text_tokenizer tok = load_tokenizer(ck);
    const outcome r = generate({"-m", ck.model, "-i", "--greedy", "--ids", "-q", "-n", "4", "-t", "2",
                                "--in-prefix", "User: ", "--in-suffix", "\nBot:", "the cat"},
                               "a hat\n\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::vector<int>> answers;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        answers.push_back(parse_ids(line));
    }
    ASSERT_EQ(answers.size(), 3u) << r.out;
    std::vector<int> conversation = encode(tok, "the cat");
    const std::vector<std::vector<int>> turns = {{}, encode(tok, "User: a hat\nBot:"), {}};
    for (size_t t = 0; t < turns.size(); t++) {
        SCOPED_TRACE(t);
        conversation.insert(conversation.end(), turns[t].begin(), turns[t].end());
        EXPECT_EQ(answers[t], main_ids("gptj", ck.model, conversation,
                                       {"-n", "4", "-t", "2", "--top_k", "1", "--repeat_penalty", "1"}));
        conversation.insert(conversation.end(), answers[t].begin(), answers[t].end());
    }
}

// The context is the one the model was trained with (convert recorded it),
// or -c's; -n -1 runs until it is full.
TEST(Generate, TheContextIsTheModelsOwn) {
    converted_checkpoint ck("context");
    ck.spec.extra_config = ",\"n_positions\": 32";
    ASSERT_TRUE(ck.convert());
    const text_tokenizer tok = load_tokenizer(ck);
    const std::string prompt = "the cat, the hat";
    const size_t n_prompt = encode(tok, prompt).size();
    outcome r = generate({"-m", ck.model, "--greedy", "--ignore-eos", "--ids", "-n", "-1", prompt});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parse_ids(r.out).size(), 32 - n_prompt);
    EXPECT_NE(r.err.find("ended by the end of the context"), std::string::npos) << r.err;

    std::string long_prompt;
    for (int i = 0; i < 40; i++) {
        long_prompt += " the";
    }
    r = generate({"-m", ck.model, "-q", long_prompt});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "generate: the prompt of 40 tokens leaves no room for an answer in the context of 32 tokens\n");
    r = generate({"-m", ck.model, "-q", "--ids", "--greedy", "--ignore-eos", "-c", "64", "-n", "-1", long_prompt});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "generate: warning: a context of 64 tokens is longer than the 32 the model was trained with: "
                     "text beyond that may be poor\n");
    EXPECT_EQ(parse_ids(r.out).size(), 64u - 40u);
}

// --ids-in takes the prompt as ids, also on a model without a tokenizer,
// whose own vocabulary then gives the text.
TEST(Generate, IdsInNeedNoTokenizer) {
    scratch_dir d("ids_in");
    const std::string model = d / "bare.bin";
    ASSERT_EQ(run(quote(bin("gen_model")) + " gptj " + quote(model) + " >/dev/null"), 0);
    std::vector<int> want = main_ids("gptj", model, {5, 6, 7}, {"-n", "8", "-t", "2", "--top_k", "1",
                                                                 "--repeat_penalty", "1"});
    outcome r = generate({"-m", model, "--ids-in", "--ids", "--greedy", "-q", "-n", "8", "-t", "2", "5 6,7"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<int> got = parse_ids(r.out);
    ASSERT_GE(got.size(), want.size());
    EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + want.size()), want);
    r = generate({"-m", model, "--ids-in", "--greedy", "-q", "-n", "8", "5 6 7"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.out.empty());
    r = generate({"-m", model, "--ids-in", "-q", "5 300"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "generate: token id 300 is outside the model's vocabulary of 300 tokens\n");
}

// Without -s each run draws its seed from the system and prints it; a
// greedy run has no use for one and prints none.
TEST(Generate, SeedsAreDrawnAndShown) {
    converted_checkpoint ck("seeds");
    ASSERT_TRUE(ck.convert());
    std::set<std::string> seeds;
    for (int i = 0; i < 2; i++) {
        const outcome r = generate({"-m", ck.model, "-n", "2", "the cat"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.err.rfind("generate: seed = ", 0), 0u) << r.err;
        seeds.insert(r.err.substr(0, r.err.find('\n')));
    }
    EXPECT_EQ(seeds.size(), 2u);
    const outcome r = generate({"-m", ck.model, "-n", "2", "--greedy", "the cat"});
    EXPECT_EQ(r.err.find("seed"), std::string::npos) << r.err;
}

// A full context is said so, and starting over empties it.
TEST(Generate, FullContextOffersToStartOver) {
    converted_checkpoint ck("full");
    ASSERT_TRUE(ck.convert());
    const outcome r = generate({"-m", ck.model, "-i", "--greedy", "--ignore-eos", "-n", "600", "-t", "2", "-q", "the cat"},
                               "y\nthe hat\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string offer =
        "generate: the context of 512 tokens is full. Start over with an empty context? [y/N] ";
    EXPECT_EQ(r.err, offer + "generate: started over\n" + offer + "\n");
}

// On a terminal: Ctrl-C at the prompt gives a new prompt, Ctrl-C during an
// answer ends the answer, Ctrl-D ends the program.
TEST(Generate, CtrlCEndsTheAnswerNotTheProgram) {
    converted_checkpoint ck("pty");
    ck.spec.layer = 8; // slow enough for a key to come during an answer
    ASSERT_TRUE(ck.convert());
    pty_runner::session t;
    ASSERT_TRUE(t.start(bin("generate"), {"-m", ck.model, "-i", "--ignore-eos", "-n", "400", "-t", "1", "-s", "1"}));
    ASSERT_TRUE(t.wait_for("Ctrl-D ends\r\n> ")) << t.shown;
    t.type("the c\x03"); // at the prompt
    ASSERT_TRUE(t.wait_for("> ", 2)) << t.shown;
    t.type("the cat\n");
    ASSERT_TRUE(t.wait_for("the cat\r\n")) << t.shown;
    const size_t answer = t.shown.size();
    while (t.shown.size() < answer + 8) { // some of the answer is shown
        ASSERT_TRUE(t.read_some(100)) << t.shown;
    }
    t.type("\x03");
    ASSERT_TRUE(t.wait_for("> ", 3)) << t.shown;
    t.type("\x04");
    EXPECT_EQ(t.wait_exit(), 0) << t.shown;
    const size_t gen = t.shown.find("generation = ");
    ASSERT_NE(gen, std::string::npos) << t.shown;
    EXPECT_NE(t.shown.find("ended by Ctrl-C", gen), std::string::npos) << t.shown;
    int tokens = 0;
    ASSERT_EQ(sscanf(t.shown.c_str() + t.shown.find(" for ", gen), " for %d tokens", &tokens), 1);
    EXPECT_LT(tokens, 400);
}

// ---------------------------------------------------------------- what goes wrong

TEST(Generate, FailuresAreOneLine) {
    converted_checkpoint ck("fail");
    ASSERT_TRUE(ck.convert());
    const std::string &m = ck.model;
    write_file(ck.d / "bare.bin", read_file(m));
    write_file(ck.d / "junk.bin", "not a model");
    const std::string D = ck.d.path;
    const std::string gptj = D + "/gptj.bin";
    ASSERT_EQ(run(quote(bin("gen_model")) + " gptj " + quote(gptj) + " >/dev/null"), 0);
    std::string long_prompt;
    for (int i = 0; i < 520; i++) {
        long_prompt += " the";
    }
    const struct {
        std::string program;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"generate", {"-m", D + "/bare.bin", "hello"},
         "generate: no tokenizer for '" + D + "/bare.bin': '" + D +
             "/bare.bin.tokenizer.json' is missing (convert writes it beside the model); pass --tokenizer with "
             "the checkpoint directory or its tokenizer.json"},
        {"generate", {"hello"}, "generate: no model given (-m MODEL)"},
        {"generate", {"-m", m}, "generate: no prompt: give the text, -f FILE or - for standard input (or -i to talk)"},
        {"generate", {"-m", m, "a", "b"},
         "generate: the prompt is given 2 times: give it once, as text, with -f FILE or as - for standard input"},
        {"generate", {"-m", m, "-i", "-"},
         "generate: -i reads the conversation from standard input: give the prompt as text or with -f FILE"},
        {"generate", {"-m", m, "-t", "x2", "hello"}, "generate: invalid value for argument -t: 'x2'"},
        {"generate", {"-m", m, "-t", "600", "hello"}, "generate: 600 threads requested, at most 512 are supported"},
        {"generate", {"-m", m, "--frob", "hello"}, "generate: unknown option '--frob' (see --help)"},
        {"generate", {"-m", m, "hello", "--stop"}, "generate: --stop needs a value"},
        {"generate", {"-m", m, "--stop", "a\xa1", "hello"},
         "generate: the stop string 'a\\xa1' is not valid UTF-8: a text could end inside a character"},
        {"generate", {"-m", m, "-n", "-2", "hello"},
         "generate: -n must be -1 (until the end of the text or the context) or a number of tokens, not -2"},
        {"generate", {"-m", m, "-c", "0", "hello"}, "generate: -c must be a positive number of tokens, not '0'"},
        {"generate", {"-m", m, "--kv-type", "bf16", "hello"}, "generate: --kv-type must be f32 or f16, not 'bf16'"},
        {"generate", {"-m", m, "-c", "2000000000", "hello"},
         "generate: a context of 2000000000 tokens is more than a model of this size can hold (at most 11585)"},
        {"generate", {"-m", m, "--ids-in", "1 x"}, "generate: invalid prompt: token 2 is not a number: 'x'"},
        {"generate", {"-m", D + "/none.bin", "hello"},
         "generate: cannot open '" + D + "/none.bin': No such file or directory"},
        {"generate", {"-m", D + "/junk.bin", "hello"}, "generate: invalid model file '" + D + "/junk.bin' (bad magic)"},
        {"generate", {"-m", m, "-f", D + "/none.txt"},
         "generate: cannot read '" + D + "/none.txt': No such file or directory"},
        {"generate", {"-m", m, "-f", D}, "generate: cannot read '" + D + "': Is a directory"},
        {"generate", {"-m", m, ""}, "generate: the prompt is empty"},
        {"generate", {"-m", m, long_prompt},
         "generate: the prompt of 520 tokens leaves no room for an answer in the context of 512 tokens"},
        {"generate", {"-m", gptj, "--tokenizer", D, "hello"},
         "generate: the tokenizer '" + D + "' is for a vocabulary of 264 ids, not that of '" + gptj + "' (300 ids)"},
        {"quantize", {"bloom", m, D + "/q.bin", "q4_0"},
         "quantize: '" + m + "' looks like a gptj model file (from its tensor names), not bloom"},
        {"quantize", {"gptneox", m, D + "/q.bin", "q4_0"},
         "quantize: '" + m + "' looks like a gptj model file (from its tensor names), not gptneox"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        const outcome r = run_with_input(c.program, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message + "\n");
        EXPECT_EQ(r.out, "");
    }
}

} // namespace
