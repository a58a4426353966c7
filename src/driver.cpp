// The generation loop, written once over the family table: load, warm up,
// feed the prompt in batches, sample and feed back one id at a time, print
// every id between the markers, report the figures.
#include "driver.h"

#include "ggml.h"
#include "models/bloom.h"
#include "models/eval_common.h"
#include "models/gptj.h"
#include "models/gptneox.h"
#include "models/model_file.h"
#include "utils/stdout_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Drops the oldest id of the window and appends id; an empty window stays empty.
void window_push(std::vector<gpt_vocab::id> &window, gpt_vocab::id id) {
    if (!window.empty()) {
        window.erase(window.begin());
        window.push_back(id);
    }
}

// The window's length for a run that feeds at most n_fed ids. The sampler
// only asks whether an id is in the window, so a window longer than the run
// is kept one longer than all the ids the run can feed: it holds the same
// ids, padding zero included, without allocating the rest.
size_t window_length(int repeat_last_n, size_t n_fed) {
    const size_t window = repeat_last_n > 0 ? (size_t)repeat_last_n : 0;
    return std::min(window, n_fed + 1);
}

} // namespace

// ---------------------------------------------------------------- models

gpt_model::~gpt_model() { gpt_model_free(*this); }

void gpt_model_free(gpt_model &m) {
    m.record.reset();
}

bool gpt_model_load(gpt_model &m, const family &f, const std::string &path, int n_ctx,
                    const model_progress &progress, int fd, ggml_type memory_type) {
    gpt_model_free(m);
    m.fam = &f;
    m.record.reset(new family_model);
    m.record->memory_type = memory_type;
    m.vocab = gpt_vocab();
    if (!model_load(f, path, *m.record, m.vocab, n_ctx, progress, fd)) {
        gpt_model_free(m);
        return false;
    }
    m.hp = m.record->hp;
    std::string why;
    f.derive(m.hp, why);
    return true;
}

const family *gpt_model_family(const std::string &path, std::string &why, int fd) {
    return model_file_family(path, why, fd);
}

gpt_memories::~gpt_memories() {
    if (ctx != nullptr) {
        ggml_free(ctx);
    }
}

bool gpt_memories_alloc(const gpt_model &m, int n, gpt_memories &out) {
    if (out.ctx != nullptr) {
        ggml_free(out.ctx);
    }
    out.ctx = nullptr;
    out.keys.clear();
    out.values.clear();
    // the loader kept the memory's elements within 32 bits
    const uint64_t elements = (uint64_t)family_kv_width(m.hp) * m.hp.n_layer * m.hp.n_ctx;
    if (m.record == nullptr) {
        return false;
    }
    const ggml_type type = m.record->memory_type;
    const uint64_t per_pair = family_memories_bytes(m.hp, type);
    if (n < 0 || per_pair == UINT64_MAX || (uint64_t)n > SIZE_MAX / per_pair) {
        return false;
    }
    const uint64_t size = (uint64_t)n * per_pair;
    ggml_init_params params = {(size_t)size, nullptr};
    out.ctx = ggml_init(params);
    if (out.ctx == nullptr) {
        return false;
    }
    for (int i = 0; i < n; i++) {
        out.keys.push_back(ggml_new_tensor_1d(out.ctx, type, (int)elements));
        out.values.push_back(ggml_new_tensor_1d(out.ctx, type, (int)elements));
        family_clear_memory(out.keys.back());
        family_clear_memory(out.values.back());
    }
    return true;
}

bool gpt_model_eval(const gpt_model &m, int n_threads, const std::vector<eval_input> &seqs,
                    std::vector<std::vector<float>> &logits, size_t &mem_per_token) {
    return family_eval(*m.fam, *m.record, n_threads, seqs, logits, mem_per_token);
}

// ---------------------------------------------------------------- generation

void gpt_model_warmup(const gpt_model &model, int n_threads, std::vector<float> &logits,
                      size_t &mem_per_token) {
    // a vocabulary of fewer than four ids wraps the fixed warm-up ids into it
    std::vector<gpt_vocab::id> warmup = {0, 1, 2, 3};
    for (gpt_vocab::id &id : warmup) {
        id %= model.hp.n_vocab;
    }
    mem_per_token = 0;
    family_eval_one(*model.fam, *model.record, n_threads, 0, warmup, logits, mem_per_token);
}

