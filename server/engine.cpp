#include "engine.h"

#include "ggml.h"
#include "models/eval_common.h"

#include <algorithm>
#include <chrono>
#include <future>

int64_t server_now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const char *finish_reason_text(finish_reason r) {
    switch (r) {
    case finish_reason::stop:
        return "stop";
    case finish_reason::length:
        return "length";
    case finish_reason::none:
        break;
    }
    return nullptr;
}

engine::engine(const gpt_model &model, const engine_config &config, server_metrics &metrics)
    : model_(model), config_(config), metrics_(metrics) {}

engine::~engine() { stop(); }

int engine::sequences_per_pass(const gpt_model &model) {
    return eval_max_sequences(eval_graph_counts_of(*model.fam, model.hp));
}

bool engine::start(std::string &err) {
    const int n = config_.slots;
    per_pass_ = (size_t)sequences_per_pass(model_);
    // the first slot decodes in the model's own memory
    if (!gpt_memories_alloc(model_, n - 1, memories_)) {
        const double mb = 2.0 * ggml_type_size(model_.record->memory_type) *
                          family_kv_width(model_.hp) * model_.hp.n_layer * model_.hp.n_ctx *
                          (n - 1) / (1024.0 * 1024.0);
        err = "cannot allocate the key/value memory of " + std::to_string(n) + " slots (" +
              std::to_string((long long)mb) + " MB more)";
        return false;
    }
    slots_.resize(n);
    for (int i = 1; i < n; i++) {
        slots_[i].key = memories_.keys[i - 1];
        slots_[i].value = memories_.values[i - 1];
    }
    // a step's evaluation memory grows with its ids: a step takes at most one
    // prompt batch's ids and one for each other slot (see step)
    max_ids_ = (size_t)n + (size_t)std::max(0, config_.n_batch);
    // the warm-up and every pass run on the engine's thread, whose workers
    // are then the only ones: started before the first request (not inside
    // its first token), and if the platform refuses them the server does not
    // start
    std::promise<std::string> prepared;
    std::future<std::string> ready = prepared.get_future();
    thread_ = std::thread([this, &prepared] {
        const std::string why = prepare();
        prepared.set_value(why);
        if (why.empty()) {
            run();
        }
    });
    err = ready.get();
    if (!err.empty()) {
        thread_.join();
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
    return true;
}

engine::submit_result engine::submit(const std::vector<std::shared_ptr<completion_job>> &jobs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (draining_ || stopping_ || !running_) {
        return CLOSED;
    }
    // queued jobs take the free slots first
    const size_t room = (size_t)config_.queue + (size_t)(config_.slots - active_);
    if (queue_.size() + jobs.size() > room) {
        return BUSY;
    }
    queue_.insert(queue_.end(), jobs.begin(), jobs.end());
    cv_.notify_all();
    return SUBMITTED;
}

void engine::cancel(const std::shared_ptr<completion_job> &job) {
    job->cancelled = true;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (*it == job) {
            queue_.erase(it);
            metrics_.request_cancelled();
            finish_job(*job, finish_reason::length, "", false);
            return;
        }
    }
}

void engine::drain(int64_t deadline_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    draining_ = true;
    deadline_us_ = deadline_us;
    cv_.notify_all();
}

bool engine::draining() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return draining_;
}

void engine::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        cv_.notify_all();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

metrics_gauges engine::gauges() const {
    std::lock_guard<std::mutex> lock(mutex_);
    metrics_gauges g;
    g.queue_depth = (int)queue_.size();
    g.active_slots = active_;
    g.slots = config_.slots;
    return g;
}

// ---------------------------------------------------------------- the thread

std::string engine::prepare() {
    if (!ggml_threads_reserve(config_.n_threads)) {
        return "cannot start " + std::to_string(config_.n_threads) + " threads";
    }
    gpt_model_warmup(model_, config_.n_threads, warmup_logits_, mem_per_token_);
    // that memory is written once now, not inside the first requests' tokens
    if (warmup_logits_.size() != (size_t)model_.hp.n_vocab ||
        !family_prefault(*model_.fam, *model_.record, config_.n_threads,
                         (int)std::min<size_t>(max_ids_, (size_t)model_.hp.n_ctx), mem_per_token_)) {
        return "the warm-up evaluation failed";
    }
    return "";
}

void engine::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty() || active_ > 0; });
        if (queue_.empty() && active_ == 0) {
            return; // stopping, and nothing left
        }
        // past the grace period every job ends, the waiting ones first
        const bool over = draining_ && server_now_us() >= deadline_us_;
        while (over && !queue_.empty()) {
            finish_job(*queue_.front(), finish_reason::length, "", false, true);
            queue_.pop_front();
        }
        for (slot &s : slots_) {
            if (s.job == nullptr && !queue_.empty()) {
                s.job = queue_.front();
                s.fresh = true;
                queue_.pop_front();
                active_++;
            }
        }
        lock.unlock();
        step(over);
        lock.lock();
    }
}

