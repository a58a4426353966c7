// The whole forward pass of every family and weight type gives the same
// logits, bit for bit, at every vector kernel level and at the plain one: a
// prompt batch long enough for the many-column paths, then single-token steps
// that read the key/value memory, on one and on three threads.
#include "ggml/cpu_features.h"
#include "driver.h"
#include "kernel_fixture.h"
#include "model_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace model_test;

// Every logit of a prompt batch of 9 ids and of the 3 single-id steps after
// it, concatenated.
std::vector<float> logits_of(const gpt_model &m, int n_threads, ggml_simd_level level) {
    ggml_simd_set_level(level);
    const std::vector<int> prompt = {17, 4, 95, 33, 3, 60, 0, 81, 12};
    std::vector<float> all, out;
    size_t mpt = 0;
    testing::internal::CaptureStdout(); // the GPT-NeoX pass may print diagnostics
    bool ok = family_eval_one(*m.fam, *m.record, n_threads, 0, prompt, out, mpt);
    all.insert(all.end(), out.begin(), out.end());
    for (int p = 0; ok && p < 3; p++) {
        ok = family_eval_one(*m.fam, *m.record, n_threads, (int)prompt.size() + p, {7 + 11 * p}, out,
                             mpt);
        all.insert(all.end(), out.begin(), out.end());
    }
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    return all;
}

void expect_same_logits(const model_spec &spec, ggml_simd_level level) {
    std::string why;
    ASSERT_TRUE(model_spec_valid(spec, why)) << why;
    temp_file f(model_bytes(spec));
    gpt_model m;
    const load_result r = load_captured(
        [&spec](const std::string &p, gpt_model &model, gpt_vocab &, int n_ctx) {
            return gpt_model_load(model, *spec.fam, p, n_ctx);
        },
        f.path, m, m.vocab);
    ASSERT_TRUE(r.ok) << r.err;
    for (int n_threads : {1, 3}) {
        const std::vector<float> fast = logits_of(m, n_threads, level);
        const std::vector<float> plain = logits_of(m, n_threads, GGML_SIMD_PLAIN);
        ASSERT_EQ(fast.size(), plain.size());
        ASSERT_FALSE(fast.empty());
        EXPECT_EQ(std::memcmp(fast.data(), plain.data(), fast.size() * sizeof(float)), 0)
            << "threads " << n_threads;
    }
    ggml_simd_set_level(ggml_simd_detect());
}

model_spec spec_of(const char *family, int ftype) {
    model_spec s = tiny_spec(family, ftype);
    s.hp.n_vocab = 96;
    s.hp.n_embd = 64;
    s.hp.n_head = 4;
    s.hp.n_layer = 2;
    s.hp.n_rot = 8;
    s.hp.n_mult = 32;
    s.seed = 5;
    return s;
}

// (level, weight type code of the file: f32, f16, q4_0, q4_1)
struct SimdModels : ::testing::TestWithParam<std::tuple<ggml_simd_level, int>> {
    ggml_simd_level level() const { return std::get<0>(GetParam()); }
    int ftype() const { return std::get<1>(GetParam()); }

    void SetUp() override {
        KT_SKIP_UNLESS_LEVEL(level());
    }
};

TEST_P(SimdModels, GptjLogitsBitIdentical) {
    expect_same_logits(spec_of("gptj", ftype()), level());
}

TEST_P(SimdModels, GptneoxLogitsBitIdentical) {
    for (int par : {1, 0}) {
        SCOPED_TRACE(par);
        model_spec s = spec_of("gptneox", ftype());
        s.hp.use_parallel_residual = par;
        expect_same_logits(s, level());
    }
}

TEST_P(SimdModels, BloomLogitsBitIdentical) {
    expect_same_logits(spec_of("bloom", ftype()), level());
}

std::string case_name(const ::testing::TestParamInfo<SimdModels::ParamType> &info) {
    static const char *const types[] = {"f32", "f16", "q4_0", "q4_1"};
    return std::string(ggml_simd_level_name(std::get<0>(info.param))) + "_" +
           types[std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(LevelsAndWeightTypes, SimdModels,
                         ::testing::Combine(::testing::ValuesIn(kt::vector_levels()),
                                            ::testing::Values(0, 1, 2, 3)),
                         case_name);

} // namespace
