// End-to-end benchmark: whole forward passes of random-weight models of
// realistic size, per family, weight type and thread count.
//
// For every model it reports the milliseconds per generated token (one-token
// passes after a 32-token prompt), the prompt throughput in tokens per second
// for batches of 9 and 32 tokens (with the GFLOP/s of their weight products),
// the weight bytes one token reads, the achieved weight-read bandwidth
// (those bytes / time per token) and its ratio to the memory read bandwidth
// that the probe measures for the same thread count just before and just
// after the generation passes (the better of the two). The prompts' GFLOP/s
// are also given as a share of the arithmetic peak that the probe of
// arith_probe.h measures for the same thread count just before and just after
// the prompt batches.
//
// The models are each family's benchmark shape (its row's `bench`) with
// random weights, written once into a directory (default: bench_models next
// to the directory of this program, i.e. build/bench_models) and reused by
// later runs, and any model files given with --checkpoint (converted real
// checkpoints, which the peers of e2e_peer.h may run too). Results go to
// standard output as a table and, with --json, to a JSON file. This program is
// not a test and is not run by ctest.
//
//   bench_e2e [--dir DIR] [--families gptneox,gptj,bloom] [--types f32,f16,q4_0,q4_1]
//             [--checkpoint FILE,...] [--threads 1,2,4] [--gen N] [--reps N] [--plain]
//             [--gen-only] [--profile] [--peer | --peers torch,torch-debian,ct2]
//             [--json FILE]
#include "arith_probe.h"
#include "bandwidth_probe.h"
#include "e2e_peer.h"
#include "e2e_profile.h"
#include "timing.h"
#include "ggml/cpu_features.h"
#include "driver.h"
#include "models/eval_common.h"
#include "models/model_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> table_names() {
    std::vector<std::string> names;
    for (const family *f : family_table()) {
        names.push_back(f->name);
    }
    return names;
}

struct options {
    std::string dir;
    std::vector<std::string> families = table_names(); // every row of the family table
    std::vector<std::string> types = {"f32", "f16", "q4_0", "q4_1"};
    std::vector<std::string> checkpoints; // model files measured besides the bench shapes
    std::vector<int> threads = {1, 2, 4};
    int gen = 16;  // generated tokens per measurement
    int reps = 3;  // repetitions of each prompt batch
    bool plain = false;
    bool gen_only = false; // for profiling: no probe, no prompt batches
    bool profile = false;  // where each generated token's time goes
    int past = 0;          // generate from this position (0: after the 32-token prompt)
    ggml_type kv_type = GGML_TYPE_F32; // the key/value memory's elements
    std::vector<std::string> peers; // run at the same thread counts, afterwards
    std::string json;
};

struct result {
    std::string model;         // bench-FAMILY, or a checkpoint's file name without its type
    std::string shape;         // layers, width, heads, vocabulary
    std::string family, type;
    int threads = 0;
    double weight_bytes = 0;   // read per generated token
    double weight_flops = 0;   // 2 per weight multiply-add, per token
    double ms_per_token = 0;   // median over the generated tokens
    double ms_per_token_mean = 0;
    double prompt9_tps = 0, prompt32_tps = 0; // tokens per second
    double probe_bw = 0;       // bytes per second, probed around the generation passes (0: not)
    double peak_flops = 0;     // FLOP per second, probed around the prompt batches (0: not)
    int past = 0;              // the first generated token's position
    double kv_bytes = 0;       // key/value bytes the generated tokens' attention reads, per token
    e2e_profile profile;       // of the generation passes, with --profile
};

// The probe's buffer: well beyond the last-level cache.
const size_t PROBE_BYTES = (size_t)512 << 20;

std::vector<std::string> split(const std::string &s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (!item.empty()) {
            out.push_back(item);
        }
    }
    return out;
}

