// The generation driver: the output protocol line by line, prompt batching
// (made visible by the GPT-NeoX sequential-residual line every pass prints),
// the stop id, the context clamp, and the arguments a careful user may get
// wrong.
#include "driver.h"
#include "model_test_util.h"

#include <cstring>
#include <regex>
#include <string>
#include <vector>

using namespace model_test;

namespace {

struct run_result {
    int status = -1;
    std::string out, err;
};

template <class Driver> run_result run(Driver driver, const gpt_params &params) {
    run_result r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.status = driver(params);
    fflush(stdout);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

run_result run(const family &f, const gpt_params &params) {
    return run([&f](const gpt_params &p) { return family_main(f, p); }, params);
}

// The text between the markers, or "" when a marker is missing.
std::string between_markers(const std::string &out) {
    const size_t b = out.find("\n<|BEGIN> ");
    if (b == std::string::npos) return "";
    const size_t s = b + strlen("\n<|BEGIN> ");
    const size_t e = out.find(" <END|>\n", s);
    return e == std::string::npos ? "" : out.substr(s, e - s);
}

// The ids between the markers, the sequential-residual lines left out.
std::vector<int> ids_of(const std::string &out) {
    const std::string body =
        std::regex_replace(between_markers(out), std::regex("use_parallel_residual == -?\\d+\\n"), "");
    std::vector<int> ids;
    size_t pos = 0;
    while (true) {
        while (pos < body.size() && body[pos] == ' ') pos++;
        if (pos >= body.size()) break;
        size_t end = pos;
        ids.push_back(std::stoi(body.substr(pos), &end));
        pos += end;
    }
    return ids;
}

std::string prompt_of(int n, int first = 3) {
    std::string p;
    for (int i = 0; i < n; i++) {
        p += (i ? " " : "") + std::to_string(first + i % 37);
    }
    return p;
}

model_spec spec_of(const std::string &family, int ftype = 0) {
    model_spec s = tiny_spec(family, ftype);
    s.hp.n_vocab = 60;
    s.hp.n_head = 4;
    s.hp.use_parallel_residual = 0; // one line per pass shows where the passes run
    return s;
}

gpt_params params_for(const temp_file &f, const std::string &prompt, int n_predict) {
    gpt_params p;
    p.model = f.path;
    p.prompt = prompt;
    p.n_predict = n_predict;
    p.seed = 1234;
    p.n_threads = 2;
    return p;
}

const std::string pass = "use_parallel_residual == 0\n";

} // namespace

TEST(Driver, OutputProtocol) {
    temp_file f(model_bytes(spec_of("gptj")));
    const run_result r = run(main_gptj, params_for(f, "5 6 7", 4));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    const size_t start = r.out.find("\nmain_gptj: prompt:");
    ASSERT_NE(start, std::string::npos);
    EXPECT_NE(r.out.find("num tensors = 15\n\nmain_gptj: prompt: '5 6 7'\n"), std::string::npos);

    const std::vector<int> ids = ids_of(r.out);
    ASSERT_EQ(ids.size(), 7u);
    std::string id_text;
    for (int id : ids) {
        id_text += " " + std::to_string(id) + " ";
    }
    const std::string expected_head =
        "\n"
        "main_gptj: prompt: '5 6 7'\n"
        "main_gptj: number of tokens in prompt = 3\n"
        "     5 -> 't5'\n"
        "     6 -> 't6'\n"
        "     7 -> 't7'\n"
        "\n"
        "sampling parameters: temp = 0.800000, top_k = 40, top_p = 0.950000, repeat_last_n = 64, "
        "repeat_penalty = 1.300000\n"
        "\n\n"
        "\n<|BEGIN> " +
        id_text + " <END|>\n\n\n";
    ASSERT_EQ(r.out.substr(start, expected_head.size()), expected_head);
    EXPECT_EQ(std::vector<int>(ids.begin(), ids.begin() + 3), (std::vector<int>{5, 6, 7}));

    const std::string report = r.out.substr(start + expected_head.size());
    const std::regex lines("main_gptj: mem per token = +\\d+ bytes\n"
                           "main_gptj:     load time = +\\d+\\.\\d\\d ms\n"
                           "main_gptj:   sample time = +\\d+\\.\\d\\d ms\n"
                           "main_gptj:  predict time = +\\d+\\.\\d\\d ms / \\d+\\.\\d\\d ms per token\n"
                           "main_gptj:    total time = +\\d+\\.\\d\\d ms\n");
    EXPECT_TRUE(std::regex_match(report, lines)) << report;
}

TEST(Driver, SameSeedSameIdsAndAnyThreadCountRuns) {
    temp_file f(model_bytes(spec_of("bloom")));
    gpt_params p = params_for(f, "9 8 7 6", 12);
    const std::vector<int> first = ids_of(run(main_bloom, p).out);
    EXPECT_EQ(ids_of(run(main_bloom, p).out), first);
    ASSERT_GE(first.size(), 5u);
    for (int n_threads : {1, 3, 5}) {
        p.n_threads = n_threads;
        const run_result r = run(main_bloom, p);
        EXPECT_EQ(r.status, 0);
        const std::vector<int> ids = ids_of(r.out);
        ASSERT_GE(ids.size(), 5u);
        for (int id : ids) {
            EXPECT_TRUE(id >= 0 && id < 60) << id;
        }
    }
}

TEST(Driver, EveryFamilyGeneratesWithEveryWeightType) {
    for (const family *fam : family_table()) {
        for (int ftype : {0, 1, 2, 3}) {
            SCOPED_TRACE(std::string(fam->name) + " ftype " + std::to_string(ftype));
            temp_file f(model_bytes(spec_of(fam->name, ftype)));
            const run_result r = run(*fam, params_for(f, "4 5 6", 5));
            ASSERT_EQ(r.status, 0) << r.err;
            const std::vector<int> ids = ids_of(r.out);
            ASSERT_GE(ids.size(), 4u);
            EXPECT_TRUE(ids.size() == 8u || ids.back() == 2);
        }
    }
}

// A prompt of 20 ids goes in batches of 9, 9 and 2, each evaluated right
// after it is printed; with nothing to predict the last is never evaluated.
TEST(Driver, PromptBatches) {
    temp_file f(model_bytes(spec_of("gptneox")));
    const std::string prompt = prompt_of(20);
    std::string printed[3];
    for (int k = 0; k < 20; k++) {
        printed[k < 9 ? 0 : k < 18 ? 1 : 2] += " " + std::to_string(3 + k % 37) + " ";
    }

    run_result r = run(main_gptneox, params_for(f, prompt, 0));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(between_markers(r.out), printed[0] + pass + printed[1] + pass + printed[2]);
    // one warm-up pass before the markers
    EXPECT_NE(r.out.find("\n\n" + pass + "\n<|BEGIN> "), std::string::npos);

    r = run(main_gptneox, params_for(f, prompt, 1));
    const std::vector<int> ids = ids_of(r.out);
    ASSERT_EQ(ids.size(), 21u);
    EXPECT_EQ(between_markers(r.out), printed[0] + pass + printed[1] + pass + printed[2] + pass +
                                          " " + std::to_string(ids.back()) + " ");

    // a batch size of 0 or less feeds one id at a time; 2 feeds three
    gpt_params p = params_for(f, "3 4 5", 0);
    for (int n_batch : {0, -4}) {
        p.n_batch = n_batch;
        EXPECT_EQ(between_markers(run(main_gptneox, p).out), " 3 " + pass + " 4 " + pass + " 5 ");
    }
    p.n_batch = 2;
    p.prompt = "3 4 5 6";
    EXPECT_EQ(between_markers(run(main_gptneox, p).out), " 3  4  5 " + pass + " 6 ");
}

// A prompt longer than the context is refused before the model is read; one
// that fills it exactly is fed and nothing is drawn.
TEST(Driver, PromptLongerThanTheContext) {
    temp_file f(model_bytes(spec_of("gptneox")));
    run_result r = run(main_gptneox, params_for(f, prompt_of(513), 128));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "main_gptneox: prompt of 513 ids exceeds the context of 512\n");
    EXPECT_EQ(r.out, "");

