// Run parameters, the option parser, the usage text and the prompt id list.
#include "utils.h"
#include "utils/parse_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// These tests check exact results at the edges of command-line and prompt text handling. Options
// go through gpt_params_parse over a fresh gpt_params, usage text is compared byte for byte with a
// string built here, and prompt text goes through both whitespace_tokenize, which throws, and
// gpt_prompt_ids, which reports the same failure as a false return and a message. Errors end in
// gpt_exception_message, whose wording is pinned for conversion errors and for plain standard
// exceptions. This helper copies a float's bytes into an integer, so the defaults test compares
// exact bit patterns without a pointer cast.
uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

// An argument vector that owns its strings: program name, model type, options.
struct Args {
    // Owns the characters that ptrs points into, so it must not be resized or edited to another
    // length once the constructor has run. A copied Args would still point into the strings of the
    // object it was copied from, so build one in place for each call.
    std::vector<std::string> words;
    std::vector<char *> ptrs;
    explicit Args(std::vector<std::string> w) : words(std::move(w)) {
        for (auto &s : words) {
            // Taking the address of the first character is valid for an empty string too, where it
            // is the terminating zero. That is how an empty option value reaches the parser as ""
            // and not as a null pointer.
            ptrs.push_back(&s[0]);
        }
        // Ends the list the way main's argv ends, with a null pointer after the last word. argc()
        // counts words, not ptrs, so this entry is never counted.
        ptrs.push_back(nullptr);
    }
    int argc() const { return (int)words.size(); }
    char **argv() { return ptrs.data(); }
};

// Takes the options by value, so the insertion leaves the caller's case data unchanged. Two words
// go in front, which puts the first option at index 2, its value at 3 and the next option at 4.
std::vector<std::string> with_prefix(std::vector<std::string> options) {
    options.insert(options.begin(), {"prog", "gptj"});
    return options;
}

TEST(Params, Defaults) {
    gpt_params p;
    EXPECT_EQ(p.seed, -1);
    // The thread default comes from a function, so the test compares with that function and then
    // bounds the result to 0 through 4 instead of fixing one number.
    EXPECT_EQ(p.n_threads, gpt_default_n_threads());
    EXPECT_GE(p.n_threads, 0);
    EXPECT_LE(p.n_threads, 4);
    EXPECT_EQ(p.n_predict, 128);
    EXPECT_EQ(p.repeat_last_n, 64);
    EXPECT_EQ(p.top_k, 40);
    // The three float defaults are compared by bits, so even a neighbouring float would fail. The
    // usage test below shows the same defaults as 0.95, 0.8 and 1.3.
    EXPECT_EQ(bits(p.top_p), 0x3F733333u);
    EXPECT_EQ(bits(p.temp), 0x3F4CCCCDu);
    EXPECT_EQ(bits(p.repeat_penalty), 0x3FA66666u);
    EXPECT_EQ(p.n_batch, 8);
    EXPECT_EQ(p.model, "models/lamma-7B/ggml-model.bin");
    EXPECT_EQ(p.prompt, "");
}

