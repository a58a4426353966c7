// One generation in text: main's loop over a prompt (its schedule, sampler
// and random engine, so the ids are main's for the same prompt ids, seed and
// thread count), each drawn id turned into the text a user sees by a text
// stream (stop strings, end of text, UTF-8 hold-back), and the checks that
// keep it inside the context. generate, its conversations and the server's
// slots all run text this way; a caller that evaluates several runs in one
// pass (the server) takes the step in its parts.
#pragma once

#include "driver.h"
#include "text/text_stream.h"
#include "text/text_tokenizer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The context length every text program used before models recorded their
// own, and what a model without a recorded length still gets.
const int text_default_n_ctx = 512;

// The context a text program sizes its key/value memory to: requested when
// it is positive, else the model's trained length (at most limit, the most a
// model of its size can hold), else the default. A request beyond the trained
// length is allowed; warning then says so, as it says when the trained length
// was cut to the limit.
int text_context_length(const text_tokenizer &tok, int requested, int limit, std::string &warning);

// A tokenizer for a model file without one: the bytes its own vocabulary
// gives every id, and no end of text. It encodes nothing.
void text_tokenizer_of_vocab(const gpt_model &model, const std::string &model_path, text_tokenizer &tok);

// Why a run (or a turn of a conversation) ended.
enum turn_end {
    TURN_GOING,
    TURN_END_OF_TEXT, // the model's end-of-text id
    TURN_STOP,        // a stop string
    TURN_LENGTH,      // n_predict ids were drawn
    TURN_CONTEXT,     // the context is full
    TURN_INTERRUPTED, // the caller ended it
};

// "stop" for an end of text or a stop string, "length" for the others.
const char *turn_finish_reason(turn_end end);

// Refuses a prompt that is empty or holds an id outside the vocabulary.
bool text_prompt_check(const std::vector<int32_t> &prompt, int32_t n_vocab, std::string &err);

// A seed from the system's entropy source (not negative), for a run that
// is given none.
int32_t text_random_seed();

// A stop string that is not valid UTF-8 could end a text inside a character.
bool text_stop_check(const std::string &stop, std::string &err);

enum text_event {
    TEXT_PIECE,  // a step: text to write (possibly empty), and the drawn id or -1
    TEXT_DONE,   // the run ended (end says why), with its last text
    TEXT_FAILED, // an evaluation failed
};

struct text_run {
    const gpt_model *model = nullptr;
    const text_tokenizer *tok = nullptr;
    text_options options;
    int n_predict = 0; // ids drawn per turn at most, as asked
    gpt_generation gen;
    std::unique_ptr<text_stream> stream; // of the current turn
    bool active = false;                 // a turn is under way
    turn_end end = TURN_GOING;           // how the last turn ended

    // figures over the whole run
    int64_t n_prompt = 0, n_generated = 0;
    int64_t t_prompt_us = 0, t_generate_us = 0;
    bool batch_is_input = false; // the pending batch holds fed ids, not a drawn one
};

// Prepares a run of prompt on a loaded model; params.seed must be resolved
// (not negative). The first form runs the driver's warm-up itself; the
// second takes the warm-up's logits and memory per token (a run that shares
// the model with others). An empty prompt starts no turn.
void text_run_start(text_run &r, const gpt_model &model, const text_tokenizer &tok,
                    const gpt_params &params, const text_options &options,
                    const std::vector<int32_t> &prompt);
void text_run_begin(text_run &r, const gpt_model &model, const text_tokenizer &tok,
                    const gpt_params &params, const text_options &options,
                    const std::vector<int32_t> &prompt, const std::vector<float> &warmup_logits,
                    size_t mem_per_token);

// Starts a turn with more ids after what the run holds, drawing at most
// r.n_predict more (lowered to the context). False, with a message, when
// they leave no room for an answer.
bool text_run_feed(text_run &r, const std::vector<int32_t> &ids, std::string &err);

// The ids the context holds or will hold once the turn is fed, and its size.
int text_run_held(const text_run &r);
int text_run_context(const text_run &r);

// Forgets every turn (the random engine goes on): an empty context.
void text_run_reset(text_run &r);

// One step of the current turn: evaluates the pending ids and takes the next.
text_event text_run_step(text_run &r, std::string &text, int32_t &id);

// The step in parts, for a caller that evaluates many runs in one pass:
// while text_run_pending holds, it evaluates r.gen.batch at r.gen.n_past,
// puts the scores of its last id in r.gen.logits and calls
// gpt_generation_evaluated; then text_run_advance takes the next ids.
bool text_run_pending(const text_run &r);
text_event text_run_advance(text_run &r, std::string &text, int32_t &id);

// Ends the current turn where it is: the text it still holds. why is
// TURN_INTERRUPTED or TURN_LENGTH.
std::string text_run_interrupt(text_run &r, turn_end why = TURN_INTERRUPTED);