    gpt_params p = params_for(f, prompt_of(512), 128);
    p.n_batch = 511; // one batch of 512: printed, never evaluated
    r = run(main_gptneox, p);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ids_of(r.out).size(), 512u);
    EXPECT_EQ(between_markers(r.out).find(pass), std::string::npos);
    EXPECT_NE(r.out.find(" ms / 0.00 ms per token\n"), std::string::npos) << r.out;
}

TEST(Driver, NothingToPredictInOneBatch) {
    temp_file f(model_bytes(spec_of("gptneox")));
    for (int n_predict : {0, -5}) {
        SCOPED_TRACE(n_predict);
        const run_result r = run(main_gptneox, params_for(f, "8 9 10", n_predict));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(between_markers(r.out), " 8  9  10 ");
        // nothing evaluated: the per-token figure is 0, not 0 / 0
        EXPECT_NE(r.out.find(" ms / 0.00 ms per token\n"), std::string::npos) << r.out;
    }
}

TEST(Driver, IdTwoEndsTheRun) {
    // in the prompt: the batch ending with 2 is printed, not evaluated
    temp_file f(model_bytes(spec_of("gptneox")));
    run_result r = run(main_gptneox, params_for(f, "5 6 2", 10));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(between_markers(r.out), " 5  6  2 ");
    // inside a batch it is just an id
    r = run(main_gptneox, params_for(f, "5 2 7", 3));
    EXPECT_EQ(between_markers(r.out).substr(0, 9 + pass.size()), " 5  2  7 " + pass);
    gpt_params p = params_for(f, "5 6 2", 10);
    p.n_batch = 1;
    r = run(main_gptneox, p);
    EXPECT_EQ(between_markers(r.out), " 5  6 " + pass + " 2 ");

    // drawn: a model whose output bias makes 2 by far the best id
    const model_spec s = spec_of("gptj");
    std::vector<record> recs = records_of(s);
    for (record &rec : recs) {
        if (rec.name == "lm_head.bias") {
            const float big = 1000.0f;
            memcpy(&rec.data[2 * sizeof(float)], &big, sizeof big);
        }
    }
    temp_file g(serialize(s, recs));
    r = run(main_gptj, params_for(g, "5 6", 10));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(between_markers(r.out), " 5  6  2 ");
    EXPECT_NE(r.out.find(" 2  <END|>\n\n\nmain_gptj: mem per token"), std::string::npos);
}

