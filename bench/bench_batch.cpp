// Decoding steps of several sequences at once, as the server runs them: S
// sequences, each in its own key/value memory after a prompt of its own
// length, then passes of one new token per sequence. Reports the time of a
// pass and the tokens per second it gives, for each S, against one
// sequence's rate; with --profile, where a pass's time goes (by node kind
// and executor step, as bench_e2e --profile).
//
//   bench_batch --model FILE [--seqs 1,2,4,8] [--threads 4] [--gen N]
//               [--prompt N] [--profile]
#include "e2e_profile.h"
#include "timing.h"
#include "driver.h"
#include "models/model_file.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct options {
    std::string model;
    std::vector<int> seqs = {1, 2, 4, 8};
    int threads = 4;
    int gen = 32;    // passes timed per S
    int prompt = 32; // the first sequence's prompt; each next one 8 longer
    bool profile = false;
};

bool parse_list(const std::string &s, std::vector<int> &out) {
    out.clear();
    size_t at = 0;
    while (at <= s.size()) {
        const size_t comma = std::min(s.find(',', at), s.size());
        const int v = atoi(s.substr(at, comma - at).c_str());
        if (v < 1 || v > 64) {
            return false;
        }
        out.push_back(v);
        at = comma + 1;
    }
    return !out.empty();
}

bool parse_options(int argc, char **argv, options &o) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--profile") {
            o.profile = true;
        } else if (a == "--model" && has_value) {
            o.model = argv[++i];
        } else if (a == "--seqs" && has_value) {
            if (!parse_list(argv[++i], o.seqs)) {
                return false;
            }
        } else if (a == "--threads" && has_value) {
            o.threads = atoi(argv[++i]);
        } else if (a == "--gen" && has_value) {
            o.gen = atoi(argv[++i]);
        } else if (a == "--prompt" && has_value) {
            o.prompt = atoi(argv[++i]);
        } else {
            return false;
        }
    }
    return !o.model.empty() && o.threads >= 1 && o.gen >= 1 && o.prompt >= 1;
}

} // namespace

int main(int argc, char **argv) {
    options o;
    if (!parse_options(argc, argv, o)) {
        fprintf(stderr, "usage: %s --model FILE [--seqs 1,2,4,8] [--threads N] [--gen N] "
                        "[--prompt N] [--profile]\n",
                argv[0]);
        return 1;
    }
    std::string why;
    const family *fam = gpt_model_family(o.model, why);
    if (fam == nullptr) {
        fprintf(stderr, "bench_batch: %s\n", why.c_str());
        return 1;
    }
    const int S_max = *std::max_element(o.seqs.begin(), o.seqs.end());
    const int n_ctx = o.prompt + 8 * (S_max - 1) + o.gen + 1;
    gpt_model model;
    if (!gpt_model_load(model, *fam, o.model, n_ctx)) {
        return 1;
    }
    gpt_memories mem;
    if (S_max > 1 && !gpt_memories_alloc(model, S_max - 1, mem)) {
        fprintf(stderr, "bench_batch: cannot allocate %d key/value memories\n", S_max - 1);
        return 1;
    }
    const int n_vocab = model.hp.n_vocab;
    size_t mem_per_token = 0;
    std::vector<std::vector<float>> logits;

    printf("%s, %d threads, prompts of %d + 8 s tokens, %d passes per S\n", o.model.c_str(),
           o.threads, o.prompt, o.gen);
    printf("%4s %10s %12s %10s\n", "S", "ms/pass", "tokens/s", "x S=1");
    double one_rate = 0;
    for (int S : o.seqs) {
        // every sequence's prompt, in a pass of its own
        std::vector<eval_input> in(S);
        std::vector<std::vector<gpt_vocab::id>> ids(S);
        for (int s = 0; s < S; s++) {
            ids[s].resize(o.prompt + 8 * s);
            for (size_t i = 0; i < ids[s].size(); i++) {
                ids[s][i] = (gpt_vocab::id)((i * 7919 + s * 104729) % n_vocab);
            }
            in[s].ids = &ids[s];
            in[s].n_past = 0;
            in[s].key_memory = s == 0 ? nullptr : mem.keys[s - 1];
            in[s].value_memory = s == 0 ? nullptr : mem.values[s - 1];
            if (!gpt_model_eval(model, o.threads, {in[s]}, logits, mem_per_token)) {
                return 1;
            }
            in[s].n_past = (int)ids[s].size();
            ids[s] = {(gpt_vocab::id)(s % n_vocab)};
        }
        e2e_profile prof;
        if (o.profile) {
            prof.start(model.record->tensors);
        }
        std::vector<double> ms;
        for (int g = 0; g < o.gen; g++) {
            const double t0 = now_ms();
            if (!gpt_model_eval(model, o.threads, in, logits, mem_per_token)) {
                return 1;
            }
            ms.push_back(now_ms() - t0);
            if (o.profile) {
                prof.token(ms.back());
            }
            for (int s = 0; s < S; s++) {
                in[s].n_past++;
            }
        }
        e2e_profile::stop();
        const double m = median(ms);
        const double rate = S * 1000.0 / m;
        if (S == 1) {
            one_rate = rate;
        }
        printf("%4d %10.2f %12.1f %10.2f\n", S, m, rate, one_rate > 0 ? rate / one_rate : 0.0);
        if (o.profile) {
            prof.print(stdout, "S = " + std::to_string(S) + ", per pass");
        }
        fflush(stdout);
    }
    return 0;
}
