// The peers of bench_e2e (--peer): other engines on the same shape or the
// same checkpoint, run right after the engine's own passes at the same thread
// counts, prompt length and number of generated tokens. Each is a script run
// with its own Python; it prints one line per configuration,
//   peer name=NAME model=MODEL type=TYPE threads=N ms_per_token=X prompt32_tokens_per_second=Y
// or "peer unavailable: REASON" when its Python lacks the engine. The figures
// are set beside the engine's for the table and the JSON report.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

struct peer_program {
    std::string name;   // what --peers names it
    std::string python; // the interpreter
    std::string script; // its path
    std::string args;   // given besides --types, --threads, --gen and --reps
    std::string types;
};

struct peer_result {
    std::string peer;  // the engine and its version, e.g. torch-2.16.0
    std::string model; // bench-gptneox, or the checkpoint's hub name
    std::string type;  // f32, bf16, int8, float32
    int threads = 0;
    double ms_per_token = 0;
    double prompt32_tps = 0;
};

struct peer_skip {
    std::string peer, reason;
};

// The peers, their interpreters from the environment (TORCH_PYTHON,
// DEBIAN_TORCH_PYTHON, CT2_PYTHON) or beside the build: PyPI's PyTorch in the
// tests' environment (build/pyenv), Debian's python3-torch, and CTranslate2
// in a venv of the bench's own (build/ct2-venv) on pythia-410m, whose
// converted files it keeps in the models directory.
inline std::vector<peer_program> peer_programs(const std::string &build_dir,
                                               const std::string &source_dir,
                                               const std::string &models_dir) {
    const auto python = [](const char *env, const std::string &fallback) {
        const char *v = getenv(env);
        return v != nullptr && *v ? std::string(v) : fallback;
    };
    const std::string torch = source_dir + "/bench/peer_torch.py";
    return {
        {"torch", python("TORCH_PYTHON", build_dir + "/pyenv/bin/python"), torch, "", "f32,bf16"},
        {"torch-debian", python("DEBIAN_TORCH_PYTHON", "/usr/bin/python3"), torch, "", "f32,bf16"},
        {"ct2", python("CT2_PYTHON", build_dir + "/ct2-venv/bin/python"),
         source_dir + "/bench/peer_ct2.py", "--dir '" + models_dir + "'", "int8,float32"},
    };
}

// Runs one peer and appends its figures, or the reason it gave none.
inline void run_peer(const peer_program &p, const std::vector<int> &threads, int gen, int reps,
                     std::vector<peer_result> &out, std::vector<peer_skip> &skipped) {
    struct stat st;
    if (stat(p.python.c_str(), &st) != 0) {
        skipped.push_back({p.name, "no interpreter at " + p.python});
        return;
    }
    std::string list;
    for (int t : threads) {
        list += (list.empty() ? "" : ",") + std::to_string(t);
    }
    const std::string cmd = "'" + p.python + "' '" + p.script + "' --types " + p.types +
                            " --threads " + list + " --gen " + std::to_string(gen) + " --reps " +
                            std::to_string(reps) + (p.args.empty() ? "" : " " + p.args);
    fprintf(stderr, "peer %s: %s\n", p.name.c_str(), cmd.c_str());
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr) {
        skipped.push_back({p.name, "cannot run " + cmd});
        return;
    }
    const size_t before = out.size();
    std::string unavailable;
    char line[1024];
    while (fgets(line, sizeof line, f) != nullptr) {
        char name[64], model[128], type[16];
        peer_result r;
        if (sscanf(line,
                   "peer name=%63s model=%127s type=%15s threads=%d ms_per_token=%lf "
                   "prompt32_tokens_per_second=%lf",
                   name, model, type, &r.threads, &r.ms_per_token, &r.prompt32_tps) == 6) {
            r.peer = name;
            r.model = model;
            r.type = type;
            out.push_back(r);
        } else if (std::string(line).rfind("peer unavailable: ", 0) == 0) {
            unavailable = std::string(line + 18);
            while (!unavailable.empty() && unavailable.back() == '\n') {
                unavailable.pop_back();
            }
        }
        fputs(line, stderr);
    }
    const int status = pclose(f);
    if (!unavailable.empty()) {
        skipped.push_back({p.name, unavailable});
    } else if (status != 0 || out.size() == before) {
        // the shell's status: 128 + the signal when the script was killed (137: the memory killer)
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : status;
        skipped.push_back({p.name, "failed (exit status " + std::to_string(code) + ")"});
    }
}

