/*
 * Holds a conversation in one generation, turn after turn. A prompt at the start or a later feed
 * opens a turn, and text_session_step is then called until it returns something other than
 * TEXT_PIECE; the ids of earlier turns stay in the context until a reset. The driver evaluates and
 * draws, the stream decides when the text ends, and the session records why the turn closed. The
 * model and tokenizer are kept as pointers and must outlive the session.
 */
#include "text/text_session.h"

#include "ggml.h"

const char *turn_finish_reason(turn_end end) {
    return end == TURN_END_OF_TEXT || end == TURN_STOP ? "stop" : "length";
}

namespace {

void begin_turn(text_session &s) {
    s.stream.reset(new text_stream(*s.tok, s.options));
    s.active = true;
    s.end = TURN_GOING;
}

} // namespace

bool text_session_start(text_session &s, const gpt_model &model, const text_tokenizer &tok,
                        const gpt_params &params, const text_options &options,
                        const std::vector<int32_t> &prompt, std::string &err) {
    s.model = &model;
    s.tok = &tok;
    s.options = options;
    s.n_predict = params.n_predict;
    s.active = false;
    s.end = TURN_GOING;
    s.n_prompt = s.n_generated = 0;
    s.t_prompt_us = s.t_generate_us = 0;
    s.batch_is_input = false;
    const int n_ctx = model.hp.n_ctx;
    // A prompt must leave at least one place: in a context of 512, 511 ids pass and 512 are
    // refused before the generation is touched. An empty prompt is accepted and opens no turn.
    if (!prompt.empty() && (int64_t)prompt.size() >= n_ctx) {
        err = "the prompt of " + std::to_string(prompt.size()) +
              " tokens leaves no room for an answer in the context of " + std::to_string(n_ctx) +
              " tokens";
        return false;
    }
    gpt_generation_start(s.gen, model, params, prompt);
    s.gen.stop_id = -1; // the text's own end ids end a turn
    if (!prompt.empty()) {
        s.n_prompt += (int64_t)prompt.size();
        begin_turn(s);
    }
    return true;
}

int text_session_held(const text_session &s) {
    const gpt_generation &g = s.gen;
    return g.n_past + (int)g.batch.size() + (int)(g.input.size() - g.input_next);
}

int text_session_context(const text_session &s) { return s.model->hp.n_ctx; }

bool text_session_feed(text_session &s, const std::vector<int32_t> &ids, std::string &err) {
    const int room = text_session_context(s) - text_session_held(s);
    // The same rule for later turns, counted against what is already held. Both sides are signed,
    // so a room of zero or less refuses even an empty list.
    if ((int64_t)ids.size() >= room) {
        err = "the context of " + std::to_string(text_session_context(s)) + " tokens is full";
        return false;
    }
    gpt_generation_feed(s.gen, ids, s.n_predict);
    s.n_prompt += (int64_t)ids.size();
    begin_turn(s);
    return true;
}

void text_session_reset(text_session &s) {
    const std::mt19937 rng = s.gen.rng;
    gpt_params params = s.gen.params;
    // Puts back the count asked for at the start, so that the limit of an earlier turn does not
    // carry over.
    params.n_predict = s.n_predict;
    gpt_generation_start(s.gen, *s.model, params, {});
    s.gen.stop_id = -1;
    // Restored after the start, so the draws continue the old sequence rather than begin again
    // from the seed.
    s.gen.rng = rng;
    s.active = false;
    s.end = TURN_GOING;
    s.batch_is_input = false;
}

text_event text_session_step(text_session &s, std::string &text, int32_t &id) {
    text.clear();
    id = -1;
    if (!s.active) {
        return TEXT_DONE;
    }
    gpt_generation &g = s.gen;
    const int drawn = g.n_drawn;
    // Taken before the step, since the flag is rewritten below for the batch that comes next.
    const bool evaluates_input = s.batch_is_input;
    const int64_t t_start_us = ggml_time_us();
    const gpt_step step = gpt_generation_step(g);
    const int64_t elapsed = ggml_time_us() - t_start_us;
    (evaluates_input ? s.t_prompt_us : s.t_generate_us) += elapsed;
    if (step == GPT_STEP_FAILED) {
        s.active = false;
        return TEXT_FAILED;
    }
    if (step == GPT_STEP_END) {
        s.active = false;
        s.end = text_session_held(s) >= text_session_context(s) ? TURN_CONTEXT : TURN_LENGTH;
        text = s.stream->finish();
        return TEXT_DONE;
    }
    // If nothing was drawn, the step only moved fed ids into the batch, so there is no text and id
    // stays -1.
    s.batch_is_input = g.n_drawn == drawn;
    if (s.batch_is_input) {
        return TEXT_PIECE;
    }
    id = g.batch.back();
    // The id that ends the text is counted too, as the count rises before the stream judges it.
    s.n_generated++;
    std::string err;
    s.stream->push(id, text, err); // a drawn id is inside the model's vocabulary
    switch (s.stream->end()) {
    case TEXT_END_OF_TEXT: s.end = TURN_END_OF_TEXT; break;
    case TEXT_STOP: s.end = TURN_STOP; break;
    case TEXT_GOING: return TEXT_PIECE;
    }
    s.active = false;
    return TEXT_DONE;
}

std::string text_session_interrupt(text_session &s) {
    if (!s.active) {
        return std::string();
    }
    // Only the turn closes: the generation keeps its ids, and a later feed continues after them.
    s.active = false;
    s.end = TURN_INTERRUPTED;
    return s.stream->finish();
}
