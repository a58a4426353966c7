// Hostile command lines: every option value that is missing, empty, not a
// number or out of range, and prompt ids that no model has. Each must end the
// program by itself with a one-line message naming the problem and status 1
// (or, for values the run can take, a completed run).
//
// The cases that need a model file run once the model generator tool is
// built next to the program; until then they are skipped.
#include "program_runner.h"
#include "utils/parse_number.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace program_runner;

const std::string bin_dir = ENGINE_BIN_DIR;
const std::string program = bin_dir + "/main";
const std::string generator = bin_dir + "/gen_model";

// Every run is stopped after this many seconds: a program that does not end
// by itself fails its case instead of hanging the suite.
const int run_limit_s = 120;

bool is_file(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string temp_base(const std::string &tag) {
    return testing::TempDir() + "hostile_" + std::to_string(getpid()) + "_" + tag;
}

Outcome run_command(const std::string &exe, const std::vector<std::string> &args) {
    return run_program(exe, args, run_limit_s);
}

Outcome run(const std::vector<std::string> &args) { return run_command(program, args); }

std::string echo(const std::vector<std::string> &args) { return argument_echo(program, args); }

bool one_line(const std::string &s) {
    return !s.empty() && s.back() == '\n' && s.find('\n') == s.size() - 1;
}

// ---------------------------------------------------------------- option values

const char *const int_options[] = {"-s", "--seed", "-t", "--threads", "-n", "--n_predict",
                                   "--top_k", "--repeat_last_n", "-b", "--batch_size"};
const char *const float_options[] = {"--top_p", "--temp", "--repeat_penalty"};

std::string invalid(const std::string &option, const std::string &value) {
    return "error: invalid value for argument " + option + ": '" + gpt_quote_text(value) + "'\n";
}
std::string out_of_range(const std::string &option, const std::string &value) {
    return "error: value out of range for argument " + option + ": '" + gpt_quote_text(value) +
           "'\n";
}
std::string missing(const std::string &option) {
    return "error: missing value for argument: " + option + "\n";
}

struct BadValue {
    std::vector<std::string> args; // after the model type
    std::string err;               // the whole of standard error
};

// Values that stop the run before it starts, for every numeric option: the
// program prints its argument echo, then one line naming the option and the
// value, and exits with status 1.
std::vector<BadValue> bad_values() {
    std::vector<BadValue> cases;
    const std::vector<std::string> not_numbers = {
        "", " ", "abc", "-", "+", "--", "\t\n", "x1", ".", "e5", "\x01\x7f", "\xff\xfe",
    };
    for (const char *o : int_options) {
        cases.push_back({{"-p", "1", o}, missing(o)});
        for (const std::string &v : not_numbers) {
            cases.push_back({{o, v, "-p", "1"}, invalid(o, v)});
        }
        for (const char *v : {"2147483648", "-2147483649", "4294967296", "4294967295",
                              "9223372036854775808", "-9223372036854775809",
                              "99999999999999999999999999999"}) {
            cases.push_back({{o, v, "-p", "1"}, out_of_range(o, v)});
        }
    }
    for (const char *o : float_options) {
        cases.push_back({{"-p", "1", o}, missing(o)});
        for (const std::string &v : not_numbers) {
            cases.push_back({{o, v, "-p", "1"}, invalid(o, v)});
        }
        for (const char *v : {"1e39", "-1e39", "3.5e38", "0x1p128", "1e999999999999"}) {
            cases.push_back({{o, v, "-p", "1"}, out_of_range(o, v)});
        }
    }
    // the text options take any value; their missing value is still named
    cases.push_back({{"-p", "1", "-m"}, missing("-m")});
    cases.push_back({{"-m", "x", "--prompt"}, missing("--prompt")});
    // the first bad value stops the scan; nothing after it is looked at
    cases.push_back({{"-t", "x", "-n", "y", "--bogus"}, invalid("-t", "x")});
    // a value holding line ends and control bytes is quoted on one line
    cases.push_back({{"-n", "\n\r\x1b[2J\\", "-p", "1"},
                     "error: invalid value for argument -n: '\\n\\r\\x1b[2J\\\\'\n"});
    return cases;
}

TEST(HostileCli, BadOptionValuesStopWithOneLine) {
    for (const BadValue &c : bad_values()) {
        std::vector<std::string> args = {"gptj"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(args));
        const Outcome r = run(args);
        EXPECT_TRUE(r.exited) << "the program did not end by itself";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, echo(args));
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(one_line(r.err));
    }
}