// Each case parses its options over the defaults and checks the fields it names.
TEST(Params, ParsesOptions) {
    struct Case {
        std::vector<std::string> options;
        // A plain function pointer is enough because the lambdas capture nothing. Each one
        // receives the parsed parameters and checks just the fields its case is about.
        void (*check)(const gpt_params &);
    };
    const Case cases[] = {
        {{"-s", "42", "-t", "3", "-p", "1 2 3", "-n", "7", "-b", "2", "-m", "m.bin"},
         [](const gpt_params &p) {
             EXPECT_EQ(p.seed, 42);
             EXPECT_EQ(p.n_threads, 3);
             EXPECT_EQ(p.prompt, "1 2 3");
             EXPECT_EQ(p.n_predict, 7);
             EXPECT_EQ(p.n_batch, 2);
             EXPECT_EQ(p.model, "m.bin");
         }},
        {{"--seed", "-9", "--threads", "5", "--prompt", "4", "--n_predict", "0",
          "--batch_size", "1", "--model", "x"},
         [](const gpt_params &p) {
             EXPECT_EQ(p.seed, -9);
             EXPECT_EQ(p.n_threads, 5);
             EXPECT_EQ(p.prompt, "4");
             EXPECT_EQ(p.n_predict, 0);
             EXPECT_EQ(p.n_batch, 1);
             EXPECT_EQ(p.model, "x");
         }},
        {{"--top_k", "5", "--top_p", "0.5", "--temp", "1e-1", "--repeat_last_n", "3",
          "--repeat_penalty", "0x1.8p0"},
         [](const gpt_params &p) {
             EXPECT_EQ(p.top_k, 5);
             EXPECT_EQ(p.top_p, 0.5f);
             // Equality with a float literal holds only if the text is converted straight to the
             // nearest float. The hexadecimal form two checks below is exact: 0x1.8p0 is 1 + 8/16,
             // or 1.5.
             EXPECT_EQ(p.temp, 0.1f);
             EXPECT_EQ(p.repeat_last_n, 3);
             EXPECT_EQ(p.repeat_penalty, 1.5f);
         }},
        // strtol/strtof readings: leading white space, signs, trailing letters
        {{"-t", " \t7", "-n", "+12abc", "-b", "-0", "--temp", "2.5x", "--top_p", "inf",
          "--repeat_penalty", "nan"},
         [](const gpt_params &p) {
             EXPECT_EQ(p.n_threads, 7);
             EXPECT_EQ(p.n_predict, 12);
             EXPECT_EQ(p.n_batch, 0);
             EXPECT_EQ(p.temp, 2.5f);
             EXPECT_TRUE(std::isinf(p.top_p));
             // NaN compares unequal to itself, so this needs isnan and not EXPECT_EQ.
             EXPECT_TRUE(std::isnan(p.repeat_penalty));
         }},
        // 32-bit limits convert; a float that underflows keeps its tiny value
        {{"-s", "-2147483648", "-n", "2147483647", "--temp", "1e-40", "--top_p", "1e-50"},
         [](const gpt_params &p) {
             EXPECT_EQ(p.seed, INT32_MIN);
             EXPECT_EQ(p.n_predict, INT32_MAX);
             // 1e-40 is below the smallest normal float but still representable as a subnormal,
             // while 1e-50 rounds to zero. Neither may be reported as out of range, although
             // strtof can flag underflow through the same errno value as overflow.
             EXPECT_EQ(p.temp, 1e-40f);
             EXPECT_GT(p.temp, 0.0f);
             EXPECT_EQ(p.top_p, 0.0f);
         }},
        // a later occurrence overwrites; text values are taken whole, even empty
        {{"-t", "2", "--threads", "6", "-m", "", "-p", " -h "},
         [](const gpt_params &p) {
             EXPECT_EQ(p.n_threads, 6);
             EXPECT_EQ(p.model, "");
             EXPECT_EQ(p.prompt, " -h ");
         }},
        // an option at an odd index is a value: -p is the model path, -t an option
        {{"-m", "-p", "-t", "2"},
         [](const gpt_params &p) {
             // The words are prog, gptj, -m, -p, -t, 2. The parser reads -m at index 2, takes -p
             // at index 3 as its value, and goes on with -t at index 4, so the prompt stays empty.
             EXPECT_EQ(p.model, "-p");
             EXPECT_EQ(p.prompt, "");
             EXPECT_EQ(p.n_threads, 2);
         }},
    };
    for (const Case &c : cases) {
        Args a(with_prefix(c.options));
        SCOPED_TRACE(testing::PrintToString(c.options));
        gpt_params p;
        // Fatal on failure, so the checks do not run on parameters that were only partly filled
        // in.
        ASSERT_TRUE(gpt_params_parse(a.argc(), a.argv(), p));
        c.check(p);
    }
}

