/*
 * Runs a generation as turns of visible text. Starting a run prepares r.gen and then the run's own
 * fields; a prompt or text_run_feed opens a turn, and each step passes a drawn id through the
 * turn's stream until an end id, a stop string, the length or the context closes it. text_run_step
 * evaluates and takes ids in one call, while text_run_pending and text_run_advance leave the
 * evaluation to the caller; both ways share the same helpers. The run only points to the model and
 * tokenizer, which must outlive it.
 */
#include "text/text_run.h"

#include "ggml.h"
#include "utils/parse_number.h"

#include <algorithm>
#include <cstdio>
#include <random>

int text_context_length(const text_tokenizer &tok, int requested, int limit, std::string &warning) {
    warning.clear();
    if (requested <= 0) {
        if (tok.n_ctx_trained <= 0) {
            return text_default_n_ctx;
        }
        // Only the trained length is held to limit: 131072 with a limit of 8192 gives 8192 and a
        // warning, while a positive request is returned unchanged.
        if (limit > 0 && tok.n_ctx_trained > limit) {
            warning = "the model was trained with a context of " + std::to_string(tok.n_ctx_trained) +
                      " tokens, more than a model of its size can hold: using " + std::to_string(limit);
            return limit;
        }
        return tok.n_ctx_trained;
    }
    if (tok.n_ctx_trained > 0 && requested > tok.n_ctx_trained) {
        warning = "a context of " + std::to_string(requested) + " tokens is longer than the " +
                  std::to_string(tok.n_ctx_trained) +
                  " the model was trained with: text beyond that may be poor";
    }
    return requested;
}

void text_tokenizer_of_vocab(const gpt_model &model, const std::string &model_path, text_tokenizer &tok) {
    tok = text_tokenizer();
    tok.n_vocab = model.hp.n_vocab;
    tok.sized = true;
    tok.where = "the vocabulary of '" + model_path + "'";
    for (int32_t id = 0; id < model.hp.n_vocab; id++) {
        const auto it = model.vocab.id_to_token.find(id);
        // A gap in the vocabulary still gets an entry, so that positions stay equal to ids: with
        // id 1 missing, id 2 is still at index 2.
        tok.bpe.id_text.push_back(it != model.vocab.id_to_token.end() ? it->second : "");
        tok.bpe.known.push_back(true);
    }
}

const char *turn_finish_reason(turn_end end) {
    return end == TURN_END_OF_TEXT || end == TURN_STOP ? "stop" : "length";
}

bool text_prompt_check(const std::vector<int32_t> &prompt, int32_t n_vocab, std::string &err) {
    if (prompt.empty()) {
        err = "the prompt is empty";
        return false;
    }
    for (int32_t id : prompt) {
        if (id < 0 || id >= n_vocab) {
            err = "token id " + std::to_string(id) + " is outside the model's vocabulary of " +
                  std::to_string(n_vocab) + " tokens";
            return false;
        }
    }
    return true;
}

int32_t text_random_seed() {
    std::random_device rd;
    // Clearing the top bit keeps the seed between 0 and 2147483647.
    return (int32_t)(rd() & 0x7fffffff);
}

bool text_stop_check(const std::string &stop, std::string &err) {
    if (!utf8_valid(stop)) {
        // the bytes beyond ASCII written out, as none of them can be shown
        std::string shown;
        // The byte is unsigned so that 0xc3 prints as two hex digits; a negative char would be
        // widened to ffffffc3.
        for (unsigned char c : stop) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            shown += c < 0x80 ? gpt_quote_text(std::string(1, (char)c)) : std::string(hex);
        }
        err = "the stop string '" + shown + "'" + " is not valid UTF-8: a text could end inside a character";
        return false;
    }
    return true;
}

namespace {

// Each turn gets a new stream, so no held-back text or reached end carries over; r.tok and
// r.options must be set before.
void begin_turn(text_run &r) {
    r.stream.reset(new text_stream(*r.tok, r.options));
    r.active = true;
    r.end = TURN_GOING;
}

// Called after the driver's start or begin, since it sets stop_id in the generation they prepare.
void init(text_run &r, const gpt_model &model, const text_tokenizer &tok, const gpt_params &params,
          const text_options &options, const std::vector<int32_t> &prompt) {
    r.model = &model;
    r.tok = &tok;
    r.options = options;
    r.n_predict = params.n_predict;
    r.active = false;
    r.end = TURN_GOING;
    r.n_prompt = r.n_generated = 0;
    r.t_prompt_us = r.t_generate_us = 0;
    r.batch_is_input = false;
    r.gen.stop_id = -1; // the text's own end ids end a turn
    if (!prompt.empty()) {
        r.n_prompt += (int64_t)prompt.size();
        begin_turn(r);
    }
}

// The ids the last advance took: fed ids, or a drawn one and its text.
text_event taken(text_run &r, int drawn_before, std::string &text, int32_t &id) {
    gpt_generation &g = r.gen;
    // An unchanged draw count means the batch was filled from the input, and id stays -1;
    // otherwise its last id was just drawn.
    r.batch_is_input = g.n_drawn == drawn_before;
    if (r.batch_is_input) {
        return TEXT_PIECE;
    }
    id = g.batch.back();
    r.n_generated++;
    std::string err;
    r.stream->push(id, text, err); // a drawn id is inside the model's vocabulary
    switch (r.stream->end()) {
    case TEXT_END_OF_TEXT: r.end = TURN_END_OF_TEXT; break;
    case TEXT_STOP: r.end = TURN_STOP; break;
    case TEXT_GOING: return TEXT_PIECE;
    }
    r.active = false;
    return TEXT_DONE;
}

// The turn ends at its length or at the end of the context.
text_event ended(text_run &r, std::string &text) {
    r.active = false;
    // A turn that meets both limits at once reports TURN_CONTEXT.
    r.end = text_run_held(r) >= text_run_context(r) ? TURN_CONTEXT : TURN_LENGTH;
    text = r.stream->finish();
    return TEXT_DONE;
}

} // namespace

