// Memory read bandwidth of 1, 2 and 4 threads over a 512 MiB buffer (far
// beyond the last-level cache): the ceiling for generating one token, which
// reads every weight once. Counter "read B/s" is the best of 5 passes.
#include "bandwidth_probe.h"

#include <benchmark/benchmark.h>

namespace {

void BM_read_bandwidth(benchmark::State &state) {
    const int threads = (int)state.range(0);
    double bw = 0.0;
    for (auto _ : state) {
        bw = measure_read_bandwidth((size_t)512 << 20, threads, 5);
    }
    state.counters["read B/s"] = bw;
}

BENCHMARK(BM_read_bandwidth)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