void gpt_generation_start(gpt_generation &g, const gpt_model &model, const gpt_params &params,
                          const std::vector<gpt_vocab::id> &prompt) {
    std::vector<float> logits;
    size_t mem_per_token = 0;
    gpt_model_warmup(model, params.n_threads, logits, mem_per_token);
    // the first batch of the input: up to n_batch + 1 ids
    const int first = (int)std::min<size_t>(prompt.size(), (size_t)std::max(0, params.n_batch) + 1);
    family_prefault(*model.fam, *model.record, params.n_threads, first, mem_per_token);
    gpt_generation_begin(g, model, params, prompt, logits, mem_per_token);
}

void gpt_generation_begin(gpt_generation &g, const gpt_model &model, const gpt_params &params,
                          const std::vector<gpt_vocab::id> &prompt,
                          const std::vector<float> &warmup_logits, size_t mem_per_token) {
    sampler_buffers sampler = std::move(g.sampler);
    g = gpt_generation();
    g.sampler = std::move(sampler);
    g.model = &model;
    g.params = params;
    g.rng.seed((std::mt19937::result_type)params.seed);
    g.input = prompt;
    g.logits = warmup_logits;
    g.mem_per_token = mem_per_token;

    // a negative count asks for nothing to be generated
    g.params.n_predict = std::max(0, g.params.n_predict);
    g.params.n_predict = std::min(g.params.n_predict, model.hp.n_ctx - (int)prompt.size());

    g.window.assign(window_length(params.repeat_last_n, prompt.size() + g.params.n_predict), 0);
}

bool gpt_generation_ended(const gpt_generation &g) {
    return g.stopped || (g.input_next >= g.input.size() && g.n_drawn >= g.params.n_predict);
}

void gpt_generation_evaluated(gpt_generation &g) {
    g.n_past += (int)g.batch.size();
    g.batch.clear();
}

gpt_step gpt_generation_step(gpt_generation &g) {
    if (gpt_generation_ended(g)) {
        return GPT_STEP_END;
    }
    const gpt_model &m = *g.model;
    if (!g.batch.empty()) {
        const int64_t t_start_us = ggml_time_us();
        if (!family_eval_one(*m.fam, *m.record, g.params.n_threads, g.n_past, g.batch, g.logits,
                             g.mem_per_token)) {
            return GPT_STEP_FAILED;
        }
        g.t_predict_us += ggml_time_us() - t_start_us;
        gpt_generation_evaluated(g);
    }
    return gpt_generation_advance(g);
}

gpt_step gpt_generation_advance(gpt_generation &g) {
    const gpt_model &m = *g.model;
    if (g.input_next >= g.input.size()) {
        // the input is fed: draw from the scores of the last position
        if (g.logits.size() != (size_t)m.hp.n_vocab) {
            return GPT_STEP_FAILED;
        }
        const int64_t t_start_us = ggml_time_us();
        const gpt_vocab::id id = sample_top_p_top_k_repeat_penalty(
            m.hp.n_vocab, g.logits.data(), g.window, g.params.repeat_penalty, g.params.top_k,
            g.params.top_p, g.params.temp, g.rng, g.sampler);
        window_push(g.window, id);
        g.t_sample_us += ggml_time_us() - t_start_us;
        g.batch.push_back(id);
        g.n_drawn++;
    } else {
        // up to n_batch + 1 input ids per evaluation
        while (g.input_next < g.input.size()) {
            const gpt_vocab::id id = g.input[g.input_next++];
            g.batch.push_back(id);
            window_push(g.window, id);
            if ((int)g.batch.size() > g.params.n_batch) {
                break;
            }
        }
    }
    g.stopped = g.batch.back() == g.stop_id;
    return GPT_STEP_BATCH;
}

void gpt_generation_feed(gpt_generation &g, const std::vector<gpt_vocab::id> &ids, int n_predict) {
    g.input.insert(g.input.end(), ids.begin(), ids.end());
    g.stopped = false;
    const int held = g.n_past + (int)g.batch.size() + (int)(g.input.size() - g.input_next);
    g.n_drawn = 0;
    g.params.n_predict = std::max(0, std::min(n_predict, g.model->hp.n_ctx - held));
    // the window keeps the same ids as one of its full length
    const size_t fed = (size_t)g.n_past + g.batch.size() + (g.input.size() - g.input_next) +
                       (size_t)g.params.n_predict;
    const size_t length = window_length(g.params.repeat_last_n, fed);
    if (length > g.window.size()) {
        g.window.insert(g.window.begin(), length - g.window.size(), 0);
    }
}