void usage(const char *prog) {
    fprintf(stderr,
            "usage: %s [--dir DIR] [--families LIST] [--types LIST] [--checkpoint LIST]\n"
            "          [--threads LIST] [--gen N] [--reps N] [--plain] [--gen-only] [--profile]\n"
            "          [--peer | --peers LIST] [--json FILE]\n"
            "  --dir       where model files are written and reused (default: bench_models\n"
            "              beside the program's directory)\n"
            "  --families  comma-separated, of %s (default all)\n"
            "  --types     comma-separated, of f32, f16, q4_0, q4_1 (default all)\n"
            "  --checkpoint  comma-separated model files to measure as well (e.g. pythia-410m\n"
            "              converted and quantized, for the CTranslate2 peer)\n"
            "  --threads   comma-separated thread counts (default 1,2,4)\n"
            "  --gen       generated tokens timed per configuration (default 16)\n"
            "  --reps      repetitions of each prompt batch (default 3)\n"
            "  --plain     run the plain kernels instead of the vector ones\n"
            "  --gen-only  time generation only (no probe, no prompt batches): for profiling\n"
            "  --profile   break each generated token's time down by node kind and step\n"
            "              (with --past: the attention's key/value read bandwidth too)\n"
            "  --past N    generate from position N (the memory before it as it is), in a\n"
            "              context of at least N + gen + 1 (default: after the 32-token prompt)\n"
            "  --kv-type T key/value memory of f32 (default) or f16 elements\n"
            "  --peer      then run every peer (torch, torch-debian, ct2) at the same thread\n"
            "              counts and set their figures beside these\n"
            "  --peers     the peers to run, comma-separated\n"
            "  --json      also write the results as JSON to FILE\n",
            prog, family_names_text().c_str());
}

bool parse_int(const char *s, int lo, int hi, int &v) {
    char *end = nullptr;
    const long x = strtol(s, &end, 10);
    if (end == s || *end != '\0' || x < lo || x > hi) {
        return false;
    }
    v = (int)x;
    return true;
}

bool parse_options(int argc, char **argv, options &o) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--plain") {
            o.plain = true;
        } else if (a == "--gen-only") {
            o.gen_only = true;
        } else if (a == "--profile") {
            o.profile = true;
        } else if (a == "--peer") {
            o.peers = {"torch", "torch-debian", "ct2"};
        } else if (a == "--peers" && has_value) {
            o.peers = split(argv[++i]);
        } else if (a == "--checkpoint" && has_value) {
            o.checkpoints = split(argv[++i]);
        } else if (a == "--dir" && has_value) {
            o.dir = argv[++i];
        } else if (a == "--families" && has_value) {
            o.families = split(argv[++i]);
        } else if (a == "--types" && has_value) {
            o.types = split(argv[++i]);
        } else if (a == "--threads" && has_value) {
            o.threads.clear();
            for (const std::string &t : split(argv[++i])) {
                int v;
                if (!parse_int(t.c_str(), 1, 64, v)) {
                    return false;
                }
                o.threads.push_back(v);
            }
        } else if (a == "--gen" && has_value) {
            if (!parse_int(argv[++i], 1, 400, o.gen)) {
                return false;
            }
        } else if (a == "--reps" && has_value) {
            if (!parse_int(argv[++i], 1, 1000, o.reps)) {
                return false;
            }
        } else if (a == "--past" && has_value) {
            if (!parse_int(argv[++i], 0, 1 << 20, o.past)) {
                return false;
            }
        } else if (a == "--kv-type" && has_value) {
            std::string why;
            if (!model_memory_type(argv[++i], o.kv_type, why)) {
                fprintf(stderr, "bench_e2e: %s\n", why.c_str());
                return false;
            }
        } else if (a == "--json" && has_value) {
            o.json = argv[++i];
        } else {
            return false;
        }
    }
    for (const std::string &f : o.families) {
        if (family_find(f) == nullptr) {
            return false;
        }
    }
    for (const std::string &t : o.types) {
        int32_t code;
        if (!model_type_from_name(t, code)) {
            return false;
        }
    }
    for (const std::string &p : o.peers) {
        if (p != "torch" && p != "torch-debian" && p != "ct2") {
            return false;
        }
    }
    return !o.threads.empty();
}

