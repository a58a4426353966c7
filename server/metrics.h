// The server's figures, written in Prometheus' text format by /metrics.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// A cumulative histogram with fixed upper bounds (seconds).
struct metrics_histogram {
    std::vector<double> bounds;
    std::vector<uint64_t> counts; // one per bound, then +Inf
    double sum = 0;
    uint64_t count = 0;

    explicit metrics_histogram(std::vector<double> upper_bounds);
    void observe(double value);
};

// The gauges the engine and the HTTP layer hold; read when the figures are
// written.
struct metrics_gauges {
    int queue_depth = 0;
    int active_slots = 0;
    int slots = 0;
    int connections = 0;         // open
    int64_t resident_bytes = -1; // the process's resident memory; -1: unknown
};

class server_metrics {
  public:
    server_metrics();

    void request_answered(int status);
    void request_cancelled();
    void answer_unfinished(); // the client went away before all of it was written
    void prompt_tokens(int n);
    void token_generated();
    void time_to_first_token(double seconds);
    void time_between_tokens(double seconds);
    void pass(int sequences); // a forward pass over this many slots

    std::string text(const metrics_gauges &g) const;

  private:
    mutable std::mutex mutex_;
    std::map<int, uint64_t> requests_; // by status
    uint64_t cancelled_ = 0;
    uint64_t unfinished_ = 0;
    uint64_t prompt_tokens_ = 0;
    uint64_t generated_ = 0;
    metrics_histogram ttft_;
    metrics_histogram token_;
    metrics_histogram pass_;
};
