// The generation loop, written once over the family interface: load, warm up,
// feed the prompt in batches, sample and feed back one id at a time, print
// every id between the markers, report the figures.
#include "driver.h"

#include "ggml.h"
#include "models/bloom.h"
#include "models/family.h"
#include "models/gptj.h"
#include "models/gptneox.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace {

// The context length every driver gives its loader.
const int driver_n_ctx = 512;

// The most threads a run may ask for. Every graph execution starts that many
// threads, which busy-wait for one another at every node: far more threads
// than processors make a run crawl, and beyond a few thousand the system
// refuses to start them at all. No machine this runs on has more processors.
const int driver_max_threads = 512;

// Drops the oldest id of the window and appends id; an empty window stays empty.
void window_push(std::vector<gpt_vocab::id> &window, gpt_vocab::id id) {
    if (!window.empty()) {
        window.erase(window.begin());
        window.push_back(id);
    }
}

template <typename Model> int generate(const gpt_family<Model> &family, gpt_params params) {
    const char *name = family.driver_name;

    // refused before anything is loaded; 0 and negative counts leave the
    // choice to the executor
    if (params.n_threads > driver_max_threads) {
        fprintf(stderr, "%s: %d threads requested, at most %d are supported\n", name,
                params.n_threads, driver_max_threads);
        return 1;
    }

    ggml_time_init();
    const int64_t t_main_start_us = ggml_time_us();

    std::mt19937 rng(params.seed);

    int64_t t_load_us = 0;

    gpt_vocab vocab;
    Model model;

    {
        const int64_t t_start_us = ggml_time_us();
        if (!family.load(params.model, model, vocab, driver_n_ctx)) {
            fprintf(stderr, "%s: failed to load model from '%s'\n", name, params.model.c_str());
            if (model.ctx != nullptr) {
                ggml_free(model.ctx);
            }
            return 1;
        }
        t_load_us = ggml_time_us() - t_start_us;
    }

    int n_past = 0;

    int64_t t_sample_us = 0;
    int64_t t_predict_us = 0;

    std::vector<float> logits;

    const std::vector<gpt_vocab::id> embd_inp = whitespace_tokenize(params.prompt);

    // every id is looked up for the echo and gathered as an embedding row
    for (gpt_vocab::id id : embd_inp) {
        if (id < 0 || id >= model.n_vocab || vocab.id_to_token.count(id) == 0) {
            fprintf(stderr, "%s: prompt token id %d is not in the vocabulary of %d tokens\n", name,
                    id, model.n_vocab);
            ggml_free(model.ctx);
            return 1;
        }
    }

    // a negative count asks for nothing to be generated
    if (params.n_predict < 0) {
        params.n_predict = 0;
    }
    params.n_predict = std::min(params.n_predict, model.n_ctx - (int)embd_inp.size());

    printf("\n");
    printf("%s: prompt: '%s'\n", name, params.prompt.c_str());
    printf("%s: number of tokens in prompt = %zu\n", name, embd_inp.size());
    for (gpt_vocab::id id : embd_inp) {
        printf("%6d -> '%s'\n", id, vocab.id_to_token.at(id).c_str());
    }
    printf("\n");
    printf("sampling parameters: temp = %f, top_k = %d, top_p = %f, repeat_last_n = %i, "
           "repeat_penalty = %f\n",
           params.temp, params.top_k, params.top_p, params.repeat_last_n, params.repeat_penalty);
    printf("\n\n");

    std::vector<gpt_vocab::id> embd;

    // learn the arena bytes per token; a vocabulary of fewer than four ids
    // wraps the fixed warm-up ids into it
    size_t mem_per_token = 0;
    {
        std::vector<gpt_vocab::id> warmup = {0, 1, 2, 3};
        for (gpt_vocab::id &id : warmup) {
            id %= model.n_vocab;
        }
        family.eval(model, params.n_threads, 0, warmup, logits, mem_per_token);
    }

    // the last repeat_last_n ids fed or drawn; empty for 0 or less. The
    // sampler only asks whether an id is in the window, so a window longer
    // than the run is kept one longer than all the ids the run can feed: it
    // holds the same ids, padding zero included, without allocating the rest
    const size_t n_fed_max = embd_inp.size() + (size_t)params.n_predict;
    const size_t window = params.repeat_last_n > 0 ? (size_t)params.repeat_last_n : 0;
    std::vector<gpt_vocab::id> last_n_tokens(std::min(window, n_fed_max + 1));

    printf("\n<|BEGIN> ");

    for (int i = 0; i < (int)embd_inp.size() + params.n_predict; i++) {
        if (!embd.empty()) {
            const int64_t t_start_us = ggml_time_us();
            if (!family.eval(model, params.n_threads, n_past, embd, logits, mem_per_token)) {
                printf("Failed to predict\n");
                ggml_free(model.ctx);
                return 1;
            }
            t_predict_us += ggml_time_us() - t_start_us;
        }

        n_past += embd.size();
        embd.clear();

        if (i >= (int)embd_inp.size()) {
            // the prompt is consumed: draw from the scores of the last position
            if (logits.size() < (size_t)model.n_vocab) {
                fprintf(stderr, "%s: no logits to sample from\n", name);
                ggml_free(model.ctx);
                return 1;
            }
            const int64_t t_start_sample_us = ggml_time_us();
            const gpt_vocab::id id = sample_top_p_top_k_repeat_penalty(
                vocab, logits.data() + (logits.size() - model.n_vocab), last_n_tokens,
                params.repeat_penalty, params.top_k, params.top_p, params.temp, rng);
            window_push(last_n_tokens, id);
            t_sample_us += ggml_time_us() - t_start_sample_us;

            embd.push_back(id);
        } else {
            // up to n_batch + 1 prompt ids per evaluation
            for (int k = i; k < (int)embd_inp.size(); k++) {
                embd.push_back(embd_inp[k]);
                window_push(last_n_tokens, embd_inp[k]);
                if ((int)embd.size() > params.n_batch) {
                    break;
                }
            }
            i += embd.size() - 1;
        }

        for (gpt_vocab::id id : embd) {
            printf(" %d ", id);
        }
        fflush(stdout);

        if (embd.back() == 2) {
            break;
        }
    }

    printf(" <END|>\n");

    const int64_t t_main_end_us = ggml_time_us();

    printf("\n\n");
    printf("%s: mem per token = %8zu bytes\n", name, mem_per_token);
    printf("%s:     load time = %8.2f ms\n", name, t_load_us / 1000.0f);
    printf("%s:   sample time = %8.2f ms\n", name, t_sample_us / 1000.0f);
    printf("%s:  predict time = %8.2f ms / %.2f ms per token\n", name, t_predict_us / 1000.0f,
           t_predict_us / 1000.0f / n_past);
    printf("%s:    total time = %8.2f ms\n", name, (t_main_end_us - t_main_start_us) / 1000.0f);

    ggml_free(model.ctx);

    return 0;
}

} // namespace

int main_gptj(gpt_params params) {
    const gpt_family<gptj_model> family = {"main_gptj", gptj_model_load, gptj_eval};
    return generate(family, params);
}

int main_gptneox(gpt_params params) {
    const gpt_family<gptneox_model> family = {"main_gptneox", gptneox_model_load, gptneox_eval};
    return generate(family, params);
}

int main_bloom(gpt_params params) {
    const gpt_family<bloom_model> family = {"main_bloom", bloom_model_load, bloom_eval};
    return generate(family, params);
}