model_spec spec_for(const std::string &family, const std::string &type) {
    int32_t code = 0;
    model_type_from_name(type, code);
    model_spec s = tiny_spec(family, code);
    s.hp = s.fam->bench;
    s.hp.f16 = code;
    s.seed = 1;
    return s;
}

std::string model_path(const options &o, const model_spec &s, const std::string &type) {
    return o.dir + "/" + s.fam->name + "-l" + std::to_string(s.hp.n_layer) + "-e" +
           std::to_string(s.hp.n_embd) + "-v" + std::to_string(s.hp.n_vocab) + "-" + type + ".bin";
}

bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Writes the model unless a complete file is already there (files are
// written under a temporary name and renamed when complete).
bool ensure_model(const std::string &path, const model_spec &spec) {
    if (file_exists(path)) {
        return true;
    }
    fprintf(stderr, "writing %s ...\n", path.c_str());
    const std::string tmp = path + ".tmp";
    std::string why;
    if (!model_spec_valid(spec, why)) {
        fprintf(stderr, "bench_e2e: %s\n", why.c_str());
        return false;
    }
    FILE *f = fopen(tmp.c_str(), "wb");
    model_sink out;
    out.f = f;
    if (f != nullptr) {
        model_write_spec(out, spec);
    }
    if (f == nullptr || fclose(f) != 0 || !out.ok) {
        fprintf(stderr, "bench_e2e: cannot write '%s'\n", tmp.c_str());
        return false;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "bench_e2e: cannot rename '%s'\n", tmp.c_str());
        return false;
    }
    return true;
}

std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    if (!(f >> a >> b >> c)) {
        return "unknown";
    }
    return a + " " + b + " " + c;
}

