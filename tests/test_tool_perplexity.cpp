// The perplexity program: its sliding windows score each token once, from the
// tokens before it in its window, and bad input is one line with status 1.
#include "text_fixture.h"
#include "tool_fixtures.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace tool_test;

namespace {

constexpr int n_vocab = 300;

struct tiny_model {
    scratch_dir d{"ppl"};
    std::string model = d / "tiny.bin";
    tiny_model() {
        EXPECT_EQ(run(quote(bin("gen_model")) + " gptneox " + quote(model) + " --n_vocab 300 --n_embd 64 --n_head 4" +
                      " --n_layer 2 --seed 5 >/dev/null"),
                  0);
    }
    std::string ids_file(const std::vector<int> &ids, const std::string &name) const {
        std::string text;
        for (int id : ids) {
            text += std::to_string(id) + "\n";
        }
        write_file(d / name, text);
        return d / name;
    }
};

std::vector<int> some_ids(int n) {
    std::vector<int> ids;
    for (int i = 0; i < n; i++) {
        ids.push_back((i * 37 + 11) % n_vocab);
    }
    return ids;
}

// The negative log-likelihood of a target under one row of logits.
double nll(const float *x, int target) {
    double top = x[0], sum = 0.0;
    for (int i = 1; i < n_vocab; i++) {
        top = std::max(top, (double)x[i]);
    }
    for (int i = 0; i < n_vocab; i++) {
        sum += std::exp((double)x[i] - top);
    }
    return std::log(sum) + top - x[target];
}

// The logits of ids as one fresh sequence, through --logits (with the extra
// options).
std::vector<float> logits_of(const tiny_model &m, const std::vector<int> &ids,
                             const std::string &extra = "") {
    const std::string in = m.ids_file(ids, "window.txt"), out = m.d / "window.f32";
    EXPECT_EQ(run(quote(bin("perplexity")) + " -m " + quote(m.model) + extra + " --ids -f " + quote(in) + " -c " +
                  std::to_string(ids.size()) + " --logits " + quote(out) + " --json -t 2 >/dev/null"),
              0);
    const std::string bytes = read_file(out);
    std::vector<float> v(bytes.size() / sizeof(float));
    memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    EXPECT_EQ(v.size(), ids.size() * n_vocab);
    return v;
}

} // namespace

TEST(Perplexity, WindowsScoreEachTokenOnceFromItsOwnWindow) {
    tiny_model m;
    const std::vector<int> ids = some_ids(45);
    const std::string in = m.ids_file(ids, "ids.txt");
    // windows of 16 starting 6 apart, the last one cut by the text's end;
    // the stride that divides nothing, one that equals the window, one window
    for (const auto &[ctx, stride] : std::vector<std::pair<int, int>>{{16, 6}, {16, 16}, {64, 7}, {16, 1}}) {
        double want = 0.0;
        int windows = 0, scored = 0;
        for (int begin = 0, prev_end = 0; prev_end < (int)ids.size(); begin += stride, windows++) {
            const int end = std::min(begin + ctx, (int)ids.size());
            const std::vector<float> x = logits_of(m, std::vector<int>(ids.begin() + begin, ids.begin() + end));
            for (int t = std::max(prev_end, begin + 1); t < end; t++, scored++) {
                want += nll(x.data() + (size_t)(t - 1 - begin) * n_vocab, ids[t]);
            }
            prev_end = end;
        }
        const std::string base = quote(bin("perplexity")) + " -m " + quote(m.model) + " --ids -f " + quote(in) +
                                 " -c " + std::to_string(ctx) + " --stride " + std::to_string(stride) +
                                 " --json -t 2";
        std::string out;
        ASSERT_EQ(run(base, &out), 0);
        const nlohmann::json j = nlohmann::json::parse(out);
        // a window's first token has nothing before it in its window: only
        // overlapping windows score every token but the text's first
        EXPECT_EQ(j["scored"], scored);
        EXPECT_EQ(scored, stride < ctx ? (int)ids.size() - 1 : (int)ids.size() - windows);
        EXPECT_EQ(j["windows"], windows) << ctx << " " << stride;
        EXPECT_NEAR(j["nll"].get<double>(), want / scored, 1e-12) << ctx << " " << stride;
        EXPECT_DOUBLE_EQ(j["perplexity"].get<double>(), std::exp(j["nll"].get<double>()));
        // in passes of 5 tokens the products' sums run in another order
        ASSERT_EQ(run(base + " -b 5", &out), 0);
        EXPECT_NEAR(nlohmann::json::parse(out)["nll"].get<double>(), want / scored, 1e-5);
    }
}

