/*
 * Converts a directory with a GPT-J, GPT-NeoX or BLOOM checkpoint (config.json, safetensors
 * weights, tokenizer files) into one model file. The config becomes a model header, the weight
 * files become a map from tensor name to file and tensor, and a family-specific plan lists the
 * output tensors in the order they are written. The plan is then matched against the map in both
 * directions, so that a missing, misshapen or unexpected tensor stops the run before the output is
 * opened. Only after that are tensors loaded one source at a time, widened to float, rearranged if
 * the plan asks for it, and written. Failures travel up as a false return with the reason in err,
 * and the output counts as finished only once commit succeeds.
 */
#include "checkpoint.h"

#include "bpe.h"
#include "file_io.h"
#include "json.h"
#include "safetensors.h"
#include "utils/parse_number.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>

namespace {

// Size limits of the checkpoint's JSON files, far above those of published
// checkpoints (a config.json holds a few kilobytes, an index a few hundred).
constexpr uint64_t config_limit = 4u << 20;
constexpr uint64_t index_limit = 16u << 20;

// The size test has to come first: with a suffix longer than s the unsigned subtraction would wrap
// and compare would throw.
bool ends_with(const std::string &s, const std::string &suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// No size test is needed here, because compare clamps its range to the end of s and a shorter s
// then compares unequal.
bool starts_with(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Formats a shape for error messages: {24, 8} gives "[24, 8]" and an empty shape gives "[]".
std::string shape_text(const std::vector<int64_t> &shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); i++) {
        s += (i ? ", " : "") + std::to_string(shape[i]);
    }
    return s + "]";
}

// ---------------------------------------------------------------- config.json

// Values of config.json. A key with a null value counts as absent; a value of
// the wrong JSON type is refused with the key's name.
struct config_reader {
    // Held by reference, and the pointers returned by get point into it, so the parsed document
    // must outlive the reader.
    const json &root;
    const json *rope = nullptr; // rope_parameters (newer configs), searched after the top level
    // Filled by the typed getters when they return false; read_config copies it to its own err.
    std::string err;

    // The first of the names present (at the top level, then in
    // rope_parameters when asked) and its value.
    const json *get(std::initializer_list<const char *> names, const char **found = nullptr,
                    bool in_rope = false) const {
        // The place is the outer loop and the name the inner one, so any of the names at the top
        // level beats all of them in rope_parameters. With {"rotary_pct",
        // "partial_rotary_factor"}, a top-level partial_rotary_factor wins over a rotary_pct
        // inside rope_parameters.
        for (const json *where : {&root, in_rope ? rope : nullptr}) {
            for (const char *n : names) {
                const json *v = where ? json_member(*where, n) : nullptr;
                if (v && !v->is_null()) {
                    if (found) {
                        *found = n;
                    }
                    return v;
                }
            }
        }
        return nullptr;
    }

    // Returns false in every case, so that a getter can record the message and fail in one
    // statement.
    bool wrong(const char *name, const char *what) {
        err = std::string("config.json: '") + name + "' is not " + what;
        return false;
    }

    // a positive 32-bit count, under the first of the names present
    bool count(std::initializer_list<const char *> names, int32_t &out, bool required = true,
               int32_t dflt = 0) {
        // Starts as the first name so that a missing key is reported under it; get replaces it
        // with the name actually found, which a type error then quotes.
        const char *name = *names.begin();
        const json *v = get(names, &name);
        if (!v) {
            if (required) {
                err = std::string("config.json has no '") + name + "'";
                return false;
            }
            out = dflt;
            return true;
        }
        int64_t x;
        // x is read only after json_integer has succeeded. The range makes the cast below lossless
        // and guarantees that a value read from the file is at least 1, which later divisions by
        // n_head rely on. A default bypasses this check, so 0 can stand for "not given".
        if (!json_integer(*v, x) || x < 1 || x > INT32_MAX) {
            return wrong(name, "a positive integer");
        }
        out = (int32_t)x;
        return true;
    }

    bool flag(const char *name, bool dflt, bool &out) {
        const json *v = get({name});
        if (!v) {
            out = dflt;
            return true;
        }
        if (!v->is_boolean()) {
            return wrong(name, "true or false");
        }
        out = v->get<bool>();
        return true;
    }

    // Checks the JSON type only; a caller that needs a range tests it afterwards, as is done for
    // rotary_pct.
    bool number(std::initializer_list<const char *> names, double dflt, double &out,
                bool in_rope = false) {
        const char *name = *names.begin();
        const json *v = get(names, &name, in_rope);
        if (!v) {
            out = dflt;
            return true;
        }
        if (!v->is_number()) {
            return wrong(name, "a number");
        }
        out = v->get<double>();
        return true;
    }