void engine::step(bool over) {
    // every slot's pending ids, in slot order
    std::vector<slot *> live;
    for (slot &s : slots_) {
        if (s.job != nullptr && s.fresh) {
            begin(s);
        }
        if (s.job == nullptr) {
            continue;
        }
        if (s.job->cancelled) {
            metrics_.request_cancelled();
            end(s, finish_reason::length, "");
        } else if (over) {
            end(s, finish_reason::length, text_run_interrupt(s.run, TURN_LENGTH));
        } else if (text_run_pending(s.run)) {
            live.push_back(&s);
        } else {
            advance(s); // the completion's length or the context ends it
        }
    }
    // the step takes every slot that decodes (an id each) and the prompt
    // batches of the others, the longest waiting first, within max_ids_: a
    // burst of new requests never asks for the memory of all their prompts
    // at once. The rest keep their batch for the next step (a slot's batches,
    // and so its numbers, are the same in any pass).
    std::stable_sort(live.begin(), live.end(), [](const slot *a, const slot *b) {
        const bool a_one = a->run.gen.batch.size() <= 1, b_one = b->run.gen.batch.size() <= 1;
        return a_one != b_one ? a_one : !a_one && a->job->t_arrival_us < b->job->t_arrival_us;
    });
    size_t ids = 0, taken = 0;
    while (taken < live.size() && (taken == 0 || ids + live[taken]->run.gen.batch.size() <= max_ids_)) {
        ids += live[taken++]->run.gen.batch.size();
    }
    live.resize(taken);
    std::sort(live.begin(), live.end()); // slot order
    // one forward pass (of as many graph records as its depth needs); only
    // more slots than one layer's graph can hold run as several passes, as few
    // as the graph allows, of even sizes
    const size_t n_passes = (live.size() + per_pass_ - 1) / per_pass_;
    for (size_t p = 0, first = 0; p < n_passes; p++) {
        const size_t n = (live.size() - first) / (n_passes - p);
        evaluate(std::vector<slot *>(live.begin() + first, live.begin() + first + n));
        first += n;
    }
}

void engine::evaluate(const std::vector<slot *> &pass) {
    // one forward pass: each slot's ids at its own position in its own memory
    std::vector<eval_input> inputs(pass.size());
    for (size_t k = 0; k < pass.size(); k++) {
        inputs[k].ids = &pass[k]->run.gen.batch;
        inputs[k].n_past = pass[k]->run.gen.n_past;
        inputs[k].key_memory = pass[k]->key;
        inputs[k].value_memory = pass[k]->value;
    }
    metrics_.pass((int)pass.size());
    if (!gpt_model_eval(model_, config_.n_threads, inputs, logits_, mem_per_token_)) {
        for (slot *s : pass) {
            end(*s, finish_reason::length, "", true);
        }
        return;
    }

    // each slot draws from its own scores, or takes its next prompt ids; a
    // draw reads the whole vocabulary, so the slots draw at once on the
    // pass's own threads (each with its own engine, window and text)
    for (size_t k = 0; k < pass.size(); k++) {
        gpt_generation &g = pass[k]->run.gen;
        g.logits.swap(logits_[k]);
        gpt_generation_evaluated(g);
    }
    struct drawing {
        engine *self;
        const std::vector<slot *> *pass;
    } d{this, &pass};
    ggml_parallel_for(config_.n_threads, (int)pass.size(), [](void *data, int k) {
        const drawing &d = *static_cast<const drawing *>(data);
        d.self->advance(*(*d.pass)[(size_t)k]);
    }, &d);
}

void engine::begin(slot &s) {
    s.fresh = false;
    completion_job &job = *s.job;
    {
        std::lock_guard<std::mutex> lock(job.mutex);
        job.started = true;
    }
    job.cv.notify_all();
    text_run_begin(s.run, model_, *job.tok, job.params, job.text, job.prompt, warmup_logits_,
                   mem_per_token_);
    metrics_.prompt_tokens((int)job.prompt.size());
    // the first prompt batch joins this step's pass
    advance(s);
}

void engine::advance(slot &s) {
    std::string piece;
    int32_t id = -1;
    const text_event ev = text_run_advance(s.run, piece, id);
    if (ev == TEXT_FAILED) {
        end(s, finish_reason::length, "", true);
        return;
    }
    if (id >= 0) {
        drawn(s);
    }
    completion_job &job = *s.job;
    if (ev == TEXT_DONE) {
        // the id that ends the text (the end of text, or one that completes a
        // stop string) gives its text to the last chunk
        {
            std::lock_guard<std::mutex> lock(job.mutex);
            job.completion_tokens += id >= 0;
        }
        const bool stop = std::string(turn_finish_reason(s.run.end)) == "stop";
        end(s, stop ? finish_reason::stop : finish_reason::length, piece);
    } else if (id >= 0) {
        {
            std::lock_guard<std::mutex> lock(job.mutex);
            job.completion_tokens++;
            job.pieces.push_back(std::move(piece));
        }
        job.cv.notify_all();
    }
}

void engine::drawn(slot &s) {
    const int64_t now = server_now_us();
    metrics_.token_generated();
    if (s.run.gen.n_drawn == 1) {
        metrics_.time_to_first_token((now - s.job->t_arrival_us) * 1e-6);
    } else {
        metrics_.time_between_tokens((now - s.t_last_us) * 1e-6);
    }
    s.t_last_us = now;
}

void engine::end(slot &s, finish_reason why, const std::string &tail, bool failed) {
    // the slot is free before its client hears of the end: a request the
    // client sends next finds the room
    const std::shared_ptr<completion_job> job = std::move(s.job);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        active_--;
    }
    finish_job(*job, why, tail, failed);
}

void engine::finish_job(completion_job &job, finish_reason why, const std::string &tail,
                        bool failed, bool drained) {
    {
        std::lock_guard<std::mutex> lock(job.mutex);
        job.finish = why;
        job.tail = tail;
        job.failed = failed;
        job.drained = drained;
        job.done = true;
    }
    job.cv.notify_all();
}
