// A conversation with a model in text: turns of text fed to the model, each
// followed by generated text, over the driver's generation loop (main's
// schedule and sampler, so a first turn draws exactly the ids main draws for
// the same prompt ids, seed and thread count). The key/value memory keeps
// every earlier turn; nothing is evaluated twice.
#pragma once

#include "driver.h"
#include "text/text_stream.h"
#include "text/text_tokenizer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Why a turn ended.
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

struct text_session {
    const gpt_model *model = nullptr;
    const text_tokenizer *tok = nullptr;
    text_options options;
    int n_predict = 0; // ids drawn per turn at most
    gpt_generation gen;
    std::unique_ptr<text_stream> stream; // of the current turn
    bool active = false;                 // a turn is under way
    turn_end end = TURN_GOING;           // how the last turn ended

    // figures over the whole session
    int64_t n_prompt = 0, n_generated = 0;
    int64_t t_prompt_us = 0, t_generate_us = 0;
    bool batch_is_input = false; // the pending batch holds fed ids, not a drawn one
};

// Prepares a session on a loaded model (the driver's warm-up included) and,
// when prompt is not empty, its first turn. params.n_predict is the most ids
// each turn draws; params.seed must be resolved (not negative).
bool text_session_start(text_session &s, const gpt_model &model, const text_tokenizer &tok,
                        const gpt_params &params, const text_options &options,
                        const std::vector<int32_t> &prompt, std::string &err);

// Starts a turn with more ids after what the session holds. False, with a
// message, when they leave no room in the context for an answer.
bool text_session_feed(text_session &s, const std::vector<int32_t> &ids, std::string &err);

// The ids the context holds or will hold once the turn is fed, and its size.
int text_session_held(const text_session &s);
int text_session_context(const text_session &s);

// Forgets every turn (the random engine goes on): an empty context.
void text_session_reset(text_session &s);

enum text_event {
    TEXT_PIECE,  // a step: text to write (possibly empty), and the drawn id or -1
    TEXT_DONE,   // the turn ended (s.end says why), with its last text
    TEXT_FAILED, // an evaluation failed (it printed why)
};

// One step of the current turn.
text_event text_session_step(text_session &s, std::string &text, int32_t &id);

// Ends the current turn where it is (an interrupted answer): the text it
// still holds.
std::string text_session_interrupt(text_session &s);