bool gpt_output_ok(const char *who, bool close) {
    std::string error;
    if (close ? !gpt_close_stdout(error) : !gpt_flush_stdout(error)) {
        fprintf(stderr, "%s: %s\n", who, error.c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- the driver

int family_main(const family &f, gpt_params params) {
    const std::string driver_name = family_driver_name(f);
    const char *name = driver_name.c_str();

    // refused before anything is loaded; 0 and negative counts leave the
    // choice to the executor
    if (params.n_threads > gpt_max_threads) {
        fprintf(stderr, "%s: %d threads requested, at most %d are supported\n", name,
                params.n_threads, gpt_max_threads);
        return 1;
    }

    // every thread the run computes with, started before anything is loaded
    if (!ggml_threads_reserve(params.n_threads)) {
        fprintf(stderr, "%s: cannot start %d threads\n", name,
                params.n_threads > 0 ? params.n_threads : GGML_DEFAULT_N_THREADS);
        return 1;
    }

    ggml_time_init();
    const int64_t t_main_start_us = ggml_time_us();

    // the prompt is read and checked against the context before the model
    // is loaded
    const std::vector<gpt_vocab::id> embd_inp = whitespace_tokenize(params.prompt);
    if (embd_inp.size() > (size_t)gpt_n_ctx) {
        fprintf(stderr, "%s: prompt of %zu ids exceeds the context of %d\n", name,
                embd_inp.size(), gpt_n_ctx);
        return 1;
    }

    gpt_model model;
    int64_t t_load_us = 0;
    {
        const int64_t t_start_us = ggml_time_us();
        if (!gpt_model_load(model, f, params.model, gpt_n_ctx)) {
            fprintf(stderr, "%s: failed to load model from '%s'\n", name, params.model.c_str());
            return 1;
        }
        t_load_us = ggml_time_us() - t_start_us;
    }

    // every id is looked up for the echo and gathered as an embedding row;
    // the loader gave the vocabulary an entry for every id of the model
    for (gpt_vocab::id id : embd_inp) {
        if (id < 0 || id >= model.hp.n_vocab) {
            fprintf(stderr, "%s: prompt token id %d is not in the vocabulary of %d tokens\n", name,
                    id, model.hp.n_vocab);
            return 1;
        }
    }

    printf("\n");
    printf("%s: prompt: '%s'\n", name, params.prompt.c_str());
    printf("%s: number of tokens in prompt = %zu\n", name, embd_inp.size());
    for (gpt_vocab::id id : embd_inp) {
        printf("%6d -> '%s'\n", id, model.vocab.id_to_token.at(id).c_str());
    }
    printf("\n");
    printf("sampling parameters: temp = %f, top_k = %d, top_p = %f, repeat_last_n = %i, "
           "repeat_penalty = %f\n",
           params.temp, params.top_k, params.top_p, params.repeat_last_n, params.repeat_penalty);
    printf("\n\n");

    gpt_generation g;
    gpt_generation_start(g, model, params, embd_inp);

    printf("\n<|BEGIN> ");

    gpt_step step;
    while ((step = gpt_generation_step(g)) == GPT_STEP_BATCH) {
        for (gpt_vocab::id id : g.batch) {
            printf(" %d ", id);
        }
        if (!gpt_output_ok(name)) {
            return 1;
        }
    }
    if (step == GPT_STEP_FAILED) {
        printf("Failed to predict\n");
        return 1;
    }

    printf(" <END|>\n");

    const int64_t t_main_end_us = ggml_time_us();

    // nothing evaluated in the loop (the prompt fits one batch and nothing is
    // drawn) makes a per-token time of 0
    const float t_predict_ms = g.t_predict_us / 1000.0f;
    printf("\n\n");
    printf("%s: mem per token = %8zu bytes\n", name, g.mem_per_token);
    printf("%s:     load time = %8.2f ms\n", name, t_load_us / 1000.0f);
    printf("%s:   sample time = %8.2f ms\n", name, g.t_sample_us / 1000.0f);
    printf("%s:  predict time = %8.2f ms / %.2f ms per token\n", name, t_predict_ms,
           g.n_past > 0 ? t_predict_ms / g.n_past : 0.0f);
    printf("%s:    total time = %8.2f ms\n", name, (t_main_end_us - t_main_start_us) / 1000.0f);
    return 0;
}

int main_gptj(gpt_params params) { return family_main(gptj_family(), params); }
int main_gptneox(gpt_params params) { return family_main(gptneox_family(), params); }
int main_bloom(gpt_params params) { return family_main(bloom_family(), params); }