// The engine's model of a peer's: the bench shape by its family
// (bench-gptneox), a checkpoint by the last part of its hub name.
inline bool peer_same_model(const peer_result &q, const std::string &engine_model) {
    const size_t slash = q.model.find_last_of('/');
    return (slash == std::string::npos ? q.model : q.model.substr(slash + 1)) == engine_model;
}

// Which engine types a peer type is set beside: 8-bit integers beside the
// 4-bit types, 32-bit floats beside f16 and f32; PyTorch's f32 and bf16
// beside every type.
inline bool peer_same_kind(const std::string &peer_type, const std::string &engine_type) {
    if (peer_type == "int8") {
        return engine_type.rfind("q", 0) == 0;
    }
    if (peer_type == "float32") {
        return engine_type == "f16" || engine_type == "f32";
    }
    return true;
}

// JSON string contents: quotes, backslashes and control characters escaped.
inline std::string json_escape(const std::string &s) {
    std::string out;
    for (char ch : s) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if ((unsigned char)ch < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", (unsigned char)ch);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out;
}

// "peer": [{"peer": ..., "model": ..., "type": ..., "threads": ..., ...}, ...],
// "peer_skipped": [{"peer": ..., "reason": ...}, ...]
inline std::string peer_json(const std::vector<peer_result> &peer,
                             const std::vector<peer_skip> &skipped) {
    std::string s = "\"peer\": [";
    char buf[512];
    for (size_t i = 0; i < peer.size(); i++) {
        const peer_result &r = peer[i];
        snprintf(buf, sizeof buf,
                 "%s\n    {\"peer\": \"%s\", \"model\": \"%s\", \"type\": \"%s\", \"threads\": %d, "
                 "\"ms_per_token\": %.4f, \"prompt32_tokens_per_second\": %.3f}",
                 i ? "," : "", json_escape(r.peer).c_str(), json_escape(r.model).c_str(),
                 json_escape(r.type).c_str(), r.threads, r.ms_per_token, r.prompt32_tps);
        s += buf;
    }
    s += "\n  ],\n  \"peer_skipped\": [";
    for (size_t i = 0; i < skipped.size(); i++) {
        s += std::string(i ? "," : "") + "\n    {\"peer\": \"" + json_escape(skipped[i].peer) +
             "\", \"reason\": \"" + json_escape(skipped[i].reason) + "\"}";
    }
    return s + "\n  ]";
}

// Each engine configuration beside every peer configuration of the same
// model, kind and thread count: generation speed-up (the peer's ms per token
// over the engine's) and prompt ratio (the engine's 32-token prompt tokens per
// second over the peer's). Results carry model, type, threads, ms_per_token
// and prompt32_tps.
template <typename Result>
void print_peer_table(FILE *f, const std::vector<Result> &results,
                      const std::vector<peer_result> &peer, const std::vector<peer_skip> &skipped) {
    fprintf(f, "\nbeside the peers (same model, same thread count)\n");
    fprintf(f, "%-14s %-5s %3s %9s %10s | %-15s %-7s %9s %10s %7s %7s\n", "model", "type", "thr",
            "ms/token", "p32 tok/s", "peer", "type", "ms/token", "p32 tok/s", "gen x", "p32 x");
    for (const Result &r : results) {
        for (const peer_result &q : peer) {
            if (q.threads != r.threads || !peer_same_model(q, r.model) ||
                !peer_same_kind(q.type, r.type)) {
                continue;
            }
            fprintf(f, "%-14s %-5s %3d %9.2f %10.1f | %-15s %-7s %9.2f %10.1f %7.2f %7.2f\n",
                    r.model.c_str(), r.type.c_str(), r.threads, r.ms_per_token, r.prompt32_tps,
                    q.peer.c_str(), q.type.c_str(), q.ms_per_token, q.prompt32_tps,
                    q.ms_per_token / r.ms_per_token, r.prompt32_tps / q.prompt32_tps);
        }
    }
    for (const peer_skip &s : skipped) {
        fprintf(f, "peer %s skipped: %s\n", s.peer.c_str(), s.reason.c_str());
    }
}