TEST(Params, ModelTypeAndShortLists) {
    // The model type is never read as an option, and with no options nothing changes.
    for (const auto &w : std::vector<std::vector<std::string>>{
             {"prog"}, {"prog", "-h"}, {"prog", "--foo"}, {}}) {
        Args a(w);
        gpt_params p;
        ASSERT_TRUE(gpt_params_parse(a.argc(), a.argv(), p));
        EXPECT_EQ(p.prompt, "");
        EXPECT_EQ(p.n_threads, gpt_default_n_threads());
    }
}

TEST(Params, MissingLastValue) {
    for (const char *opt : {"-t", "--prompt", "-m", "--temp"}) {
        SCOPED_TRACE(opt);
        // Gives five words with the option under test at index 4, so its value would be at index
        // 5, where argv holds the null pointer. The parser has to compare with argc before reading
        // it.
        Args a(with_prefix({"-p", "1", opt}));
        gpt_params p;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(gpt_params_parse(a.argc(), a.argv(), p));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("error: missing value for argument: ") + opt + "\n");
        EXPECT_EQ(p.prompt, "1"); // options before it were applied
    }
}

// A value that does not convert throws a standard exception that also carries the option name and
// the raw text. The integer cases show a 32-bit limit: 99999999999 would fit in 64 bits and is
// still refused, and -2147483649 is one below the minimum. For floats, 1e39 lies beyond the
// largest finite value, about 3.4e38.
TEST(Params, ConversionErrors) {
    struct Case {
        std::string option, value;
        bool range; // out_of_range rather than invalid_argument
        const char *name;
        std::string message;
    };
    const Case cases[] = {
        {"-t", "abc", false, "stoi", "invalid value for argument -t: 'abc'"},
        {"-n", "99999999999", true, "stoi", "value out of range for argument -n: '99999999999'"},
        {"-s", "-2147483649", true, "stoi", "value out of range for argument -s: '-2147483649'"},
        {"--top_k", "999999999999999999999", true, "stoi",
         "value out of range for argument --top_k: '999999999999999999999'"},
        {"-b", "", false, "stoi", "invalid value for argument -b: ''"},
        {"--repeat_last_n", "-", false, "stoi", "invalid value for argument --repeat_last_n: '-'"},
        {"--temp", "x", false, "stof", "invalid value for argument --temp: 'x'"},
        {"--top_p", "1e39", true, "stof", "value out of range for argument --top_p: '1e39'"},
        {"--repeat_penalty", "-1e39", true, "stof",
         "value out of range for argument --repeat_penalty: '-1e39'"},
        {"--temp", " ", false, "stof", "invalid value for argument --temp: ' '"},
        {"-t", "a\nb", false, "stoi", "invalid value for argument -t: 'a\\nb'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option + " " + c.value);
        Args a(with_prefix({c.option, c.value}));
        gpt_params p;
        try {
            gpt_params_parse(a.argc(), a.argv(), p);
            // Reached only if the parser did not throw. The failure is recorded without leaving
            // the test, so the remaining cases still run.
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument &e) {
            EXPECT_FALSE(c.range);
            EXPECT_STREQ(e.what(), c.name);
            // The handler catches the standard type, so a dynamic_cast is needed to reach the
            // option name and text held by the same object. The assertion after it guards the
            // dereferences that follow.
            const auto *info = dynamic_cast<const gpt_conversion_error *>(&e);
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(info->source, c.option);
            // The stored text is the raw value, while the message is escaped for display: a value
            // with a real newline between a and b is kept as it is here but appears as a\nb in the
            // message.
            EXPECT_EQ(info->text, c.value);
            EXPECT_EQ(gpt_exception_message(e), c.message);
        } catch (const std::out_of_range &e) {
            EXPECT_TRUE(c.range);
            EXPECT_STREQ(e.what(), c.name);
            const auto *info = dynamic_cast<const gpt_conversion_error *>(&e);
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(info->source, c.option);
            EXPECT_EQ(info->text, c.value);
            EXPECT_EQ(gpt_exception_message(e), c.message);
        }
    }
}

// Builds the full usage text from the values a test expects. The floats are passed as ready-made
// text, so the test states their formatting itself and does not repeat the formatter's work. The
// seed is not a parameter because its line reads -1 whatever the current value is.
std::string expected_usage(const std::string &prog, int n_threads, int n_predict, int top_k,
                           const char *top_p, int repeat_last_n, const char *repeat_penalty,
                           const char *temp, int n_batch, const std::string &model) {
    return "usage: " + prog + " [options]\n"
           "\n"
           "options:\n"
           "  -h, --help            show this help message and exit\n"
           "  -s SEED, --seed SEED  RNG seed (default: -1)\n"
           "  -t N, --threads N     number of threads to use during computation (default: " +
           std::to_string(n_threads) + ")\n"
           "  -p PROMPT, --prompt PROMPT\n"
           "                        prompt to start generation with (default: random)\n"
           "  -n N, --n_predict N   number of tokens to predict (default: " +
           std::to_string(n_predict) + ")\n"
           "  --top_k N             top-k sampling (default: " + std::to_string(top_k) + ")\n"
           "  --top_p N             top-p sampling (default: " + top_p + ")\n"
           "  --repeat_last_n N     last n tokens to consider for penalize (default: " +
           std::to_string(repeat_last_n) + ")\n"
           "  --repeat_penalty N    penalize repeat sequence of tokens (default: " +
           repeat_penalty + ")\n"
           "  --temp N              temperature (default: " + temp + ")\n"
           "  -b N, --batch_size N  batch size for prompt processing (default: " +
           std::to_string(n_batch) + ")\n"
           "  -m FNAME, --model FNAME\n"
           "                        model path (default: " + model + ")\n"
           "\n";
}

TEST(Params, UsageText) {
    Args a({"./bin/main", "gptj"});
    {
        gpt_params p;
        testing::internal::CaptureStderr();
        gpt_print_usage(a.argc(), a.argv(), p);
        // floats as they are: the single-precision 0.95 shows as 0.95
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  expected_usage("./bin/main", gpt_default_n_threads(), 128, 40, "0.95", 64, "1.3",
                                 "0.8", 8, "models/lamma-7B/ggml-model.bin"));
    }
    {
        // current values are shown; the seed line stays fixed
        gpt_params p;
        p.seed = 5;
        p.n_threads = 8;
        p.n_predict = -3;
        p.top_k = 0;
        p.top_p = 0.96f;
        p.repeat_last_n = 1;
        p.repeat_penalty = 2.25f;
        p.temp = -0.05f;
        p.n_batch = 100;
        p.model = "";
        testing::internal::CaptureStderr();
        // An argc of 0 makes no difference to the output: the program name still comes from
        // argv[0].
        gpt_print_usage(0, a.argv(), p);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  expected_usage("./bin/main", 8, -3, 0, "0.96", 1, "2.25", "-0.05", 100, ""));
    }
    {
        // the shortest text that reads back as the same float
        gpt_params p;
        // The nearest float to 0.123456789 is already identified by eight digits, so 0.12345679 is
        // expected and the ninth digit is dropped. Infinity and a subnormal value go through the
        // same path.
        p.top_p = 0.123456789f;
        p.repeat_penalty = std::numeric_limits<float>::infinity();
        p.temp = 1e-40f;
        testing::internal::CaptureStderr();
        gpt_print_usage(0, a.argv(), p);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  expected_usage("./bin/main", gpt_default_n_threads(), 128, 40, "0.12345679", 64,
                                 "inf", "1e-40", 8, "models/lamma-7B/ggml-model.bin"));
    }
}