// Half key/value memories: every position's logits near the f32 memory's, but
// not all the same.
TEST(Perplexity, HalfMemoryLogitsStayCloseToSingle) {
    tiny_model m;
    const std::vector<int> ids = some_ids(40);
    const std::vector<float> f32 = logits_of(m, ids), f16 = logits_of(m, ids, " --kv-type f16");
    ASSERT_EQ(f16.size(), f32.size());
    double most = 0.0, diff = 0.0;
    for (size_t i = 0; i < f32.size(); i++) {
        most = std::max(most, (double)std::fabs(f32[i]));
        diff = std::max(diff, (double)std::fabs(f16[i] - f32[i]));
    }
    EXPECT_GT(diff, 0.0);
    EXPECT_LT(diff, 1e-2 * most) << "largest logit " << most;
}

TEST(Perplexity, BadInputIsOneLine) {
    tiny_model m;
    const std::string ids = m.ids_file(some_ids(20), "ids.txt");
    const std::string one = m.ids_file({5}, "one.txt");
    write_file(m.d / "bad.txt", "1 2 x3\n");
    write_file(m.d / "big.txt", "1 2 300\n");
    const std::string out = m.d / "logits.f32";
    const struct {
        std::string args, message;
    } cases[] = {
        {"--ids -f " + quote(ids) + " -c 8 --stride 9", "--stride 9 is longer than the window of 8 tokens"},
        {"--ids -f " + quote(one), "holds 1 token: at least 2 are needed"},
        {"--ids -f " + quote(m.d / "bad.txt"), "holds x3, which is no id of the model (0 ... 299)"},
        {"--ids -f " + quote(m.d / "big.txt"), "holds 300, which is no id of the model"},
        {"--ids -f " + quote(m.d / "missing.txt"), "missing.txt"},
        {"-f " + quote(ids), "tokenizer"}, // no sidecar beside the model
        {"--ids -f " + quote(ids) + " -c 1", "-c must be a whole number from 2 to"},
        {"--ids -f " + quote(ids) + " -t 0", "-t must be a whole number from 1 to 512"},
        {"--ids -f " + quote(ids) + " --kv-type f8", "--kv-type must be f32 or f16, not 'f8'"},
        {"--ids", "-f TEXT is required"},
        {"--ids -f " + quote(ids) + " --logits " + quote(m.d.path), "is a directory"},
    };
    for (const auto &c : cases) {
        std::string err;
        const std::string cmd = quote(bin("perplexity")) + " -m " + quote(m.model) + " " + c.args + " 2>&1 >/dev/null";
        ASSERT_EQ(run(cmd, &err), 1) << cmd;
        EXPECT_NE(err.find(c.message), std::string::npos) << cmd << "\n" << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    EXPECT_FALSE(file_exists(out));
    EXPECT_TRUE(temporaries(m.d.path).empty());
}

// Without -c the window is the context the model was trained with, cut to
// what a model of its size can hold, with generate's warnings; a longer -c is
// allowed with a warning up to that limit.
TEST(Perplexity, TheWindowIsChosenAsGenerateChoosesItsContext) {
    const struct {
        int trained;
        std::string c;
        int status, ctx;
        std::string err;
    } cases[] = {
        {32, "", 0, 32, ""},
        {32, "-c 40", 0, 40,
         "perplexity: warning: a context of 40 tokens is longer than the 32 the model was trained with: "
         "text beyond that may be poor\n"},
        {20000, "", 0, 50,
         "perplexity: warning: the model was trained with a context of 20000 tokens, more than a model of its "
         "size can hold: using 11585\n"},
        {20000, "-c 12000", 1, 0,
         "perplexity: a context of 12000 tokens is more than a model of this size can hold (at most 11585)\n"},
    };
    for (const auto &c : cases) {
        converted_checkpoint ck("ppl_ctx");
        ck.spec.extra_config = ",\"n_positions\": " + std::to_string(c.trained);
        ASSERT_TRUE(ck.convert());
        std::vector<int> ids;
        for (int i = 0; i < 50; i++) {
            ids.push_back(i % 260);
        }
        std::string text;
        for (int id : ids) {
            text += std::to_string(id) + " ";
        }
        write_file(ck.d / "ids.txt", text);
        std::string out, err;
        const std::string cmd = quote(bin("perplexity")) + " -m " + quote(ck.model) + " --ids -f " +
                                quote(ck.d / "ids.txt") + " --json -t 2 " + c.c + " 2>" + quote(ck.d / "err.txt");
        EXPECT_EQ(run(cmd, &out), c.status) << cmd;
        EXPECT_EQ(read_file(ck.d / "err.txt"), c.err) << cmd;
        if (c.status == 0) {
            EXPECT_EQ(nlohmann::json::parse(out)["ctx"], c.ctx) << out;
        }
    }
}
