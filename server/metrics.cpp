/*
 * Counts what the server does and renders the counts as text in the Prometheus exposition format.
 * The recording methods update counters and histograms under one mutex, so they may be called from
 * several threads. text() holds that same mutex while it renders, so a single output is consistent
 * in itself and recorders wait until it is done. Gauges are not kept here: the caller passes their
 * current values in.
 */
#include "metrics.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The shortest of %.15g, %.16g, %.17g that reads back as v.
std::string number(double v) {
    char buf[64];
    // 0.1 reads back at 15 digits and prints as "0.1"; 0.1 + 0.2 needs 17. Seventeen digits are
    // enough for every finite double, so the last pass needs no check.
    for (int digits = 15; digits <= 17; digits++) {
        snprintf(buf, sizeof buf, "%.*g", digits, v);
        if (strtod(buf, nullptr) == v) {
            break;
        }
    }
    return buf;
}

// Goes once before the samples of a metric, however many labelled lines follow.
void header(std::string &out, const char *name, const char *type, const char *help) {
    out += std::string("# HELP ") + name + " " + help + "\n";
    out += std::string("# TYPE ") + name + " " + type + "\n";
}

void single(std::string &out, const char *name, const char *type, const char *help, double v) {
    header(out, name, type, help);
    out += std::string(name) + " " + number(v) + "\n";
}

void histogram(std::string &out, const char *name, const char *help, const metrics_histogram &h) {
    header(out, name, "histogram", help);
    uint64_t cumulative = 0;
    // The buckets are stored apart and summed here, as the format wants each to include the ones
    // below: counts 3, 1, 0, 2 come out as 3, 4, 4, 6. The pass beyond the last bound writes
    // "+Inf", which equals h.count.
    for (size_t i = 0; i <= h.bounds.size(); i++) {
        cumulative += h.counts[i];
        const std::string le = i < h.bounds.size() ? number(h.bounds[i]) : "+Inf";
        out += std::string(name) + "_bucket{le=\"" + le + "\"} " + std::to_string(cumulative) + "\n";
    }
    out += std::string(name) + "_sum " + number(h.sum) + "\n";
    out += std::string(name) + "_count " + std::to_string(h.count) + "\n";
}

} // namespace

// The size is read from the member, since the parameter has been moved from; bounds must therefore
// be declared before counts.
metrics_histogram::metrics_histogram(std::vector<double> upper_bounds)
    : bounds(std::move(upper_bounds)), counts(bounds.size() + 1, 0) {}

// Takes no lock itself; server_metrics calls it with mutex_ held.
void metrics_histogram::observe(double value) {
    size_t i = 0;
    // Bounds must ascend and are inclusive: with 1, 2, 4 a value of 2 lands at index 1, and 5 at
    // index 3, the extra count.
    while (i < bounds.size() && value > bounds[i]) {
        i++;
    }
    counts[i]++;
    sum += value;
    count++;
}

server_metrics::server_metrics()
    : ttft_({0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60}),
      token_({0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5}),
      pass_({1, 2, 4, 8, 16, 32, 64}) {}

void server_metrics::request_answered(int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first answer with a status creates its entry at zero, so statuses not yet seen have no
    // line in text().
    requests_[status]++;
}

void server_metrics::request_cancelled() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_++;
}

void server_metrics::answer_unfinished() {
    std::lock_guard<std::mutex> lock(mutex_);
    unfinished_++;
}

void server_metrics::prompt_tokens(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    prompt_tokens_ += (uint64_t)n;
}

void server_metrics::token_generated() {
    std::lock_guard<std::mutex> lock(mutex_);
    generated_++;
}

void server_metrics::time_to_first_token(double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    ttft_.observe(seconds);
}

void server_metrics::time_between_tokens(double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    token_.observe(seconds);
}

void server_metrics::pass(int sequences) {
    std::lock_guard<std::mutex> lock(mutex_);
    pass_.observe(sequences);
}

std::string server_metrics::text(const metrics_gauges &g) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    header(out, "server_requests_total", "counter", "HTTP requests answered (every byte written), by status.");
    for (const auto &r : requests_) {
        out += "server_requests_total{status=\"" + std::to_string(r.first) + "\"} " +
               std::to_string(r.second) + "\n";
    }
    // The cast to double keeps counts exact up to 2^53.
    single(out, "server_requests_cancelled_total", "counter",
           "Completions whose client went away before the end.", (double)cancelled_);
    single(out, "server_answers_unfinished_total", "counter",
           "Answers whose client went away before all of them was written.", (double)unfinished_);
    single(out, "server_prompt_tokens_total", "counter", "Prompt tokens of started completions.",
           (double)prompt_tokens_);
    single(out, "server_tokens_generated_total", "counter", "Tokens drawn by the sampler.",
           (double)generated_);
    single(out, "server_queue_depth", "gauge", "Requests waiting for a slot.", g.queue_depth);
    single(out, "server_slots_active", "gauge", "Slots decoding a request.", g.active_slots);
    single(out, "server_slots", "gauge", "Slots in all.", g.slots);
    single(out, "server_connections", "gauge", "Connections open.", g.connections);
    // A negative value leaves the metric out; zero is still written.
    if (g.resident_bytes >= 0) {
        single(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
               (double)g.resident_bytes);
    }
    histogram(out, "server_time_to_first_token_seconds",
              "From a request's arrival to its first generated token.", ttft_);
    histogram(out, "server_time_per_token_seconds",
              "Between two generated tokens of one request.", token_);
    histogram(out, "server_pass_sequences",
              "Slots whose ids went through one forward pass together.", pass_);
    return out;
}
