// Converted checkpoints run through the engine: each family's logits agree with
// a plain double-precision forward pass over the checkpoint's own weights (read
// in the published layouts), and quantized files load and generate.
#include "checkpoint/checkpoint.h"
#include "checkpoint_fixture.h"
#include "checkpoint/quantize_model.h"
#include "reference_pass.h"

#include "driver.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tool_test;
using namespace reference_pass;

namespace {

// The engine's logits for the tokens fed in two batches: all but the last
// token, then the last one at n_past = count - 1.
// The logits of the engine's pass over the checkpoint's family: the prompt
// but its last id in one batch, then the last id.
bool engine_logits(const std::string &path, const family &f, const std::vector<int> &tokens,
                   std::vector<float> &first, std::vector<float> &second) {
    gpt_model model;
    if (!gpt_model_load(model, f, path, 64)) {
        return false;
    }
    size_t mem_per_token = 0;
    // The iterator range needs at least one token. With the six ids used below, head holds five
    // and the last one goes in alone.
    const std::vector<gpt_vocab::id> head(tokens.begin(), tokens.end() - 1);
    std::vector<std::vector<float>> out;
    bool ok = gpt_model_eval(model, 2, {{&head, 0}}, out, mem_per_token);
    // out[0] is read only after a successful pass, and it is copied here because the second call
    // writes into the same out.
    first = ok ? out[0] : std::vector<float>();
    const std::vector<gpt_vocab::id> last = {tokens.back()};
    // The position passed with the last id is the number already fed, 5 for six tokens, so this
    // pass continues the sequence held in the model. After a failed first batch it is skipped, and
    // second stays empty.
    ok = ok && gpt_model_eval(model, 2, {{&last, (int)head.size()}}, out, mem_per_token);
    second = ok ? out[0] : std::vector<float>();
    return ok;
}

double max_abs(const vec &v) {
    double m = 0.0;
    for (double x : v) {
        m = std::max(m, std::fabs(x));
    }
    return m;
}

// The bound is relative to the largest reference logit, not to each logit: with tol 5e-3 and a
// largest value of 8, any entry may be off by 0.04. The size check comes first because the loop
// indexes want by got's length; its failure leaves only this helper, and the calling test goes on.
void expect_close(const std::vector<float> &got, const vec &want, double tol, const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    const double scale = max_abs(want);
    double worst = 0.0;
    for (size_t i = 0; i < got.size(); i++) {
        worst = std::max(worst, std::fabs(got[i] - want[i]));
    }
    EXPECT_LE(worst, tol * scale) << what << ": largest difference " << worst << " of logits up to " << scale;
}

// One conversion to check: dtype is the element type the checkpoint is written in, ftype the type
// the converter is asked for, so the two may differ, as in BF16 to F32.
struct logits_case {
    const char *model_type;
    const char *dtype;
    int32_t ftype;
    bool parallel;
};

class ConvertedLogits : public ::testing::TestWithParam<logits_case> {};

TEST_P(ConvertedLogits, MatchTheReferenceForwardPass) {
    const logits_case c = GetParam();
    ck_spec s;
    s.model_type = c.model_type;
    s.dtype = c.dtype;
    s.parallel = c.parallel;
    s.head = std::string(c.model_type) == "bloom" ? 6 : 4; // six heads use both ALiBi slope series
    // Width follows the head count so that it divides evenly: 48 / 6 and 32 / 4 both give 8 per
    // head, while 32 would not split over six heads.
    s.embd = std::string(c.model_type) == "bloom" ? 48 : 32;
    s.seed = 11;
    const ck_weights w = ck_make_weights(s);
    scratch_dir d("logits");
    ck_write(d.path, s, w);
    std::string err;
    ASSERT_TRUE(convert_checkpoint(d.path, d / "model.bin", c.ftype, nullptr, err)) << err;

    const std::vector<int> tokens = {258, 17, 200, 33, 5, 259};
    std::vector<float> first, second;
    testing::internal::CaptureStdout();
    const bool ok = engine_logits(d / "model.bin", *family_find_checkpoint(s.model_type), tokens,
                                  first, second);
    // Capturing ends before the check on ok, since a failed ASSERT returns at once and would leave
    // stdout captured.
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok);
    // the engine reads activations and exponentials from half-precision tables,
    // and f16 weights multiply with half-precision inputs
    const double tol = 5e-3;
    expect_close(first, reference_logits(s, w, std::vector<int>(tokens.begin(), tokens.end() - 1)), tol, "batch");
    // The reference runs over all six ids, while the engine got only the last id and its position,
    // so agreement here also depends on what the model kept from the first batch.
    expect_close(second, reference_logits(s, w, tokens), tol, "next token");
}

