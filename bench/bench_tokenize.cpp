// Loading a GPT-2-sized vocabulary file and tokenizing a megabyte of text;
// BM_SampleDraw: one draw of the sampler over a 50,304-id vocabulary with a
// window of 64 (main's default) or 512 recent ids.
#include "utils.h"
#include "utils/word_split.h"
#include "../tests/vocab_fixture.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// The vocabulary file is written once, to the temporary directory.
const std::string &vocab_path() {
    // A function-local static runs this lambda on the first call only; later calls return the
    // stored path without writing again. The stream is closed when the lambda returns, so the JSON
    // is completely flushed before a caller can open the file.
    static const std::string path = [] {
        const auto p = std::filesystem::temp_directory_path() / "bench_tokenize_vocab.json";
        const generated_vocab g = make_gpt2_like_vocab(50257, 1234);
        // Binary mode keeps the generated bytes as they are, with no newline translation.
        std::ofstream f(p, std::ios::binary);
        f.write(g.json.data(), (std::streamsize)g.json.size());
        return p.string();
    }();
    return path;
}

const gpt_vocab &vocab() {
    // Built on first use from the file that vocab_path() writes, then shared by reference, so the
    // tokenizer benchmarks pay for loading at most once and not per iteration.
    static const gpt_vocab v = [] {
        gpt_vocab r;
        gpt_vocab_init(vocab_path(), r);
        return r;
    }();
    return v;
}

const std::string &text_1mb() {
    static const std::string t = make_sample_text(1 << 20, 5);
    return t;
}

void BM_JsonParse50k(benchmark::State &state) {
    // Fetched before the loop so that writing the file is not timed. Each iteration parses the
    // file again, and the result is destroyed inside the loop, so its teardown counts towards the
    // time.
    const std::string &path = vocab_path();
    for (auto _ : state) {
        auto m = json_parse(path);
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_JsonParse50k)->Unit(benchmark::kMillisecond);

void BM_SplitWords1MB(benchmark::State &state) {
    const std::string &t = text_1mb();
    for (auto _ : state) {
        auto w = gpt_split_words(t);
        benchmark::DoNotOptimize(w);
    }
    // Uses the real length of the text, so the rate stays right even if the generator does not
    // return exactly 1 << 20 bytes.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)t.size());
}
BENCHMARK(BM_SplitWords1MB)->Unit(benchmark::kMillisecond);

// The standard library's engine on the same text, for comparison (ordinary
// text has short runs, so it does not overflow the stack here).
void BM_SplitWordsRegex1MB(benchmark::State &state) {
    const std::string &t = text_1mb();
    for (auto _ : state) {
        auto w = gpt_split_words_regex(t);
        benchmark::DoNotOptimize(w);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)t.size());
}
BENCHMARK(BM_SplitWordsRegex1MB)->Unit(benchmark::kMillisecond);

void BM_GptTokenize1MB(benchmark::State &state) {
    const gpt_vocab &v = vocab();
    // Both references are taken ahead of the loop, which keeps the first-use construction of the
    // vocabulary and text out of the measurement.
    const std::string &t = text_1mb();
    for (auto _ : state) {
        auto ids = gpt_tokenize(v, t);
        benchmark::DoNotOptimize(ids);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)t.size());
}
BENCHMARK(BM_GptTokenize1MB)->Unit(benchmark::kMillisecond);

void BM_BloomTokenize1MB(benchmark::State &state) {
    const gpt_vocab &v = vocab();
    const std::string &t = text_1mb();
    for (auto _ : state) {
        auto ids = bloom_tokenize(v, t, true);
        benchmark::DoNotOptimize(ids);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)t.size());
}
BENCHMARK(BM_BloomTokenize1MB)->Unit(benchmark::kMillisecond);

// Short prompts: the per-call set-up over the vocabulary dominates.
void BM_GptTokenizePrompt(benchmark::State &state) {
    const gpt_vocab &v = vocab();
    const std::string prompt = " Once upon a time, the models were quantization tokenizer.";
    for (auto _ : state) {
        auto ids = gpt_tokenize(v, prompt);
        benchmark::DoNotOptimize(ids);
    }
}
BENCHMARK(BM_GptTokenizePrompt)->Unit(benchmark::kMicrosecond);

void BM_BloomTokenizePrompt(benchmark::State &state) {
    const gpt_vocab &v = vocab();
    const std::string prompt = " Once upon a time, the models were quantization tokenizer.";
    for (auto _ : state) {
        auto ids = bloom_tokenize(v, prompt, true);
        benchmark::DoNotOptimize(ids);
    }
}
BENCHMARK(BM_BloomTokenizePrompt)->Unit(benchmark::kMicrosecond);

void BM_SampleDraw(benchmark::State &state) {
    const int n_vocab = 50304;
    std::mt19937 rng(7);
    std::vector<float> logits(n_vocab);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    for (float &v : logits) {
        v = normal(rng);
    }
    std::vector<gpt_vocab::id> window((size_t)state.range(0));
    for (size_t i = 0; i < window.size(); i++) {
        window[i] = (gpt_vocab::id)((i * 7919) % n_vocab);
    }
    // the lists of one sampler, as a run keeps them from draw to draw
    sampler_buffers buffers;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sample_top_p_top_k_repeat_penalty(n_vocab, logits.data(), window,
                                                                   1.3, 40, 0.95, 0.8, rng, buffers));
    }
}
BENCHMARK(BM_SampleDraw)->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    vocab_path();
    // the loader's two progress lines, once, before the measurements
    vocab();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Only after the last benchmark, since BM_JsonParse50k opens the file in every iteration. The
    // call here just returns the stored path.
    std::remove(vocab_path().c_str());
    return 0;
}
