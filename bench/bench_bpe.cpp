// The tools' byte-level BPE encoder (tokenize encode):
//  - BM_BpeText: a megabyte of words with GPT-2 splitting.
//  - BM_BpeAddedTokens: the same text with N plain added tokens that all
//    begin with '<', and many '<' in the text: finding them must cost the
//    text's length, not that times N.
//  - BM_BpeOneWord: a single word of N MiB ("aaaa..."), the longest piece an
//    encoder must hold; peak_rss_mib is the process's peak resident memory
//    after the run (run it alone, with --benchmark_filter, to read it).
#include "text/bpe.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

std::string escaped(const std::string &t) {
    std::string e;
    for (char c : t) {
        if (c == '"' || c == '\\') {
            e += '\\';
        }
        e += c;
    }
    return e;
}

// Every byte, merges joining runs of 'a' (a+a, aa+aa, ... up to 64) and
// "th", "he", "the", and n_added plain added tokens "<tok_0>", "<tok_1>", ...
bpe_tokenizer make_tokenizer(int n_added) {
    std::string vocab, merges, added;
    int id = 0;
    auto add = [&](const std::string &t) {
        vocab += (id ? "," : "") + std::string("\"") + escaped(t) + "\":" + std::to_string(id);
        id++;
    };
    for (int b = 0; b < 256; b++) {
        add(bpe_byte_char((unsigned char)b));
    }
    auto merge = [&](const std::string &a, const std::string &b) {
        add(a + b);
        merges += (merges.empty() ? "" : ",") + std::string("[\"") + escaped(a) + "\",\"" + escaped(b) + "\"]";
    };
    for (std::string a = "a"; a.size() < 64; a += a) {
        merge(a, a);
    }
    merge("t", "h");
    merge("h", "e");
    merge("th", "e");
    for (int i = 0; i < n_added; i++) {
        added += (i ? "," : "") + std::string("{\"id\":") + std::to_string(id + i) +
                 ",\"content\":\"<tok_" + std::to_string(i) + ">\",\"special\":false}";
    }
    const std::string json = "{\"model\":{\"type\":\"BPE\",\"vocab\":{" + vocab + "},\"merges\":[" + merges +
                             "]},\"pre_tokenizer\":{\"type\":\"ByteLevel\",\"add_prefix_space\":false},"
                             "\"added_tokens\":[" + added + "]}";
    const auto path = std::filesystem::temp_directory_path() /
                      ("bench_bpe_" + std::to_string(n_added) + ".json");
    std::ofstream(path, std::ios::binary) << json;
    bpe_tokenizer tok;
    std::string err;
    if (!bpe_load(path.string(), tok, err)) {
        fprintf(stderr, "bench_bpe: %s\n", err.c_str());
        std::abort();
    }
    std::filesystem::remove(path);
    return tok;
}

// About a megabyte of words, every tenth one a '<' and every hundredth an
// added token.
const std::string &text_1mb() {
    static const std::string t = [] {
        const char *words[] = {"the", "a", "aaaa", "of", "and", "to", "in", "is", "that", "it"};
        std::mt19937 rng(1);
        std::string s;
        for (int i = 0; s.size() < (1u << 20); i++) {
            s += i % 10 == 0 ? " <" : " ";
            s += i % 100 == 0 ? "<tok_" + std::to_string(rng() % 100) + ">" : words[rng() % 10];
        }
        return s;
    }();
    return t;
}

void encode(benchmark::State &state, const bpe_tokenizer &tok, const std::string &text) {
    std::vector<int32_t> ids;
    std::string err;
    for (auto _ : state) {
        if (!bpe_encode(tok, text, ids, err)) {
            state.SkipWithError(err.c_str());
            return;
        }
        benchmark::DoNotOptimize(ids.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
    state.counters["ids"] = (double)ids.size();
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    state.counters["peak_rss_mib"] = (double)ru.ru_maxrss / 1024.0;
}

void BM_BpeText(benchmark::State &state) {
    static const bpe_tokenizer tok = make_tokenizer(0);
    encode(state, tok, text_1mb());
}
BENCHMARK(BM_BpeText)->Unit(benchmark::kMillisecond);

void BM_BpeAddedTokens(benchmark::State &state) {
    const bpe_tokenizer tok = make_tokenizer((int)state.range(0));
    encode(state, tok, text_1mb());
}
BENCHMARK(BM_BpeAddedTokens)->Arg(100)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_BpeOneWord(benchmark::State &state) {
    static const bpe_tokenizer tok = make_tokenizer(0);
    const std::string word((size_t)state.range(0) << 20, 'a');
    encode(state, tok, word);
}
BENCHMARK(BM_BpeOneWord)->Arg(8)->Arg(40)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
