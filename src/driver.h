// The generation drivers and the pieces they are made of: a loaded model of
// any family, extra key/value memories for more sequences, and main's
// generation loop one step at a time, so that another program gets exactly
// main's ids for the same seed and thread count.
#pragma once

#include "models/family.h"
#include "models/model_file.h"
#include "utils.h"

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

// The drivers of the three families; each returns the exit status.
int main_gptj(gpt_params params);
int main_gptneox(gpt_params params);
int main_bloom(gpt_params params);

// The driver of a family's row: main_<family> is this with its row.
int family_main(const family &f, gpt_params params);

// The context length every driver gives its loader.
const int gpt_n_ctx = 512;

// The most threads a run may ask for. Every graph execution runs on that many
// threads, which meet at every node: far more threads than processors make a
// run crawl, and beyond a few thousand the system refuses to start them at
// all. No machine this runs on has more processors.
const int gpt_max_threads = 512;

// A model of any family: its row, its record (owned, with its weights
// context) and its vocabulary.
struct gpt_model {
    const family *fam = nullptr;
    std::unique_ptr<family_model> record;
    gpt_vocab vocab;
    model_hparams hp; // as loaded, feed-forward width included

    gpt_model() = default;
    gpt_model(const gpt_model &) = delete;
    gpt_model &operator=(const gpt_model &) = delete;
    ~gpt_model();
};

// Releases the record and its weights context (safe on an empty model).
void gpt_model_free(gpt_model &m);

// Loads a file of family f with the family's loader and its printed lines;
// on failure the loader's line is on standard error and m holds no record.
// fd, when not -1, is the file already open at path (see model_file_open).
// memory_type is the key/value memory's element type (F32 or F16).
bool gpt_model_load(gpt_model &m, const family &f, const std::string &path, int n_ctx,
                    const model_progress &progress = nullptr, int fd = -1,
                    ggml_type memory_type = GGML_TYPE_F32);

// The family of a model file judged from its layout and tensor names, or
// nullptr with why.
const family *gpt_model_family(const std::string &path, std::string &why, int fd = -1);

// Key/value memories for extra sequences of a model, in one context of
// their own: each pair has the model's shape (n_embd * n_layer * n_ctx) and
// element type.
struct gpt_memories {
    ggml_context *ctx = nullptr;
    std::vector<ggml_tensor *> keys, values;

    gpt_memories() = default;
    gpt_memories(const gpt_memories &) = delete;
    gpt_memories &operator=(const gpt_memories &) = delete;
    ~gpt_memories();
};

bool gpt_memories_alloc(const gpt_model &m, int n, gpt_memories &out);

// One forward pass of several sequences: each entry's logits are those of
// its last id. key/value memories of none are the model's own.
bool gpt_model_eval(const gpt_model &m, int n_threads, const std::vector<eval_input> &seqs,
                    std::vector<std::vector<float>> &logits, size_t &mem_per_token);

// main's loop, a step at a time.
struct gpt_generation {
    const gpt_model *model = nullptr;
    gpt_params params;  // n_predict as clamped
    std::mt19937 rng;
    gpt_vocab::id stop_id = 2;

    std::vector<gpt_vocab::id> input;  // ids still to feed (the prompt first)
    size_t input_next = 0;             // the first of them not fed yet
    std::vector<gpt_vocab::id> batch;  // the ids of the last step, not evaluated yet
    std::vector<gpt_vocab::id> window; // the last repeat_last_n ids fed or drawn
    std::vector<float> logits;
    sampler_buffers sampler; // kept by the next run begun in this record
    size_t mem_per_token = 0;
    int n_past = 0;
    int n_drawn = 0;
    bool stopped = false; // the stop id ended the run

    int64_t t_sample_us = 0;
    int64_t t_predict_us = 0;
};

// The warm-up batch 0, 1, 2, 3 at position 0 in the model's own memory: it
// learns the memory per token, and its logits are what a run with no input
// draws its first id from.
void gpt_model_warmup(const gpt_model &model, int n_threads, std::vector<float> &logits,
                      size_t &mem_per_token);

// Prepares a run of model over the prompt ids (each inside the model's
// vocabulary): seeds the engine with params.seed, lowers n_predict to the
// context (0 for a negative count), runs the warm-up and fills the window
// with zeros.
void gpt_generation_start(gpt_generation &g, const gpt_model &model, const gpt_params &params,
                          const std::vector<gpt_vocab::id> &prompt);

// The same without a warm-up of its own: warmup_logits and mem_per_token are
// those of gpt_model_warmup at the run's thread count (a run that shares the
// model with others, whose memories the warm-up would overwrite).
void gpt_generation_begin(gpt_generation &g, const gpt_model &model, const gpt_params &params,
                          const std::vector<gpt_vocab::id> &prompt,
                          const std::vector<float> &warmup_logits, size_t mem_per_token);

enum gpt_step { GPT_STEP_BATCH, GPT_STEP_END, GPT_STEP_FAILED };

// One step of the loop: when there is a next batch, evaluates the last
// one, then takes up to n_batch + 1 ids of the input or draws one id, and
// returns GPT_STEP_BATCH with g.batch holding the ids to print. GPT_STEP_END
// when the input is fed and n_predict ids were drawn, or the last batch
// ended with the stop id; GPT_STEP_FAILED when an evaluation failed.
gpt_step gpt_generation_step(gpt_generation &g);

// The step in three parts, for a caller that evaluates several runs in one
// pass: when the run has not ended and g.batch is not empty, the caller
// evaluates g.batch at g.n_past, puts the scores of its last id in g.logits
// and calls gpt_generation_evaluated; then gpt_generation_advance.
bool gpt_generation_ended(const gpt_generation &g);
void gpt_generation_evaluated(gpt_generation &g);
gpt_step gpt_generation_advance(gpt_generation &g);

// Appends ids to feed after what the run holds and allows n_predict more
// draws, lowered so that every fed and drawn id fits the context (a turn of
// a conversation; the key/value memory keeps the earlier ones). The ids
// themselves must fit: a batch beyond the context fails its step.
void gpt_generation_feed(gpt_generation &g, const std::vector<gpt_vocab::id> &ids,
                         int n_predict);

// Flushes standard output (and closes it when close is set); on a failed
// write prints "<who>: cannot write standard output: <reason>" on standard
// error and returns false.
bool gpt_output_ok(const char *who, bool close = false);