// Values that convert, however odd, are taken: the run goes on to the model
// (here a file that does not exist, so the run fails there, not at the
// options).
TEST(HostileCli, OddValuesThatConvertAreTaken) {
    const std::vector<std::vector<std::string>> cases = {
        {"-s", "2147483647"},   {"-s", "-2147483648"}, {"-t", " \t+3"},    {"-n", "12abc"},
        {"--top_k", "0x10"},    {"-b", "-0"},          {"--temp", "1e-50"}, {"--top_p", "nan"},
        {"--temp", "-inf"},     {"--repeat_penalty", "0x1.8p1"}, {"-t", "1e3"},
        {"--repeat_last_n", "00000000000000000000000064"},
    };
    for (const auto &opts : cases) {
        std::vector<std::string> args = {"gptj", "-m", "/nonexistent/model.bin", "-p", "1"};
        args.insert(args.end(), opts.begin(), opts.end());
        SCOPED_TRACE(testing::PrintToString(args));
        const Outcome r = run(args);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("model_type: gptj\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("argument"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("main_gptj"), std::string::npos) << r.err;
    }
}

// A thread count above the maximum is refused by the driver before the model
// is opened, with one line and status 1; the maximum itself, 0 and negative
// counts are taken (the run then fails at the model, which does not exist).
TEST(HostileCli, ThreadCountsAboveTheMaximum) {
    for (const char *family : {"gptj", "gptneox", "bloom"}) {
        const std::string driver = std::string("main_") + family;
        for (const char *t : {"513", "1000", "100000", "2147483647"}) {
            const std::vector<std::string> args = {family, "-m", "/nonexistent/model.bin",
                                                   "-p", "1", "-t", t};
            SCOPED_TRACE(testing::PrintToString(args));
            const Outcome r = run(args);
            EXPECT_TRUE(r.exited);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, driver + ": " + t + " threads requested, at most 512 are supported\n");
            EXPECT_EQ(r.out.find("loading model"), std::string::npos) << r.out;
        }
        for (const char *t : {"512", "0", "-1", "-2147483648"}) {
            const std::vector<std::string> args = {family, "-m", "/nonexistent/model.bin",
                                                   "-p", "1", "-t", t};
            SCOPED_TRACE(testing::PrintToString(args));
            const Outcome r = run(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("failed to open '/nonexistent/model.bin'"), std::string::npos)
                << r.err;
        }
    }
}

// ---------------------------------------------------------------- with a model

const int model_n_vocab = 64;

// The model files this process wrote, removed when it ends.
struct made_models {
    std::vector<std::pair<std::string, std::string>> files; // family, path
    ~made_models() {
        for (const auto &f : files) {
            if (!f.second.empty()) {
                std::remove(f.second.c_str());
            }
        }
    }
};

// One small model file per family, written by the generator on first use;
// empty when the generator is not built.
std::string model_path(const std::string &family) {
    static made_models models;
    auto &made = models.files;
    for (const auto &m : made) {
        if (m.first == family) {
            return m.second;
        }
    }
    if (!is_file(generator)) {
        return "";
    }
    const std::string path = temp_base(family) + ".bin";
    const Outcome r = run_command(generator, {family, path, "--n_vocab",
                                              std::to_string(model_n_vocab), "--n_embd", "32",
                                              "--n_head", "2", "--n_layer", "1"});
    EXPECT_TRUE(r.exited && r.status == 0) << "gen_model failed: " << r.err;
    made.emplace_back(family, r.status == 0 ? path : "");
    return made.back().second;
}

#define NEED_MODEL(path, family)                                                        \
    const std::string path = model_path(family);                                       \
    if (path.empty()) {                                                                \
        GTEST_SKIP() << "needs " << generator << " to write a model file";           \
    }

std::string bad_id(const std::string &driver, const std::string &id) {
    return driver + ": prompt token id " + id + " is not in the vocabulary of " +
           std::to_string(model_n_vocab) + " tokens\n";
}