void text_run_start(text_run &r, const gpt_model &model, const text_tokenizer &tok,
                    const gpt_params &params, const text_options &options,
                    const std::vector<int32_t> &prompt) {
    gpt_generation_start(r.gen, model, params, prompt);
    init(r, model, tok, params, options, prompt);
}

void text_run_begin(text_run &r, const gpt_model &model, const text_tokenizer &tok,
                    const gpt_params &params, const text_options &options,
                    const std::vector<int32_t> &prompt, const std::vector<float> &warmup_logits,
                    size_t mem_per_token) {
    gpt_generation_begin(r.gen, model, params, prompt, warmup_logits, mem_per_token);
    init(r, model, tok, params, options, prompt);
}

int text_run_held(const text_run &r) {
    const gpt_generation &g = r.gen;
    // Ids evaluated, waiting in the batch and not yet taken from the input: 8 past, 1 in the batch
    // and 5 unread make 14.
    return g.n_past + (int)g.batch.size() + (int)(g.input.size() - g.input_next);
}

int text_run_context(const text_run &r) { return r.model->hp.n_ctx; }

bool text_run_feed(text_run &r, const std::vector<int32_t> &ids, std::string &err) {
    const int room = text_run_context(r) - text_run_held(r);
    // One place must stay free for an answer: with 500 of 512 held, 11 ids fit and 12 are refused.
    // The signed cast makes a negative room refuse as well.
    if ((int64_t)ids.size() >= room) {
        err = "the context of " + std::to_string(text_run_context(r)) + " tokens is full";
        return false;
    }
    gpt_generation_feed(r.gen, ids, r.n_predict);
    r.n_prompt += (int64_t)ids.size();
    begin_turn(r);
    return true;
}

void text_run_reset(text_run &r) {
    // The engine is saved across the new start and put back, so later draws go on from where it
    // stood instead of starting over from the seed. The token and time totals stay, as they cover
    // the whole run.
    const std::mt19937 rng = r.gen.rng;
    gpt_params params = r.gen.params;
    params.n_predict = r.n_predict;
    gpt_generation_start(r.gen, *r.model, params, {});
    r.gen.stop_id = -1;
    r.gen.rng = rng;
    r.active = false;
    r.end = TURN_GOING;
    r.batch_is_input = false;
}

text_event text_run_step(text_run &r, std::string &text, int32_t &id) {
    text.clear();
    id = -1;
    if (!r.active) {
        return TEXT_DONE;
    }
    gpt_generation &g = r.gen;
    if (gpt_generation_ended(g)) {
        return ended(r, text);
    }
    const int drawn = g.n_drawn;
    // Read before the step, because taken overwrites it for the next batch while the elapsed time
    // belongs to this one.
    const bool evaluates_input = r.batch_is_input;
    const int64_t t_start_us = ggml_time_us();
    const gpt_step step = gpt_generation_step(g);
    (evaluates_input ? r.t_prompt_us : r.t_generate_us) += ggml_time_us() - t_start_us;
    if (step == GPT_STEP_FAILED) {
        r.active = false;
        return TEXT_FAILED;
    }
    return taken(r, drawn, text, id);
}

bool text_run_pending(const text_run &r) {
    // With an empty batch there is nothing to evaluate, and an active turn goes straight to
    // text_run_advance.
    return r.active && !gpt_generation_ended(r.gen) && !r.gen.batch.empty();
}

text_event text_run_advance(text_run &r, std::string &text, int32_t &id) {
    text.clear();
    id = -1;
    if (!r.active) {
        return TEXT_DONE;
    }
    gpt_generation &g = r.gen;
    if (gpt_generation_ended(g)) {
        return ended(r, text);
    }
    const int drawn = g.n_drawn;
    // No time is added to the totals here, as the evaluation took place in the caller.
    if (gpt_generation_advance(g) == GPT_STEP_FAILED) {
        r.active = false;
        return TEXT_FAILED;
    }
    return taken(r, drawn, text, id);
}

std::string text_run_interrupt(text_run &r, turn_end why) {
    // With no turn under way, the recorded end is kept and why is ignored.
    if (!r.active) {
        return std::string();
    }
    r.active = false;
    r.end = why;
    return r.stream->finish();
}
