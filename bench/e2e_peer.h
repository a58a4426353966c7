// The PyTorch peer of bench_e2e (--peer): runs bench/peer_torch.py, the same
// GPT-NeoX written directly in PyTorch, at the same thread counts right after
// the engine's own passes, reads the figures it prints, and sets them beside
// the engine's for the table and the JSON report.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct peer_result {
    std::string type; // f32 or bf16
    int threads = 0;
    double ms_per_token = 0;
    double prompt32_tps = 0;
};

// Runs the script with python (a program on the PATH or a path) and collects
// its "peer type=... threads=... ms_per_token=... prompt32_tokens_per_second=..."
// lines; its other output goes to standard error. False, with a line on
// standard error, when it cannot be run or reports nothing.
inline bool run_peer(const std::string &python, const std::string &script,
                     const std::vector<int> &threads, int gen, int reps,
                     std::vector<peer_result> &out) {
    std::string list;
    for (int t : threads) {
        list += (list.empty() ? "" : ",") + std::to_string(t);
    }
    const std::string cmd = "'" + python + "' '" + script + "' --types f32,bf16 --threads " + list +
                            " --gen " + std::to_string(gen) + " --reps " + std::to_string(reps);
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        fprintf(stderr, "bench_e2e: cannot run '%s'\n", cmd.c_str());
        return false;
    }
    char line[512];
    while (fgets(line, sizeof line, p) != nullptr) {
        char type[16];
        peer_result r;
        if (sscanf(line, "peer type=%15s threads=%d ms_per_token=%lf prompt32_tokens_per_second=%lf",
                   type, &r.threads, &r.ms_per_token, &r.prompt32_tps) == 4) {
            r.type = type;
            out.push_back(r);
        }
        fputs(line, stderr);
    }
    const int status = pclose(p);
    if (status != 0 || out.empty()) {
        fprintf(stderr, "bench_e2e: the peer '%s' failed (status %d)\n", cmd.c_str(), status);
        return false;
    }
    return true;
}

// The peer's figure for a type and thread count, or nullptr.
inline const peer_result *find_peer(const std::vector<peer_result> &peer, const std::string &type,
                                    int threads) {
    for (const peer_result &r : peer) {
        if (r.type == type && r.threads == threads) {
            return &r;
        }
    }
    return nullptr;
}

// "peer": [{"type": ..., "threads": ..., "ms_per_token": ..., ...}, ...]
inline std::string peer_json(const std::vector<peer_result> &peer) {
    std::string s = "[";
    char buf[256];
    for (size_t i = 0; i < peer.size(); i++) {
        const peer_result &r = peer[i];
        snprintf(buf, sizeof buf,
                 "%s\n    {\"type\": \"%s\", \"threads\": %d, \"ms_per_token\": %.4f, "
                 "\"prompt32_tokens_per_second\": %.3f}",
                 i ? "," : "", r.type.c_str(), r.threads, r.ms_per_token, r.prompt32_tps);
        s += buf;
    }
    return s + "\n  ]";
}

// Each engine configuration beside the peer at the same thread count:
// generation speed-up (the peer's ms per token over the engine's) and prompt
// ratio (the engine's 32-token prompt tokens per second over the peer's),
// against the peer's bf16 and f32. Results carry type, threads, ms_per_token
// and prompt32_tps.
template <typename Result>
void print_peer_table(FILE *f, const std::vector<Result> &results,
                      const std::vector<peer_result> &peer) {
    fprintf(f, "\nbeside the PyTorch peer (same shape, same thread count)\n");
    fprintf(f, "%-8s %-5s %3s %9s %10s | %-5s %9s %10s %9s %9s\n", "family", "type", "thr",
            "ms/token", "p32 tok/s", "peer", "ms/token", "p32 tok/s", "gen x", "p32 x");
    for (const Result &r : results) {
        for (const char *type : {"bf16", "f32"}) {
            const peer_result *q = find_peer(peer, type, r.threads);
            if (q == nullptr) {
                continue;
            }
            fprintf(f, "%-8s %-5s %3d %9.2f %10.1f | %-5s %9.2f %10.1f %9.2f %9.2f\n",
                    r.family.c_str(), r.type.c_str(), r.threads, r.ms_per_token, r.prompt32_tps,
                    type, q->ms_per_token, q->prompt32_tps, q->ms_per_token / r.ms_per_token,
                    r.prompt32_tps / q->prompt32_tps);
        }
    }
}

