// The engine: one thread that owns the model and decodes every running
// request together. Each request holds a slot (its own key/value memory and
// its own run of main's loop: engine, window, options); at each step the new
// ids of every slot go through one forward pass as columns of the weight
// products, and each slot then
// draws from its own scores. A request's ids are
// therefore those it would get alone, and those of main and generate with the
// same options, seed and thread count.
#pragma once

#include "driver.h"
#include "metrics.h"
#include "text/text_run.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Microseconds of the steady clock.
int64_t server_now_us();

enum class finish_reason { none, stop, length };

const char *finish_reason_text(finish_reason r);

// One completion, shared by the connection that asked for it and the engine.
struct completion_job {
    // set before it is submitted
    gpt_params params; // sampling, seed, n_predict (the completion's length)
    std::vector<int32_t> prompt;
    const text_tokenizer *tok = nullptr;
    text_options text; // stop strings
    int64_t t_arrival_us = 0;

    // the engine's results, under mutex; cv tells of each change
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> pieces; // the text of each drawn id, not yet taken
    std::string tail;                // the text held back until the end
    int completion_tokens = 0;
    finish_reason finish = finish_reason::none;
    bool failed = false;  // the evaluation failed; finish is length
    bool drained = false; // the server stopped before a slot was free: never run
    bool started = false; // a slot took it
    bool done = false;

    std::atomic<bool> cancelled{false};
};

struct engine_config {
    int slots = 1;
    int queue = 0; // requests that may wait when every slot is busy
    int n_threads = 4;
    int n_batch = 8; // prompt ids per evaluation of a slot, less one
};

class engine {
  public:
    engine(const gpt_model &model, const engine_config &config, server_metrics &metrics);
    ~engine();
    engine(const engine &) = delete;
    engine &operator=(const engine &) = delete;

    // Allocates the slots' memories, runs the warm-up and starts the thread.
    bool start(std::string &err);

    // Queues the jobs of one request, all or none.
    enum submit_result { SUBMITTED, BUSY, CLOSED };
    submit_result submit(const std::vector<std::shared_ptr<completion_job>> &jobs);

    // The client went away: the job's slot is freed at the next step.
    void cancel(const std::shared_ptr<completion_job> &job);

    // Takes no new jobs; those still running at the deadline end with
    // "length", those still waiting end drained. drain(0) ends them at the
    // next step.
    void drain(int64_t deadline_us);
    bool draining() const;

    // Ends the thread once every job is done.
    void stop();

    metrics_gauges gauges() const;

    // The most slots one forward pass of this model can hold (a layer's graph
    // for all of them must fit the node list); a step of more runs several.
    static int sequences_per_pass(const gpt_model &model);

  private:
    struct slot {
        std::shared_ptr<completion_job> job;
        text_run run;
        ggml_tensor *key = nullptr, *value = nullptr; // nullptr: the model's own
        int64_t t_last_us = 0;                         // the last token's time
        bool fresh = false;                            // taken from the queue, not begun
    };

    // On the engine's thread: its workers, the warm-up and the evaluation
    // memory written once; the error's text, or empty.
    std::string prepare();
    void run();
    void step(bool over);
    void evaluate(const std::vector<slot *> &pass);
    void begin(slot &s);
    void advance(slot &s);
    void drawn(slot &s);
    void end(slot &s, finish_reason why, const std::string &tail, bool failed = false);
    void finish_job(completion_job &job, finish_reason why, const std::string &tail, bool failed,
                    bool drained = false);

    const gpt_model &model_;
    const engine_config config_;
    server_metrics &metrics_;

    gpt_memories memories_;
    std::vector<float> warmup_logits_;
    size_t per_pass_ = 1;
    size_t max_ids_ = 1; // of one step
    size_t mem_per_token_ = 0;
    std::vector<slot> slots_;                   // the engine thread's
    std::vector<std::vector<float>> logits_;    // the pass's, reused

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<completion_job>> queue_;
    int active_ = 0;
    bool draining_ = false;
    int64_t deadline_us_ = 0;
    bool stopping_ = false;
    bool running_ = false; // the thread was started
    std::thread thread_;
};