INSTANTIATE_TEST_SUITE_P(
    Families, ConvertedLogits,
    ::testing::Values(logits_case{"gptj", "F32", MODEL_F32, true}, logits_case{"gptj", "BF16", MODEL_F16, true},
                      logits_case{"gpt_neox", "F32", MODEL_F32, true}, logits_case{"gpt_neox", "F16", MODEL_F16, false},
                      logits_case{"gpt_neox", "BF16", MODEL_F32, false}, logits_case{"bloom", "F32", MODEL_F32, true},
                      logits_case{"bloom", "BF16", MODEL_F16, true}),
    [](const ::testing::TestParamInfo<logits_case> &i) {
        // Test names must be unique and may hold only letters, digits and underscores; a
        // sequential case gets a suffix, so its name starts like gpt_neox_F16_to_ and ends in
        // _sequential.
        return std::string(i.param.model_type) + "_" + i.param.dtype + "_to_" + model_type_name(i.param.ftype) +
               (i.param.parallel ? "" : "_sequential");
    });

// Gives an empty list when a marker is absent or they come in the wrong order. The 9 is the length
// of the opening marker with its blank: in "<|BEGIN> 258 17 200 <END|>" b is 0 and e is 19, so the
// ten characters "258 17 200" are read. Reading stops at the first word that is no integer.
std::vector<int> ids_between_markers(const std::string &out) {
    std::vector<int> ids;
    const size_t b = out.find("<|BEGIN> "), e = out.find(" <END|>");
    if (b == std::string::npos || e == std::string::npos || e < b) {
        return ids;
    }
    std::istringstream in(out.substr(b + 9, e - b - 9));
    int x;
    while (in >> x) {
        ids.push_back(x);
    }
    return ids;
}

TEST(QuantizedModel, LoadsAndGenerates) {
    for (const char *type : {"gptj", "gpt_neox", "bloom"}) {
        for (const char *q : {"q4_0", "q4_1"}) {
            SCOPED_TRACE(std::string(type) + " " + q);
            ck_spec s;
            s.model_type = type;
            scratch_dir d("qgen");
            ck_write(d.path, s, ck_make_weights(s));
            std::string err;
            ASSERT_TRUE(convert_checkpoint(d.path, d / "f16.bin", MODEL_F16, nullptr, err)) << err;
            // The family is looked up from the checkpoint directory, and its name tells both
            // programs below which model they are given.
            const family *f = nullptr;
            ASSERT_TRUE(checkpoint_family(d.path, f, err));
            std::string out;
            ASSERT_EQ(run(quote(bin("quantize")) + " " + f->name + " " + quote(d / "f16.bin") + " " +
                              quote(d / "q.bin") + " " + q + " >/dev/null"),
                      0);
            // stderr is merged into out so that a failure message shows what the program reported.
            ASSERT_EQ(run(quote(bin("main")) + " " + f->name + " -m " + quote(d / "q.bin") +
                              " -p '258 17 200' -n 6 -s 3 -t 2 2>&1",
                          &out),
                      0)
                << out;
            const std::vector<int> ids = ids_between_markers(out);
            // Three prompt ids plus at least one generated id; this also keeps begin() + 3 below
            // within the list.
            ASSERT_GE(ids.size(), 4u) << out;
            EXPECT_EQ(std::vector<int>(ids.begin(), ids.begin() + 3), (std::vector<int>{258, 17, 200}));
            for (int id : ids) {
                EXPECT_TRUE(id >= 0 && id < s.vocab) << id;
            }
        }
    }
}

} // namespace
