// The timing frame the probes share: work(t) on threads threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

// Runs work(t) for t = 0 (on the caller) to threads - 1, started together once
// every thread is ready, and returns the seconds from the start until the last
// one ends. Each result goes to a sink, so the compiler keeps the work.
template <class Work> double probe_run_threads(int threads, Work work) {
    std::atomic<uint64_t> sink(0);
    std::atomic<int> go(0);
    std::atomic<int> ready(0);
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; t++) {
        pool.emplace_back([&, t] {
            ready.fetch_add(1);
            while (go.load() == 0) {
            }
            sink.fetch_add((uint64_t)work(t));
        });
    }
    while (ready.load() != threads - 1) {
    }
    const auto t0 = std::chrono::steady_clock::now();
    go.store(1);
    sink.fetch_add((uint64_t)work(0));
    for (std::thread &th : pool) {
        th.join();
    }
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(t1 - t0).count();
}