// Pieces are split at single spaces and each is read as a decimal integer, as stoi does. A
// trailing space adds no empty piece, so "1 2 3 " gives three ids. In "0x10" reading stops at the
// x, which leaves 0.
TEST(PromptIds, Pieces) {
    struct Case {
        std::string text;
        std::vector<int32_t> ids;
    };
    const Case cases[] = {
        {"", {}},
        {"1 2 3", {1, 2, 3}},
        {"1 2 3 ", {1, 2, 3}},
        {"50256", {50256}},
        {"7 7 7", {7, 7, 7}},
        {"1\t2", {1}},          // a tab ends the number, it does not separate
        {"1 \n2", {1, 2}},      // a newline before a number is skipped
        {"-5 +6", {-5, 6}},
        {"12abc 3", {12, 3}},   // letters after digits are ignored
        {"2147483647 -2147483648", {INT32_MAX, INT32_MIN}},
        {"0x10", {0}},          // base 10 only
        {"60000 -1", {60000, -1}}, // no check against the vocabulary here
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        EXPECT_EQ(whitespace_tokenize(c.text), c.ids);
        // Starts with a value that no case expects, to show that success replaces the old contents
        // and does not append to them. The error text is likewise preset, to show that success
        // leaves it alone.
        std::vector<int32_t> ids = {99};
        std::string error = "unchanged";
        EXPECT_TRUE(gpt_prompt_ids(c.text, ids, error));
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(error, "unchanged");
    }
}