TEST(Driver, FailuresEndTheRunWithStatusOne) {
    temp_file f(model_bytes(spec_of("bloom")));

    // a prompt id the vocabulary lacks stops before the echo
    run_result r = run(main_bloom, params_for(f, "5 60 7", 4));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "main_bloom: prompt token id 60 is not in the vocabulary of 60 tokens\n");
    EXPECT_EQ(r.out.find("prompt:"), std::string::npos);
    r = run(main_bloom, params_for(f, "-1", 4));
    EXPECT_EQ(r.status, 1);

    // a file that does not load
    std::string bytes = model_bytes(spec_of("bloom"));
    bytes.resize(bytes.size() / 2);
    temp_file half(bytes);
    r = run(main_bloom, params_for(half, "5", 4));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\nmain_bloom: failed to load model from '" + half.path + "'\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("<|BEGIN>"), std::string::npos);
}

// Values the sampler or the window must survive; every run completes.
TEST(Driver, UnusualSamplingArgumentsStillRun) {
    temp_file f(model_bytes(spec_of("gptj")));
    struct row {
        const char *what;
        int repeat_last_n, top_k;
        float temp;
    };
    for (const row &w : {row{"empty window", 0, 40, 0.8f}, row{"negative window", -3, 40, 0.8f},
                         row{"window longer than the run", 1000, 40, 0.8f},
                         row{"window of 2^31 - 1", INT32_MAX, 40, 0.8f},
                         row{"top_k 0", 64, 0, 0.8f}, row{"top_k above the vocabulary", 64, 1000, 0.8f},
                         row{"top_k negative", 64, -7, 0.8f}, row{"temp 0", 64, 40, 0.0f}}) {
        SCOPED_TRACE(w.what);
        gpt_params p = params_for(f, "5 6 7", 6);
        p.repeat_last_n = w.repeat_last_n;
        p.top_k = w.top_k;
        p.temp = w.temp;
        const run_result r = run(main_gptj, p);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<int> ids = ids_of(r.out);
        EXPECT_TRUE(ids.size() == 9u || ids.back() == 2);
        for (int id : ids) {
            EXPECT_TRUE(id >= 0 && id < 60) << id;
        }
    }
}

// A vocabulary smaller than the warm-up batch still runs.
TEST(Driver, TinyVocabulary) {
    model_spec s = spec_of("bloom");
    s.hp.n_vocab = 3;
    temp_file f(model_bytes(s));
    const run_result r = run(main_bloom, params_for(f, "1 0", 5));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (int id : ids_of(r.out)) {
        EXPECT_TRUE(id >= 0 && id < 3);
    }
}