std::string cpu_model() {
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    while (std::getline(f, line)) {
        if (line.compare(0, 10, "model name") == 0) {
            const size_t colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "unknown";
}

std::string utc_now() {
    const time_t t = time(nullptr);
    char buf[32];
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Deterministic token ids below n_vocab.
std::vector<gpt_vocab::id> tokens(int n, int n_vocab, uint32_t seed) {
    std::vector<gpt_vocab::id> ids(n);
    uint32_t x = seed;
    for (int &id : ids) {
        x = x * 1664525u + 1013904223u;
        id = (int)((x >> 8) % (uint32_t)n_vocab);
    }
    return ids;
}

// Bytes of weights one generated token reads: every tensor but the token
// embedding, of which it reads one row (all of it when it is the output
// projection too, as in GPT-2, BLOOM and tied LLaMA models); and the
// multiply-adds of its weight products (every two-dimensional tensor but an
// embedding that is only looked up).
void weight_traffic(const std::map<std::string, ggml_tensor *> &tensors, const ggml_tensor *embd,
                    bool embd_is_output, double &bytes, double &flops) {
    bytes = 0;
    flops = 0;
    for (const auto &kv : tensors) {
        const ggml_tensor *t = kv.second;
        if (t == embd && !embd_is_output) {
            bytes += (double)ggml_nbytes(t) / t->ne[1];
            continue;
        }
        bytes += (double)ggml_nbytes(t);
        if (t->n_dims == 2) {
            flops += 2.0 * (double)t->ne[0] * (double)t->ne[1];
        }
    }
}

// A checkpoint's label: its file name without the directory, ".bin" and the
// type ("pythia-410m" for build/bench_models/pythia-410m-q4_0.bin).
std::string checkpoint_label(const std::string &path, const std::string &type) {
    std::string name = path.substr(path.find_last_of('/') + 1);
    for (const std::string &tail : {std::string(".bin"), "-" + type}) {
        if (name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0) {
            name.resize(name.size() - tail.size());
        }
    }
    return name;
}

// Measures one model file, labelled with the bench shape's name unless it is
// a checkpoint.
bool run_model(const options &o, const family &fam, bool checkpoint, const std::string &path,
               std::vector<result> &results) {
    const std::string family = fam.name;
    gpt_model model;
    const double t_load = now_ms();
    const int n_ctx = std::max(512, o.past + o.gen + 1);
    if (!gpt_model_load(model, fam, path, n_ctx, nullptr, -1, o.kv_type)) {
        fprintf(stderr, "bench_e2e: cannot load '%s'\n", path.c_str());
        return false;
    }
    const std::string type = model_type_name(model.hp.f16);
    const std::string label = checkpoint ? checkpoint_label(path, type) : "bench-" + family;
    char shape[96];
    snprintf(shape, sizeof shape, "%d x %d, %d heads, vocabulary %d", model.hp.n_layer,
             model.hp.n_embd, model.hp.n_head, model.hp.n_vocab);
    fprintf(stderr, "%s %s (%s %s): loaded in %.0f ms\n", label.c_str(), type.c_str(),
            family.c_str(), shape, now_ms() - t_load);

    double wbytes, wflops;
    weight_traffic(model.record->tensors, model.record->tok_embd,
                   model.record->output == nullptr, wbytes, wflops);
    const auto eval = [&](int nt, int n_past, const std::vector<gpt_vocab::id> &ids,
                          std::vector<float> &logits, size_t &mem_per_token) {
        return family_eval_one(fam, *model.record, nt, n_past, ids, logits, mem_per_token);
    };

    const int n_vocab = model.hp.n_vocab;
    const std::vector<gpt_vocab::id> warm = {0, 1, 2, 3};
    const std::vector<gpt_vocab::id> p9 = tokens(9, n_vocab, 9);
    const std::vector<gpt_vocab::id> p32 = tokens(32, n_vocab, 32);
    const std::vector<gpt_vocab::id> gen = tokens(o.gen, n_vocab, 77);
    std::vector<float> logits;

    for (size_t ti = 0; ti < o.threads.size(); ti++) {
        const int nt = o.threads[ti];
        size_t mem_per_token = 0;
        // the driver's warm-up: learns the arena bytes per token
        eval(nt, 0, warm, logits, mem_per_token);

        auto time_batch = [&](const std::vector<gpt_vocab::id> &batch) {
            std::vector<double> ms;
            for (int r = 0; r < o.reps; r++) {
                const double t0 = now_ms();
                if (!eval(nt, 0, batch, logits, mem_per_token)) {
                    return -1.0;
                }
                ms.push_back(now_ms() - t0);
            }
            return median(ms);
        };
        const double peak_pre = o.gen_only ? 0.0 : measure_arith_peak(nt, 3);
        const double ms9 = o.gen_only ? 0.0 : time_batch(p9);
        const double ms32 = o.gen_only ? 0.0 : time_batch(p32);
        const double peak_post = o.gen_only ? 0.0 : measure_arith_peak(nt, 3);

        // generation after a 32-token prompt, one token per pass, with the
        // read bandwidth probed just before and just after
        eval(nt, 0, p32, logits, mem_per_token);
        int n_past = o.past > 0 ? o.past : (int)p32.size();
        const double probe_pre = o.gen_only ? 0.0 : measure_read_bandwidth(PROBE_BYTES, nt, 3);
        std::vector<double> ms;
        e2e_profile prof;
        if (o.profile) {
            prof.start(model.record->tensors);
        }
        const int past = n_past;
        for (int i = 0; i < o.gen; i++) {
            const std::vector<gpt_vocab::id> one = {gen[i]};
            const double t0 = now_ms();
            if (!eval(nt, n_past, one, logits, mem_per_token)) {
                return false;
            }
            ms.push_back(now_ms() - t0);
            if (o.profile) {
                prof.token(ms.back());
            }
            n_past++;
        }
        e2e_profile::stop();
        const double probe_post = o.gen_only ? 0.0 : measure_read_bandwidth(PROBE_BYTES, nt, 3);
        if (ms9 < 0 || ms32 < 0) {
            return false;
        }

        result r;
        r.model = label;
        r.shape = shape;
        r.family = family;
        r.type = type;
        r.threads = nt;
        r.weight_bytes = wbytes;
        r.weight_flops = wflops;
        r.ms_per_token = median(ms);
        double sum = 0;
        for (double v : ms) {
            sum += v;
        }
        r.ms_per_token_mean = sum / ms.size();
        r.prompt9_tps = o.gen_only ? 0.0 : 9.0 / (ms9 / 1000.0);
        r.prompt32_tps = o.gen_only ? 0.0 : 32.0 / (ms32 / 1000.0);
        r.probe_bw = std::max(probe_pre, probe_post);
        r.peak_flops = std::max(peak_pre, peak_post);
        r.past = past;
        // every layer reads keys and values of positions 0 ... n_past, the
        // mean position being past + (gen - 1) / 2
        r.kv_bytes = 2.0 * model.hp.n_layer * (past + (o.gen - 1) / 2.0 + 1) *
                     family_kv_width(model.hp) * ggml_type_size(o.kv_type);
        r.profile = prof;
        results.push_back(r);
        fprintf(stderr, "  %d threads: %.2f ms/token, prompt %.1f / %.1f tokens/s\n", nt,
                r.ms_per_token, r.prompt9_tps, r.prompt32_tps);
    }
    return true;
}

double achieved_bw(const result &r) { return r.weight_bytes / (r.ms_per_token / 1000.0); }

double prompt_gflops(const result &r, double tps) { return tps * r.weight_flops / 1e9; }

// A share in per cent, or "-" when what it is a share of was not measured.
std::string share(double part, double whole) {
    char buf[16];
    if (whole <= 0) {
        return "-";
    }
    snprintf(buf, sizeof buf, "%.0f%%", 100.0 * part / whole);
    return buf;
}

// The same share as a JSON number, or null.
std::string share_json(double part, double whole) {
    char buf[32];
    if (whole <= 0) {
        return "null";
    }
    snprintf(buf, sizeof buf, "%.4f", part / whole);
    return buf;
}

void print_table(const std::vector<result> &results, const std::string &load_start,
                 const std::string &load_end, bool plain) {
    printf("\nend-to-end, %s kernels, load average %s (start) / %s (end)\n",
           plain ? "plain" : "vector", load_start.c_str(), load_end.c_str());
    std::string shown;
    for (const result &r : results) {
        if (shown.find("|" + r.model + "|") == std::string::npos) {
            printf("  %s: %s %s\n", r.model.c_str(), r.family.c_str(), r.shape.c_str());
            shown += "|" + r.model + "|";
        }
    }
    printf("%-14s %-5s %3s %9s %9s %10s %9s %10s %9s %9s %7s %6s %6s %6s %7s %6s\n", "model",
           "type", "thr", "MB/token", "ms/token", "tokens/s", "p9 tok/s", "p32 tok/s", "p9 GF/s",
           "p32 GF/s", "peak", "p9 pk", "p32 pk", "GB/s", "probe", "of BW");
    for (const result &r : results) {
        const double bw = achieved_bw(r);
        const double g9 = prompt_gflops(r, r.prompt9_tps), g32 = prompt_gflops(r, r.prompt32_tps);
        printf("%-14s %-5s %3d %9.1f %9.2f %10.2f %9.1f %10.1f %9.1f %9.1f %7.0f %6s %6s %6.1f "
               "%7.1f %6s\n",
               r.model.c_str(), r.type.c_str(), r.threads, r.weight_bytes / 1e6, r.ms_per_token,
               1000.0 / r.ms_per_token, r.prompt9_tps, r.prompt32_tps, g9, g32,
               r.peak_flops / 1e9, share(g9 * 1e9, r.peak_flops).c_str(),
               share(g32 * 1e9, r.peak_flops).c_str(), bw / 1e9, r.probe_bw / 1e9,
               share(bw, r.probe_bw).c_str());
    }
    for (const result &r : results) {
        if (r.profile.tokens > 0 && r.past > 0) {
            const double ms = r.profile.attention_ms();
            const double bw = r.kv_bytes / (ms / 1000.0);
            printf("%-14s %-5s %3d: attention from position %d: %.2f ms/token for %.1f MB of "
                   "keys and values, %.1f GB/s, %s of the probe's read bandwidth\n",
                   r.model.c_str(), r.type.c_str(), r.threads, r.past, ms, r.kv_bytes / 1e6,
                   bw / 1e9, share(bw, r.probe_bw).c_str());
        }
    }
    for (const result &r : results) {
        if (r.profile.tokens > 0) {
            r.profile.print(stdout, r.model + " " + r.type + ", " + std::to_string(r.threads) +
                                        " threads");
        }
    }
}

bool write_json(const std::string &path, const std::vector<result> &results,
                const std::vector<int> &threads, const std::vector<double> &probe_before,
                const std::vector<double> &probe_after, const std::string &load_start,
                const std::string &load_end, bool plain, const std::vector<peer_result> &peer,
                const std::vector<peer_skip> &peer_skipped, bool peers_asked) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        fprintf(stderr, "bench_e2e: cannot open '%s' for writing\n", path.c_str());
        return false;
    }
    fprintf(f, "{\n  \"kernels\": \"%s\",\n", plain ? "plain" : "vector");
    fprintf(f, "  \"cpu\": \"%s\",\n  \"date\": \"%s\",\n", json_escape(cpu_model()).c_str(),
            utc_now().c_str());
    fprintf(f, "  \"load_average_start\": \"%s\",\n  \"load_average_end\": \"%s\",\n",
            load_start.c_str(), load_end.c_str());
    fprintf(f, "  \"arith_probe\": \"%s multiplications and additions\",\n",
            arith_probe_select().width);
    fprintf(f, "  \"probe_read_bytes_per_second\": [\n");
    for (size_t i = 0; i < threads.size(); i++) {
        fprintf(f, "    {\"threads\": %d, \"before\": %.0f, \"after\": %.0f}%s\n", threads[i],
                probe_before[i], probe_after[i], i + 1 < threads.size() ? "," : "");
    }
    fprintf(f, "  ],\n  \"results\": [\n");
    for (size_t i = 0; i < results.size(); i++) {
        const result &r = results[i];
        const double bw = achieved_bw(r);
        const double g9 = prompt_gflops(r, r.prompt9_tps), g32 = prompt_gflops(r, r.prompt32_tps);
        fprintf(f,
                "    {\"model\": \"%s\", \"shape\": \"%s\", \"family\": \"%s\", \"type\": \"%s\", "
                "\"threads\": %d, "
                "\"weight_bytes_per_token\": %.0f, \"weight_flop_per_token\": %.0f, "
                "\"ms_per_token\": %.4f, \"ms_per_token_mean\": %.4f, "
                "\"prompt9_tokens_per_second\": %.3f, \"prompt32_tokens_per_second\": %.3f, "
                "\"prompt9_gflops\": %.3f, \"prompt32_gflops\": %.3f, "
                "\"arith_peak_flops\": %.0f, \"prompt9_of_peak\": %s, "
                "\"prompt32_of_peak\": %s, "
                "\"weight_read_bytes_per_second\": %.0f, \"probe_read_bytes_per_second\": %.0f, "
                "\"of_read_bandwidth\": %s, \"prompt32_over_generation\": %.3f%s%s}%s\n",
                json_escape(r.model).c_str(), r.shape.c_str(), r.family.c_str(), r.type.c_str(),
                r.threads, r.weight_bytes, r.weight_flops, r.ms_per_token, r.ms_per_token_mean,
                r.prompt9_tps, r.prompt32_tps, g9, g32, r.peak_flops,
                share_json(g9 * 1e9, r.peak_flops).c_str(),
                share_json(g32 * 1e9, r.peak_flops).c_str(), bw, r.probe_bw,
                share_json(bw, r.probe_bw).c_str(), r.prompt32_tps * r.ms_per_token / 1000.0,
                r.profile.tokens > 0 ? ", \"profile\": " : "",
                r.profile.tokens > 0 ? r.profile.json().c_str() : "",
                i + 1 < results.size() ? "," : "");
    }
    fprintf(f, "  ]%s%s\n}\n", peers_asked ? ",\n  " : "",
            peers_asked ? peer_json(peer, peer_skipped).c_str() : "");
    return fclose(f) == 0;
}

} // namespace