// Ids that no model has, and pieces that are no ids at all: one line, status
// 1, for every family.
TEST(HostileCli, PromptIdsOutsideTheVocabulary) {
    struct Case {
        std::string prompt;
        std::string err; // with %D for the driver's name
    };
    const std::string n = std::to_string(model_n_vocab);
    const std::string far = std::to_string(model_n_vocab + 1000);
    const std::vector<Case> cases = {
        {"-1", bad_id("%D", "-1")},
        {"1 -2147483648", bad_id("%D", "-2147483648")},
        {n, bad_id("%D", n)},
        {"5 " + far, bad_id("%D", far)},
        {"2147483647", bad_id("%D", "2147483647")},
        {"2147483648", "error: invalid prompt: token 1 is out of the 32-bit range: '2147483648'\n"},
        {"1 2 -2147483649",
         "error: invalid prompt: token 3 is out of the 32-bit range: '-2147483649'\n"},
        {"1 99999999999999999999",
         "error: invalid prompt: token 2 is out of the 32-bit range: '99999999999999999999'\n"},
        {"1  2", "error: invalid prompt: token 2 is not a number: ''\n"},
        {" 1", "error: invalid prompt: token 1 is not a number: ''\n"},
        {"1 two", "error: invalid prompt: token 2 is not a number: 'two'\n"},
        {"1\t2 \n", "error: invalid prompt: token 2 is not a number: '\\n'\n"},
    };
    for (const char *family : {"gptj", "gptneox", "bloom"}) {
        NEED_MODEL(path, family);
        const std::string driver = std::string("main_") + family;
        for (const Case &c : cases) {
            std::string err = c.err;
            const size_t at = err.find("%D");
            if (at != std::string::npos) {
                err.replace(at, 2, driver);
            }
            const std::vector<std::string> args = {family, "-m", path, "-p", c.prompt};
            SCOPED_TRACE(testing::PrintToString(args));
            const Outcome r = run(args);
            EXPECT_TRUE(r.exited);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, err);
            EXPECT_EQ(r.out.find("<|BEGIN>"), std::string::npos) << "nothing is generated";
        }
    }
}

// Values that convert but make no sense for a run (no threads, no batch,
// windows and counts below zero or far beyond the context, degenerate
// sampling settings). Each either completes the run or refuses it with one
// line and status 1; none crashes, hangs or reaches past the context.
TEST(HostileCli, OutOfRangeRunSettings) {
    NEED_MODEL(path, "gptj");
    const std::vector<std::vector<std::string>> cases = {
        {"-t", "0"},
        {"-t", "-1"},
        {"-t", "-2147483648"},
        {"-b", "0"},
        {"-b", "-1"},
        {"-b", "2147483647"},
        {"-n", "-1"},
        {"-n", "-2147483648"},
        {"-n", "2147483647"},
        {"--top_k", "0"},
        {"--top_k", "-1"},
        {"--top_k", "2147483647"},
        {"--repeat_last_n", "0"},
        {"--repeat_last_n", "-1"},
        {"--repeat_last_n", "2147483647"},
        {"--temp", "0"},
        {"--temp", "-1"},
        {"--temp", "nan"},
        {"--temp", "inf"},
        {"--top_p", "0"},
        {"--top_p", "-1"},
        {"--top_p", "nan"},
        {"--top_p", "2"},
        {"--repeat_penalty", "0"},
        {"--repeat_penalty", "-1"},
        {"--repeat_penalty", "nan"},
        {"--repeat_penalty", "inf"},
    };
    for (const auto &opts : cases) {
        // The prompt holds no stop id (2), so every case reaches the sampler.
        // One thread and one drawn id unless the case says otherwise: a busy-
        // waiting executor with more threads than processors is slow, and the
        // thread counts 0 and below mean 8.
        std::vector<std::string> args = {"gptj", "-m", path, "-p", "4 5 6",
                                         "-n",   "1",  "-t", "1"};
        args.insert(args.end(), opts.begin(), opts.end());
        SCOPED_TRACE(testing::PrintToString(args));
        const Outcome r = run(args);
        ASSERT_TRUE(r.exited) << "the program did not end by itself";
        if (r.status == 0) {
            EXPECT_NE(r.out.find("<|BEGIN>"), std::string::npos);
            EXPECT_NE(r.out.find(" <END|>\n"), std::string::npos);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(one_line(r.err)) << r.err;
        }
    }
}

} // namespace