    bool text(const char *name, const std::string &dflt, std::string &out, bool in_rope = false) {
        const json *v = get({name}, nullptr, in_rope);
        if (!v) {
            out = dflt;
            return true;
        }
        if (!v->is_string()) {
            return wrong(name, "a string");
        }
        out = v->get<std::string>();
        return true;
    }
};

// What read_config learns: the header that goes into the model file, plus facts that only steer
// the conversion plan.
struct checkpoint_config {
    model_header h;
    bool tied = false;           // the output matrix is the token embedding
    bool attention_bias = true;  // GPT-NeoX: attention projections carry biases
    // Differences between the config and the engine's computation that do not stop the conversion;
    // convert_checkpoint prints them to stderr.
    std::vector<std::string> notes;
};

// Fills cfg from config.json in two stages: a branch per model_type reads the keys that family
// uses, then shared checks test the resulting sizes. The getters are chained with &&, so the first
// failure ends the chain and leaves its message in c.err. Checks on values write err directly and
// return at once.
bool read_config(const std::string &dir, checkpoint_config &cfg, std::string &err) {
    json root;
    if (!json_read_file(dir + "/config.json", config_limit, root, err)) {
        return false;
    }
    if (!root.is_object()) {
        err = "config.json is not a JSON object";
        return false;
    }
    config_reader c{root, nullptr, ""};
    std::string type;
    if (!c.text("model_type", "", type)) {
        err = c.err;
        return false;
    }
    model_header &h = cfg.h;
    bool ok = true;
    std::string act;
    double eps = 1e-5;
    if (type == "gptj") {
        h.family = FAMILY_GPTJ;
        ok = c.count({"vocab_size"}, h.n_vocab) && c.count({"n_embd", "hidden_size"}, h.n_embd) &&
             c.count({"n_head", "num_attention_heads"}, h.n_head) &&
             c.count({"n_layer", "num_hidden_layers"}, h.n_layer) &&
             c.flag("tie_word_embeddings", false, cfg.tied) &&
             c.text("activation_function", "gelu_new", act) &&
             c.number({"layer_norm_epsilon"}, 1e-5, eps);
        // The ok test protects the modulo, since n_head may be unset after a failed read. An
        // uneven split skips rotary_dim here and is reported by the shared check further down.
        // Without a rotary_dim the whole head is rotated: n_embd 4096 with 16 heads gives 256.
        if (ok && h.n_embd % h.n_head == 0) {
            ok = c.count({"rotary_dim"}, h.n_rot, false, h.n_embd / h.n_head);
        }
        // 0 means the key is absent or null, as count refuses an explicit 0. Other widths are
        // refused because the plans fix the feed-forward width at 4 * n_embd.
        int32_t inner = 0;
        ok = ok && c.count({"n_inner"}, inner, false, 0);
        if (ok && inner != 0 && (int64_t)inner != 4 * (int64_t)h.n_embd) {
            err = "config.json: n_inner " + std::to_string(inner) + " is not 4 * n_embd";
            return false;
        }
    } else if (type == "gpt_neox") {
        h.family = FAMILY_GPTNEOX;
        bool parallel = true;
        // rotary settings: top-level keys, or inside rope_parameters
        c.rope = c.get({"rope_parameters"});
        // A null rope_parameters already counts as absent. Anything else must be an object,
        // because the lookups below search it for keys by name.
        if (c.rope && !c.rope->is_object()) {
            err = "config.json: 'rope_parameters' is not an object";
            return false;
        }
        std::string rope_type;
        ok = c.count({"vocab_size"}, h.n_vocab) && c.count({"hidden_size"}, h.n_embd) &&
             c.count({"num_attention_heads"}, h.n_head) && c.count({"num_hidden_layers"}, h.n_layer) &&
             c.flag("use_parallel_residual", true, parallel) &&
             c.flag("tie_word_embeddings", false, cfg.tied) &&
             c.flag("attention_bias", true, cfg.attention_bias) && c.text("hidden_act", "gelu", act) &&
             c.number({"layer_norm_eps"}, 1e-5, eps) && c.text("rope_type", "default", rope_type, true);
        h.use_parallel_residual = parallel ? 1 : 0;
        if (ok && rope_type != "default") {
            err = "config.json: rope_type '" + gpt_quote_text(rope_type) + "' is not supported";
            return false;
        }
        // Same rule as n_inner for GPT-J: absent is accepted, and a given width must be exactly
        // four times the hidden size, compared in 64 bits so the product cannot overflow.
        int32_t inner = 0;
        ok = ok && c.count({"intermediate_size"}, inner, false, 0);
        if (ok && inner != 0 && (int64_t)inner != 4 * (int64_t)h.n_embd) {
            err = "config.json: intermediate_size " + std::to_string(inner) + " is not 4 * hidden_size";
            return false;
        }
        double pct = 0.25;
        ok = ok && c.number({"rotary_pct", "partial_rotary_factor"}, 0.25, pct, true);
        // Written as a negated range so that a NaN would be refused too. The upper bound keeps
        // n_rot within the head width.
        if (ok && !(pct >= 0.0 && pct <= 1.0)) {
            err = "config.json: rotary_pct is not a number between 0 and 1";
            return false;
        }
        // The product is truncated, not rounded: hidden size 6144 with 64 heads gives a head width
        // of 96, and 0.25 of that is 24. An odd result is refused by the shared rotary check
        // below.
        if (ok && h.n_embd % h.n_head == 0) {
            h.n_rot = (int32_t)((double)(h.n_embd / h.n_head) * pct);
        }
        // every rotary base given, at either level, must be the one the engine computes
        for (const json *where : {(const json *)&root, c.rope}) {
            // The members are looked up directly instead of through get, which would stop at the
            // first match and let a conflicting second value pass unnoticed. A value that is not a
            // number clears ok, which makes the remaining rounds skip and leaves the message for
            // the common exit.
            for (const char *n : {"rotary_emb_base", "rope_theta"}) {
                const json *v = where ? json_member(*where, n) : nullptr;
                if (!ok || !v || v->is_null()) {
                    continue;
                }
                if (!v->is_number()) {
                    ok = c.wrong(n, "a number");
                } else if (v->get<double>() != 10000.0) {
                    err = "config.json: rotary base " + v->dump() + " is not supported (only 10000)";
                    return false;
                }
            }
        }
        // Only a non-null value is refused, since get treats null as absent.
        if (c.get({"rope_scaling"})) {
            err = "config.json: rope_scaling is not supported";
            return false;
        }
    } else if (type == "bloom") {
        h.family = FAMILY_BLOOM;
        bool post_ln = false;
        ok = c.count({"vocab_size"}, h.n_vocab) && c.count({"hidden_size", "n_embed"}, h.n_embd) &&
             c.count({"n_head", "num_attention_heads"}, h.n_head) &&
             c.count({"n_layer", "num_hidden_layers"}, h.n_layer) &&
             c.flag("apply_residual_connection_post_layernorm", false, post_ln) &&
             c.number({"layer_norm_epsilon"}, 1e-5, eps);
        if (ok && post_ln) {
            err = "config.json: apply_residual_connection_post_layernorm is not supported";
            return false;
        }
        // Set without reading tie_word_embeddings: plan_bloom takes the output matrix from the
        // embedding in any case.
        cfg.tied = true;
        // No activation key is read for this family; naming an accepted one keeps the shared check
        // below from adding a note about an empty name.
        act = "gelu_new";
        // any divisor of 4 * n_embd keeps the feed-forward width at 4 * n_embd
        int64_t ff = 4 * (int64_t)h.n_embd;
        // Halves from 256 until it divides ff. A hidden size of 1024 gives ff 4096 and keeps 256;
        // 1000 gives ff 4000, which fails for 256, 128 and 64 and stops at 32. The loop ends at 4
        // at the latest, because ff is a multiple of 4.
        h.n_mult = 256;
        while (ok && ff % h.n_mult != 0) {
            h.n_mult /= 2;
        }
    } else if (type.empty()) {
        err = "config.json has no model_type";
        return false;
    } else {
        err = "unsupported model_type '" + gpt_quote_text(type) + "' (gptj, gpt_neox or bloom)";
        return false;
    }
    // Reached with ok false only through a getter, so the message is in c.err. The checks below
    // may therefore assume that the sizes were read and are positive.
    if (!ok) {
        err = c.err;
        return false;
    }
    if (h.n_embd % h.n_head != 0) {
        err = "config.json: hidden size " + std::to_string(h.n_embd) + " is not a multiple of " +
              std::to_string(h.n_head) + " heads";
        return false;
    }
    // The first bound keeps the 4 * E and 3 * E extents of the plans, and the byte size of a 4 * E
    // float row, inside 32 bits. The second limits the element count of the embedding: 50400 *
    // 4096 = 206438400 passes.
    if ((int64_t)h.n_embd * 4 > INT32_MAX / 4 || (int64_t)h.n_embd * h.n_vocab > INT32_MAX) {
        err = "config.json: the model is too large for the model file's 32-bit sizes";
        return false;
    }
    const int32_t head = h.n_embd / h.n_head;
    // Rotary embedding turns values in pairs, hence the even width. Zero passes, as a rotary_pct
    // of 0 produces. BLOOM is exempt because its branch never sets n_rot.
    if (h.family != FAMILY_BLOOM && (h.n_rot % 2 != 0 || h.n_rot > head)) {
        err = "config.json: rotary width " + std::to_string(h.n_rot) +
              " must be even and at most the head width " + std::to_string(head);
        return false;
    }
    // Another activation name is noted, not refused. GPT-NeoX defaults to "gelu", so a config
    // without hidden_act gets this note as well.
    if (act != "gelu_new" && act != "gelu_fast" && act != "gelu_pytorch_tanh") {
        cfg.notes.push_back("activation '" + gpt_quote_text(act) + "' is computed with the tanh approximation of GELU");
    }
    if (std::fabs(eps - 1e-5) > 1e-12) {
        cfg.notes.push_back("layer norm epsilon " + std::to_string(eps) + " is computed as 1e-5");
    }
    return true;
}

// ---------------------------------------------------------------- weight files

bool list_dir(const std::string &dir, std::vector<std::string> &names, std::string &err) {
    DIR *d = opendir(dir.c_str());
    if (!d) {
        err = "cannot open the directory " + in_quotes(dir) + ": " + strerror(errno);
        return false;
    }
    while (dirent *e = readdir(d)) {
        names.push_back(e->d_name);
    }
    closedir(d);
    // readdir returns entries in no defined order. Sorting makes the order in which files are
    // opened, and the file named in an error, the same on every run.
    std::sort(names.begin(), names.end());
    return true;
}

// The opened weight files with a name index over them. by_name holds raw pointers into the st_file
// objects and their tensor lists, so it is valid only while files lives and those lists stay
// unchanged. The unique_ptr keeps each st_file at a fixed address while the vector grows.
struct weights {
    std::vector<std::unique_ptr<st_file>> files;
    // Later handed to output_file::open as inputs that the output must not replace.
    std::vector<std::string> paths; // every file read, the index included
    // checkpoint name -> file and tensor
    std::map<std::string, std::pair<const st_file *, const st_tensor *>> by_name;
};

// Chooses the weight files, opens them and indexes their tensors. An index file, if present,
// decides alone which files are read; otherwise every .safetensors file of the directory is taken.
// The index's claims are checked against the opened files at the end.
bool open_weights(const std::string &dir, weights &w, std::string &err) {
    std::vector<std::string> names;
    if (!list_dir(dir, names, err)) {
        return false;
    }
    std::vector<std::string> files;
    std::map<std::string, std::string> index_map; // tensor -> file, from the index
    const std::string index = "model.safetensors.index.json";
    if (std::find(names.begin(), names.end(), index) != names.end()) {
        json root;
        w.paths.push_back(dir + "/" + index);
        if (!json_read_file(w.paths.back(), index_limit, root, err)) {
            return false;
        }
        const json *map = json_member(root, "weight_map");
        if (!map || !map->is_object()) {
            err = index + " has no weight_map";
            return false;
        }
        std::set<std::string> seen;
        for (const auto &m : map->items()) {
            // A value that is not a string becomes empty and is caught by the next test. That test
            // also refuses slashes and a leading dot, so the joined path names an entry directly
            // inside dir.
            const std::string f = m.value().is_string() ? m.value().get<std::string>() : "";
            if (f.empty() || f.find('/') != std::string::npos || f[0] == '.') {
                err = index + ": tensor " + in_quotes(m.key()) + " names no file of the directory";
                return false;
            }
            index_map[m.key()] = f;
            // Many tensors share one file, so a file is queued only on its first mention; opening
            // it twice would make its tensors look like duplicates.
            if (seen.insert(f).second) {
                files.push_back(f);
            }
        }
    } else {
        for (const std::string &n : names) {
            if (ends_with(n, ".safetensors")) {
                files.push_back(n);
            }
        }
    }
    if (files.empty()) {
        // Looks for pickle files only to give a more useful message than "no safetensors weights".
        for (const std::string &n : names) {
            if (ends_with(n, ".bin") || ends_with(n, ".pt") || ends_with(n, ".pth") ||
                ends_with(n, ".ckpt")) {
                err = in_quotes(n) + " is a pickle checkpoint, which is not supported: save the weights as safetensors";
                return false;
            }
        }
        err = "no safetensors weights in " + in_quotes(dir);
        return false;
    }
    for (const std::string &f : files) {
        w.files.emplace_back(new st_file);
        w.paths.push_back(dir + "/" + f);
        if (!st_open(w.paths.back(), *w.files.back(), err)) {
            return false;
        }
        for (const st_tensor &t : w.files.back()->tensors) {
            // emplace leaves an existing entry alone and reports false, which exposes a name that
            // was already indexed.
            if (!w.by_name.emplace(t.name, std::make_pair(w.files.back().get(), &t)).second) {
                err = "tensor '" + gpt_quote_text(t.name) + "' appears in two weight files";
                return false;
            }
        }
    }
    // Each tensor the index lists must exist in exactly the file it is assigned to. A tensor the
    // index does not list passes here, and is judged later against the plan.
    for (const auto &m : index_map) {
        auto it = w.by_name.find(m.first);
        if (it == w.by_name.end() || it->second.first->path != dir + "/" + m.second) {
            err = index + ": tensor '" + gpt_quote_text(m.first) + "' is not in '" + gpt_quote_text(m.second) + "'";
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- conversion plan

enum transform {
    T_COPY,
    T_QKV_PART,  // rows of one of q, k, v out of per-head fused rows
    T_BLOOM_QKV, // per-head fused rows into all queries, all keys, all values
    // No source data: the output is filled with zeros and src is not looked up.
    T_ZEROS,
};

// One tensor of the model file: its name and extents there, the checkpoint tensor it comes from,
// and how to get from one to the other.
struct item {
    std::string out;
    int32_t n_dims;
    // ne0 is the length of a row and ne1 the number of rows, the reverse of the checkpoint's
    // shape. A vector has ne1 = 1.
    int32_t ne0, ne1;             // model file extents
    std::string src;              // checkpoint name (canonical)
    std::vector<int64_t> shape;   // its expected shape, outermost first
    transform t = T_COPY;
    // 0, 1 or 2 for query, key or value; only T_QKV_PART uses it.
    int part = 0;
};

// Collects the items; their order here is the order of the tensors in the model file.
struct planner {
    const checkpoint_config &cfg;
    std::vector<item> items;

    // Takes rows and cols in checkpoint order and stores them swapped as ne1 and ne0. src_rows is
    // given when the source is taller than the output, and 0 means equal. For E = 8, a GPT-NeoX
    // query matrix has extents [8, 8] but expects a source shape of {24, 8}.
    void mat(const std::string &out, const std::string &src, int32_t rows, int32_t cols,
             transform t = T_COPY, int part = 0, int64_t src_rows = 0) {
        items.push_back({out, 2, cols, rows, src, {src_rows ? src_rows : rows, cols}, t, part});
    }
    // The one-dimensional counterpart of mat, with src_n playing the part of src_rows.
    void vec(const std::string &out, const std::string &src, int32_t n, transform t = T_COPY,
             int part = 0, int64_t src_n = 0) {
        items.push_back({out, 1, n, 1, src, {src_n ? src_n : n}, t, part});
    }
};

// Names are the same on both sides and nothing is rearranged. The attention projections have
// weights only, so a bias tensor for one of them would be refused as unexpected.
void plan_gptj(planner &p) {
    const model_header &h = p.cfg.h;
    const int32_t E = h.n_embd, V = h.n_vocab;
    p.mat("transformer.wte.weight", "transformer.wte.weight", V, E);
    p.vec("transformer.ln_f.weight", "transformer.ln_f.weight", E);
    p.vec("transformer.ln_f.bias", "transformer.ln_f.bias", E);
    p.mat("lm_head.weight", "lm_head.weight", V, E);
    p.vec("lm_head.bias", "lm_head.bias", V);
    for (int32_t i = 0; i < h.n_layer; i++) {
        const std::string l = "transformer.h." + std::to_string(i);
        p.vec(l + ".ln_1.weight", l + ".ln_1.weight", E);
        p.vec(l + ".ln_1.bias", l + ".ln_1.bias", E);
        for (const char *m : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
            p.mat(l + ".attn." + m + ".weight", l + ".attn." + m + ".weight", E, E);
        }
        p.mat(l + ".mlp.fc_in.weight", l + ".mlp.fc_in.weight", 4 * E, E);
        p.vec(l + ".mlp.fc_in.bias", l + ".mlp.fc_in.bias", 4 * E);
        p.mat(l + ".mlp.fc_out.weight", l + ".mlp.fc_out.weight", E, 4 * E);
        p.vec(l + ".mlp.fc_out.bias", l + ".mlp.fc_out.bias", E);
    }
}

// Splits each layer's fused query_key_value tensor into three separate outputs; the other tensors
// keep their names and layout.
void plan_gptneox(planner &p) {
    const model_header &h = p.cfg.h;
    const int32_t E = h.n_embd, V = h.n_vocab;
    p.mat("gpt_neox.embed_in.weight", "gpt_neox.embed_in.weight", V, E);
    p.vec("gpt_neox.final_layer_norm.weight", "gpt_neox.final_layer_norm.weight", E);
    p.vec("gpt_neox.final_layer_norm.bias", "gpt_neox.final_layer_norm.bias", E);
    p.mat("embed_out.weight", "embed_out.weight", V, E);
    // Without attention biases in the checkpoint the model file still gets them, as zeros, so its
    // list of tensors does not depend on this setting.
    const transform bias = p.cfg.attention_bias ? T_QKV_PART : T_ZEROS;
    for (int32_t i = 0; i < h.n_layer; i++) {
        const std::string l = "gpt_neox.layers." + std::to_string(i);
        p.vec(l + ".input_layernorm.weight", l + ".input_layernorm.weight", E);
        p.vec(l + ".input_layernorm.bias", l + ".input_layernorm.bias", E);
        p.vec(l + ".post_attention_layernorm.weight", l + ".post_attention_layernorm.weight", E);
        p.vec(l + ".post_attention_layernorm.bias", l + ".post_attention_layernorm.bias", E);
        const std::string qkv = l + ".attention.query_key_value";
        const char *parts[3] = {"query", "key", "value"};
        // The three weights come one after another, and then the three biases, so that consecutive
        // items share a source and convert_checkpoint reads each fused tensor only once.
        for (int j = 0; j < 3; j++) {
            p.mat(l + ".attention." + parts[j] + ".weight", qkv + ".weight", E, E, T_QKV_PART, j, 3 * E);
        }
        for (int j = 0; j < 3; j++) {
            p.vec(l + ".attention." + parts[j] + ".bias", qkv + ".bias", E, bias, j, 3 * E);
        }
        p.mat(l + ".attention.dense.weight", l + ".attention.dense.weight", E, E);
        p.vec(l + ".attention.dense.bias", l + ".attention.dense.bias", E,
              p.cfg.attention_bias ? T_COPY : T_ZEROS);
        p.mat(l + ".mlp.dense_h_to_4h.weight", l + ".mlp.dense_h_to_4h.weight", 4 * E, E);
        p.vec(l + ".mlp.dense_h_to_4h.bias", l + ".mlp.dense_h_to_4h.bias", 4 * E);
        p.mat(l + ".mlp.dense_4h_to_h.weight", l + ".mlp.dense_4h_to_h.weight", E, 4 * E);
        p.vec(l + ".mlp.dense_4h_to_h.bias", l + ".mlp.dense_4h_to_h.bias", E);
    }
}

// Renames the tensors and keeps query_key_value fused, changing only the order of its rows. The
// embedding is the source of two outputs, tok_embeddings.weight and output.weight.
void plan_bloom(planner &p) {
    const model_header &h = p.cfg.h;
    const int32_t E = h.n_embd, V = h.n_vocab;
    p.mat("tok_embeddings.weight", "word_embeddings.weight", V, E);
    p.vec("norm.weight", "word_embeddings_layernorm.weight", E);
    p.vec("norm.bias", "word_embeddings_layernorm.bias", E);
    p.vec("output_norm.weight", "ln_f.weight", E);
    p.vec("output_norm.bias", "ln_f.bias", E);
    p.mat("output.weight", "word_embeddings.weight", V, E);
    for (int32_t i = 0; i < h.n_layer; i++) {
        const std::string o = "layers." + std::to_string(i), s = "h." + std::to_string(i);
        p.vec(o + ".attention_norm.weight", s + ".input_layernorm.weight", E);
        p.vec(o + ".attention_norm.bias", s + ".input_layernorm.bias", E);
        p.mat(o + ".attention.query_key_value.weight", s + ".self_attention.query_key_value.weight",
              3 * E, E, T_BLOOM_QKV);
        p.vec(o + ".attention.query_key_value.bias", s + ".self_attention.query_key_value.bias",
              3 * E, T_BLOOM_QKV);
        p.mat(o + ".attention.wo.weight", s + ".self_attention.dense.weight", E, E);
        p.vec(o + ".attention.wo.bias", s + ".self_attention.dense.bias", E);
        p.vec(o + ".ffn_norm.weight", s + ".post_attention_layernorm.weight", E);
        p.vec(o + ".ffn_norm.bias", s + ".post_attention_layernorm.bias", E);
        p.mat(o + ".feed_forward.w1.weight", s + ".mlp.dense_h_to_4h.weight", 4 * E, E);
        p.vec(o + ".feed_forward.w1.bias", s + ".mlp.dense_h_to_4h.bias", 4 * E);
        p.mat(o + ".feed_forward.w2.weight", s + ".mlp.dense_4h_to_h.weight", E, 4 * E);
        p.vec(o + ".feed_forward.w2.bias", s + ".mlp.dense_4h_to_h.bias", E);
    }
}

// Buffers of published checkpoints that hold no weights: causal masks and
// rotary tables, which the engine computes itself.
bool is_buffer(model_family f, const std::string &name) {
    if (f == FAMILY_GPTJ) {
        return starts_with(name, "transformer.h.") &&
               (ends_with(name, ".attn.bias") || ends_with(name, ".attn.masked_bias") ||
                ends_with(name, ".attn.embed_positions"));
    }
    if (f == FAMILY_GPTNEOX) {
        return name == "gpt_neox.rotary_emb.inv_freq" ||
               (starts_with(name, "gpt_neox.layers.") &&
                (ends_with(name, ".attention.bias") || ends_with(name, ".attention.masked_bias") ||
                 ends_with(name, ".attention.rotary_emb.inv_freq")));
    }
    // No buffers are known for BLOOM, so an extra tensor there is an error, apart from the
    // lm_head.weight that convert_checkpoint handles itself.
    return false;
}

// Reorders fused per-head rows. src holds 3 * E rows of len values, head h's
// rows in the order q, k, v; part selects one of them (T_QKV_PART) or all
// three into block order (T_BLOOM_QKV).
void reorder_qkv(const std::vector<float> &src, std::vector<float> &dst, int32_t n_head,
                 int32_t head, int64_t len, transform t, int part) {
    // 64 bits, because the offsets below count floats: a fused matrix holds 3 * E * E of them,
    // which can exceed 32 bits.
    const int64_t E = (int64_t)n_head * head;
    for (int32_t h = 0; h < n_head; h++) {
        for (int j = 0; j < 3; j++) {
            if (t == T_QKV_PART && j != part) {
                continue;
            }
            // Example with 2 heads of width 4 (E = 8), head h = 1 and key j = 1: the source row is
            // 1 * 3 * 4 + 1 * 4 = 16. T_QKV_PART puts it at row 0 + 4 = 4 of the key matrix,
            // T_BLOOM_QKV at row 8 + 4 = 12, inside the key block. len turns rows into floats: E
            // for a matrix, 1 for a bias.
            const int64_t from = ((int64_t)h * 3 * head + (int64_t)j * head) * len;
            const int64_t to = ((t == T_QKV_PART ? 0 : j * E) + (int64_t)h * head) * len;
            std::copy(src.begin() + from, src.begin() + from + head * len, dst.begin() + to);
        }
    }
}

} // namespace

// Runs the full config check, so it also fails for a known family whose settings cannot be
// converted. family is left untouched on failure, and the notes are dropped.
bool checkpoint_family(const std::string &dir, model_family &family, std::string &err) {
    checkpoint_config cfg;
    if (!read_config(dir, cfg, err)) {
        return false;
    }
    family = cfg.h.family;
    return true;
}

// Runs the whole conversion: config, weights, plan, checks, tokenizer, then the output. On failure
// it returns false with the reason in err and without reaching commit. log may be null, which
// silences the progress lines but not the notes on stderr.
bool convert_checkpoint(const std::string &dir, const std::string &out, int32_t ftype, FILE *log,
                        std::string &err) {
    if (ftype != FTYPE_F32 && ftype != FTYPE_F16) {
        err = "the weight type must be f32 or f16";
        return false;
    }
    checkpoint_config cfg;
    if (!read_config(dir, cfg, err)) {
        return false;
    }
    cfg.h.ftype = ftype;
    const model_header &h = cfg.h;

    weights w;
    if (!open_weights(dir, w, err)) {
        return false;
    }
    // BLOOM checkpoints name their tensors with or without "transformer."
    std::map<std::string, std::pair<const st_file *, const st_tensor *>> src;
    for (const auto &e : w.by_name) {
        std::string name = e.first;
        // 12 is the length of "transformer.". The prefix is removed for BLOOM only, since GPT-J's
        // planned names contain it. Error messages quote the tensor's own name, which still has
        // it.
        if (h.family == FAMILY_BLOOM && starts_with(name, "transformer.")) {
            name = name.substr(12);
        }
        if (!src.emplace(name, e.second).second) {
            err = "tensor " + in_quotes(name) + " appears both with and without the 'transformer.' prefix";
            return false;
        }
    }
    // A BLOOM checkpoint may store its output matrix separately. No plan item reads it, so it is
    // exempted from the unexpected-tensor check and compared with the embedding instead.
    const bool bloom_lm_head = h.family == FAMILY_BLOOM && src.count("lm_head.weight");

    // every layer has several tensors: a layer count beyond the tensor count
    // is a wrong config.json (and would only build a huge plan)
    if ((size_t)h.n_layer > src.size()) {
        err = "config.json gives " + std::to_string(h.n_layer) + " layers but the checkpoint holds " +
              std::to_string(src.size()) + " tensors";
        return false;
    }
    planner p{cfg, {}};
    if (h.family == FAMILY_GPTJ) {
        plan_gptj(p);
    } else if (h.family == FAMILY_GPTNEOX) {
        plan_gptneox(p);
    } else {
        plan_bloom(p);
    }
    // a tied output matrix missing from the checkpoint is the embedding
    const std::string embedding = h.family == FAMILY_GPTJ     ? "transformer.wte.weight"
                                  : h.family == FAMILY_GPTNEOX ? "gpt_neox.embed_in.weight"
                                                               : "word_embeddings.weight";
    // Only the source name changes; the expected shape {V, E} is the same for both matrices. A
    // stored output matrix is used even when the config says tied. GPT-J's lm_head.bias is a
    // vector, so this does not replace it and it must be present.
    for (item &it : p.items) {
        if (cfg.tied && it.n_dims == 2 && it.ne1 == h.n_vocab && it.src != embedding &&
            !src.count(it.src)) {
            it.src = embedding;
        }
    }

    // check everything before writing anything
    std::set<std::string> used;
    for (const item &it : p.items) {
        // Nothing is marked as used here, so a checkpoint that does hold attention biases while
        // attention_bias is false is refused below as having unexpected tensors.
        if (it.t == T_ZEROS) {
            continue;
        }
        auto s = src.find(it.src);
        if (s == src.end()) {
            err = "tensor '" + it.src + "' is missing from the checkpoint";
            return false;
        }
        const st_tensor &t = *s->second.second;
        if (t.dtype != "F32" && t.dtype != "F16" && t.dtype != "BF16") {
            err = "tensor '" + gpt_quote_text(t.name) + "' has dtype " + gpt_quote_text(t.dtype) + " (F32, F16 or BF16 expected)";
            return false;
        }
        // Compares the number of dimensions as well as the extents. The copying code depends on
        // this match, as it takes its element counts from the plan.
        if (t.shape != it.shape) {
            err = "tensor '" + gpt_quote_text(t.name) + "' has shape " + shape_text(t.shape) + " but config.json implies " +
                  shape_text(it.shape);
            return false;
        }
        used.insert(it.src);
    }
    // The reverse check: whatever no item used must be a known buffer or BLOOM's own output
    // matrix, so that no weight is dropped silently.
    for (const auto &s : src) {
        if (!used.count(s.first) && !is_buffer(h.family, s.first) &&
            !(bloom_lm_head && s.first == "lm_head.weight")) {
            err = "unexpected tensor '" + gpt_quote_text(s.second.second->name) + "' in the checkpoint";
            return false;
        }
    }
    if (bloom_lm_head) {
        const st_tensor &t = *src["lm_head.weight"].second;
        // The comparison during writing reads V * E floats from both matrices, so the shape has to
        // be settled beforehand.
        if (t.shape != std::vector<int64_t>{h.n_vocab, h.n_embd} ||
            (t.dtype != "F32" && t.dtype != "F16" && t.dtype != "BF16")) {
            err = "tensor '" + gpt_quote_text(t.name) + "' does not match the token embedding";
            return false;
        }
    }

    bpe_tokenizer tok;
    if (!bpe_load(dir, tok, err)) {
        return false;
    }
    if (tok.id_text.size() > (size_t)h.n_vocab) {
        err = "the tokenizer has id " + std::to_string(tok.id_text.size() - 1) +
              ", beyond the model's vocabulary of " + std::to_string(h.n_vocab);
        return false;
    }
    std::vector<std::string> vocab(tok.id_text);
    // Pads with empty texts when the model has more embedding rows than the tokenizer has ids:
    // 50257 ids with an n_vocab of 50400 leave 143 empty entries. The check above ensures that
    // this never cuts ids off.
    vocab.resize((size_t)h.n_vocab);

    // every file the conversion reads is an input the output must not replace
    std::vector<std::string> inputs = w.paths;
    inputs.push_back(dir + "/config.json");
    inputs.insert(inputs.end(), tok.files.begin(), tok.files.end());
    output_file dst;
    if (!dst.open(out, inputs, err)) {
        return false;
    }
    // Printed only once the checks have passed and the output is open, so a refused checkpoint
    // shows its error without these notes.
    for (const std::string &n : cfg.notes) {
        fprintf(stderr, "convert: note: %s\n", n.c_str());
    }
    if (!model_write_header(dst.stream(), h, vocab)) {
        err = dst.write_error();
        return false;
    }
    if (log) {
        fprintf(log, "%s: n_vocab = %d, n_embd = %d, n_head = %d, n_layer = %d", family_name(h.family),
                h.n_vocab, h.n_embd, h.n_head, h.n_layer);
        if (h.family == FAMILY_BLOOM) {
            fprintf(log, ", n_mult = %d", h.n_mult);
        } else {
            fprintf(log, ", n_rot = %d", h.n_rot);
        }
        if (h.family == FAMILY_GPTNEOX) {
            fprintf(log, ", use_parallel_residual = %d", h.use_parallel_residual);
        }
        fprintf(log, ", weights %s\n", ftype_name(ftype));
    }

    // A cache of one source tensor, keyed by name, which serves runs of items that share a source.
    // BLOOM's embedding is read twice, because other tensors come between its two uses.
    std::string cached_name;
    std::vector<float> cached;
    std::vector<uint8_t> raw;
    std::vector<float> values;
    std::vector<uint16_t> halves;
    uint64_t total = 0;
    // Reads one tensor and widens it to float. raw is scratch space shared by all loads. src[name]
    // adds no entry, since each name passed in was found in the map during the checks.
    auto load = [&](const std::string &name, std::vector<float> &dst) {
        const auto &s = src[name];
        if (!st_read(*s.first, *s.second, raw, err)) {
            return false;
        }
        const size_t n = raw.size() / st_dtype_size(s.second->dtype);
        dst.resize(n);
        return st_to_f32(s.second->dtype, raw.data(), n, dst.data());
    };
    for (const item &it : p.items) {
        const size_t n = (size_t)it.ne0 * (size_t)it.ne1;
        // Points at whichever buffer holds the item's floats, so a plain copy needs no second
        // buffer.
        const std::vector<float> *vals = &values;
        if (it.t == T_ZEROS) {
            values.assign(n, 0.0f);
        } else {
            if (cached_name != it.src) {
                // Cleared before loading, so that the name never describes a buffer that is only
                // partly overwritten.
                cached_name.clear();
                if (!load(it.src, cached)) {
                    return false;
                }
                cached_name = it.src;
            }
            if (it.t == T_COPY) {
                vals = &cached;
            } else {
                values.assign(n, 0.0f);
                reorder_qkv(cached, values, h.n_head, h.n_embd / h.n_head,
                            it.n_dims == 2 ? it.ne0 : 1, it.t, it.part);
            }
        }
        if (bloom_lm_head && it.out == "output.weight") {
            // A separate buffer, because vals points into cached at this moment and loading there
            // would compare the matrix with itself.
            std::vector<float> head;
            if (!load("lm_head.weight", head)) {
                return false;
            }
            // Both sides are already floats, so the two tensors may be stored with different
            // dtypes. The comparison is bitwise, which makes 0.0 and -0.0 count as different.
            if (std::memcmp(head.data(), vals->data(), n * sizeof(float)) != 0) {
                err = "lm_head.weight differs from the token embedding, which BLOOM ties it to";
                return false;
            }
        }
        // Vectors (norms and biases) stay in 32-bit floats whatever ftype is; only matrices are
        // narrowed. A 4096 x 4096 matrix takes 64 MB as f32 and 32 MB as f16.
        const int32_t type = it.n_dims == 2 ? ftype : FTYPE_F32;
        const void *data = vals->data();
        size_t bytes = n * sizeof(float);
        if (type == FTYPE_F16) {
            halves.resize(n);
            for (size_t k = 0; k < n; k++) {
                halves[k] = f32_to_f16((*vals)[k]);
            }
            data = halves.data();
            bytes = n * sizeof(uint16_t);
        }
        if (!model_write_tensor(dst.stream(), it.out, it.n_dims, it.ne0, it.ne1, type, data, bytes)) {
            err = dst.write_error();
            return false;
        }
        total += bytes;
        if (log) {
            fprintf(log, "%-48s [%6d, %6d] %-4s %10.3f MB\n", it.out.c_str(), it.ne0, it.ne1,
                    ftype_name(type), bytes / 1048576.0);
        }
    }
    // progress lines that could not be written end the run as well: a
    // failure is never reported with an output left behind
    if (log && fflush(log) != 0) {
        err = std::string("cannot write the progress lines: ") + strerror(errno);
        return false;
    }
    // The last step that can fail; each earlier error return leaves the output uncommitted.
    if (!dst.commit(err)) {
        return false;
    }
    if (log) {
        // total counts tensor data only, without the header, vocabulary or tensor names.
        fprintf(log, "wrote %s: %zu tensors, %.3f MB of weights\n", in_quotes(out).c_str(), p.items.size(),
                total / 1048576.0);
    }
    return true;
}