int main(int argc, char **argv) {
    options o;
    if (!parse_options(argc, argv, o)) {
        usage(argv[0]);
        return 1;
    }
    std::string self = argv[0];
    const size_t slash = self.find_last_of('/');
    // the build directory: the parent of the program's own
    const std::string build_dir =
        (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/..";
    if (o.dir.empty()) {
        o.dir = build_dir + "/bench_models";
    }
    mkdir(o.dir.c_str(), 0755);

    // write every model first, so that the timed part runs on a settled machine
    for (const std::string &family : o.families) {
        for (const std::string &type : o.types) {
            const model_spec spec = spec_for(family, type);
            if (!ensure_model(model_path(o, spec, type), spec)) {
                return 1;
            }
        }
    }
    std::vector<const family *> checkpoint_families;
    for (const std::string &path : o.checkpoints) {
        std::string why;
        const family *fam = model_file_family(path, why);
        if (fam == nullptr) {
            fprintf(stderr, "bench_e2e: '%s': %s\n", path.c_str(), why.c_str());
            return 1;
        }
        checkpoint_families.push_back(fam);
    }

    if (o.plain) {
        ggml_simd_set_level(GGML_SIMD_PLAIN);
    }

    const std::string load_start = load_average();
    std::vector<double> probe_before, probe_after;
    for (int nt : o.threads) {
        probe_before.push_back(o.gen_only ? 0.0 : measure_read_bandwidth(PROBE_BYTES, nt, 5));
    }

    std::vector<result> results;
    for (const std::string &family : o.families) {
        for (const std::string &type : o.types) {
            const model_spec spec = spec_for(family, type);
            if (!run_model(o, *spec.fam, false, model_path(o, spec, type), results)) {
                return 1;
            }
        }
    }
    for (size_t i = 0; i < o.checkpoints.size(); i++) {
        if (!run_model(o, *checkpoint_families[i], true, o.checkpoints[i], results)) {
            return 1;
        }
    }

    for (int nt : o.threads) {
        probe_after.push_back(o.gen_only ? 0.0 : measure_read_bandwidth(PROBE_BYTES, nt, 5));
    }
    const std::string load_end = load_average();

    std::vector<peer_result> peer;
    std::vector<peer_skip> peer_skipped;
    for (const peer_program &p : peer_programs(build_dir, ENGINE_SOURCE_DIR, o.dir)) {
        if (std::find(o.peers.begin(), o.peers.end(), p.name) != o.peers.end()) {
            run_peer(p, o.threads, o.gen, o.reps, peer, peer_skipped);
        }
    }

    print_table(results, load_start, load_end, o.plain);
    printf("probe read bandwidth at the start and the end (GB/s):");
    for (size_t i = 0; i < o.threads.size(); i++) {
        printf(" %d thr %.1f / %.1f;", o.threads[i], probe_before[i] / 1e9, probe_after[i] / 1e9);
    }
    printf("\n");
    if (!o.peers.empty()) {
        print_peer_table(stdout, results, peer, peer_skipped);
    }
    if (!o.json.empty() &&
        !write_json(o.json, results, o.threads, probe_before, probe_after, load_start, load_end,
                    o.plain, peer, peer_skipped, !o.peers.empty())) {
        return 1;
    }
    return 0;
}