// An empty piece is an error, which a leading space or two spaces in a row produce: "1  2" splits
// into "1", "" and "2", so token 2 is reported. Tokens are counted from 1 in the messages.
TEST(PromptIds, BadPieces) {
    struct Case {
        std::string text;
        bool range;
        std::string message;
    };
    const Case cases[] = {
        {" 1", false, "invalid prompt: token 1 is not a number: ''"},
        {"1  2", false, "invalid prompt: token 2 is not a number: ''"},
        {"1 2 x", false, "invalid prompt: token 3 is not a number: 'x'"},
        {"\t", false, "invalid prompt: token 1 is not a number: '\\t'"},
        {"1 -", false, "invalid prompt: token 2 is not a number: '-'"},
        {"1 2147483648", true, "invalid prompt: token 2 is out of the 32-bit range: '2147483648'"},
        {"-99999999999999999999", true,
         "invalid prompt: token 1 is out of the 32-bit range: '-99999999999999999999'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        try {
            whitespace_tokenize(c.text);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument &e) {
            EXPECT_FALSE(c.range);
            EXPECT_STREQ(e.what(), "stoi");
            EXPECT_EQ(gpt_exception_message(e), c.message);
        } catch (const std::out_of_range &e) {
            EXPECT_TRUE(c.range);
            EXPECT_STREQ(e.what(), "stoi");
            EXPECT_EQ(gpt_exception_message(e), c.message);
        }
        std::vector<int32_t> ids = {99};
        std::string error;
        EXPECT_FALSE(gpt_prompt_ids(c.text, ids, error));
        EXPECT_EQ(error, c.message);
        // The output list is untouched on failure, even in cases such as "1 2 x" where earlier
        // pieces had converted, so a caller never sees a partial list.
        EXPECT_EQ(ids, std::vector<int32_t>{99});
    }
}

// These exceptions carry no option name or text, so the message depends on their type and what()
// string. Two out_of_range errors get different wording: "stoi" means a number too large to
// convert, "map::at" a failed vocabulary lookup. A runtime_error passes through with its own text.
TEST(RunErrors, PlainStandardErrorsAreNamed) {
    EXPECT_EQ(gpt_exception_message(std::invalid_argument("stoi")),
              "invalid prompt: a piece is not a token id (stoi)");
    EXPECT_EQ(gpt_exception_message(std::out_of_range("stoi")),
              "invalid prompt: a token id is out of range (stoi)");
    EXPECT_EQ(gpt_exception_message(std::out_of_range("map::at")),
              "a token id is not in the vocabulary (map::at)");
    // The text in parentheses is what() of a default bad_alloc, which the C++ standard leaves to
    // the library, so this expectation depends on the standard library in use.
    EXPECT_EQ(gpt_exception_message(std::bad_alloc()), "out of memory (std::bad_alloc)");
    EXPECT_EQ(gpt_exception_message(std::runtime_error("disk on fire")), "disk on fire");
}

} // namespace