// The README's first command: make a small model, generate from it.
TEST(Program, MakesASmallModelAndGeneratesFromIt) {
    temp_file model("");
    const std::string bin = ENGINE_BIN_DIR;
    const command_result r = run_command(
        bin + "/gen_model gptj " + model.path +
        " --n_vocab 300 --n_embd 64 --n_head 4 --n_layer 2 --n_rot 8 --type q4_0 --seed 1 && " +
        bin + "/main gptj -m " + model.path + " -p \"17 4 250 96 3\" -n 20 -s 1234");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<int> ids = ids_of(r.out);
    ASSERT_GE(ids.size(), 6u);
    EXPECT_EQ(std::vector<int>(ids.begin(), ids.begin() + 5), (std::vector<int>{17, 4, 250, 96, 3}));
    EXPECT_TRUE(ids.size() == 25u || ids.back() == 2);
}

// The golden command lines, id for id, when the golden folder is at hand.
TEST(Program, GoldenCases) {
    const std::string dir = golden_dir();
    if (dir.empty() || std::system("python3 -c 1 >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "golden cases or python3 not found";
    }
    const command_result r = run_command(dir + "/check " + ENGINE_BIN_DIR + "/main");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" passed, 0 failed"), std::string::npos) << r.out;
}

// A window longer than the run is kept short; it penalises the same ids as
// one exactly one longer than all the ids the run feeds.
TEST(Driver, LongWindowPenalisesLikeTheFullOne) {
    temp_file f(model_bytes(spec_of("gptj")));
    gpt_params p = params_for(f, "5 6 7", 6);
    p.repeat_last_n = 3 + 6 + 1;
    const std::vector<int> exact = ids_of(run(main_gptj, p).out);
    p.repeat_last_n = INT32_MAX;
    EXPECT_EQ(ids_of(run(main_gptj, p).out), exact);
}

// Another program running main's loop a step at a time over a loaded model
// gets main's ids for the same seed and thread count.
TEST(Generation, StepsGiveMainsIds) {
    for (const family *fam : family_table()) {
        SCOPED_TRACE(fam->name);
        temp_file f(model_bytes(spec_of(fam->name, 1)));
        const gpt_params p = params_for(f, prompt_of(20), 12);
        const std::vector<int> want = ids_of(run(*fam, p).out);
        ASSERT_GE(want.size(), 21u);

        testing::internal::CaptureStdout();
        gpt_model m;
        ASSERT_TRUE(gpt_model_load(m, *fam, f.path, gpt_n_ctx));
        gpt_generation g;
        gpt_generation_start(g, m, p, whitespace_tokenize(p.prompt));
        std::vector<int> got;
        gpt_step step;
        while ((step = gpt_generation_step(g)) == GPT_STEP_BATCH) {
            got.insert(got.end(), g.batch.begin(), g.batch.end());
        }
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(step, GPT_STEP_END);
        EXPECT_EQ(got, want);

        // a further turn: its ids are fed, then up to n_predict more are drawn
        testing::internal::CaptureStdout();
        gpt_generation_feed(g, {7, 8, 9}, 4);
        got.clear();
        while (gpt_generation_step(g) == GPT_STEP_BATCH) {
            got.insert(got.end(), g.batch.begin(), g.batch.end());
        }
        testing::internal::GetCapturedStdout();
        ASSERT_GE(got.size(), 4u);
        EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 3), (std::vector<int>{7, 8, 9}));
        EXPECT_TRUE(got.size() == 7u || got.back() == 2);
    }
}

// Extra key/value memories let one pass serve several sequences; each gets
// the logits of its own pass in the model's memory.
TEST(Generation, ExtraMemoriesServeMoreSequences) {
    temp_file f(model_bytes(spec_of("gptj", 1)));
    testing::internal::CaptureStdout();
    gpt_model m;
    ASSERT_TRUE(gpt_model_load(m, gptj_family(), f.path, gpt_n_ctx));
    testing::internal::GetCapturedStdout();
    gpt_memories mem;
    ASSERT_TRUE(gpt_memories_alloc(m, 2, mem));
    const std::vector<int> a = {5, 6, 7, 8}, b = {9, 10};
    std::vector<std::vector<float>> together, alone_a, alone_b;
    size_t mpt = 0;
    ASSERT_TRUE(gpt_model_eval(m, 2, {{&a, 0, mem.keys[0], mem.values[0]}, {&b, 0, mem.keys[1], mem.values[1]}},
                               together, mpt));
    ASSERT_TRUE(gpt_model_eval(m, 2, {{&a, 0}}, alone_a, mpt));
    ASSERT_TRUE(gpt_model_eval(m, 2, {{&b, 0}}, alone_b, mpt));
    ASSERT_EQ(together.size(), 2u);
    EXPECT_EQ(together[0], alone_a[0]);
    EXPECT_EQ(together[1], alone_b[0]);
}
