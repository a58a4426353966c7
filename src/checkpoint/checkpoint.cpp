/*
 * Turns a checkpoint directory into one model file with a tokenizer sidecar beside it. read_config
 * picks the family by model_type and fills the header through config_reader, open_weights maps
 * tensor names to the files that hold them, and plan_items lists the tensors to write with the
 * source and shape each needs. convert_checkpoint runs these in that order and checks names,
 * dtypes and shapes before it opens the outputs. It then writes the tensors in plan order, and
 * only at the end, with both outputs synced, do they replace what was there.
 */
#include "checkpoint/checkpoint.h"

#include "text/bpe.h"
#include "utils/file_io.h"
#include "checkpoint/json.h"
#include "checkpoint/safetensors.h"
#include "text/text_tokenizer.h"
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
#include <unistd.h>

namespace {

// Size limits of the checkpoint's JSON files, far above those of published
// checkpoints (a config.json holds a few kilobytes, an index a few hundred).
constexpr uint64_t config_limit = 4u << 20;
constexpr uint64_t index_limit = 16u << 20;

// The size test must come first: for an s shorter than the suffix, the subtraction would wrap
// around to a huge position.
bool ends_with(const std::string &s, const std::string &suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// compare cuts the count down to the length of s, so a shorter s is merely unequal and needs no
// size test.
bool starts_with(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

std::string shape_text(const std::vector<int64_t> &shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); i++) {
        s += (i ? ", " : "") + std::to_string(shape[i]);
    }
    return s + "]";
}

// ---------------------------------------------------------------- config.json

// Values of config.json, as the family rows read them.
struct config_reader : family_config {
    // A reference, not a copy, and rope points into the same document: the parsed JSON must
    // outlive the reader.
    const json &root;
    const json *rope = nullptr; // rope_parameters (newer configs), searched after the top level
    bool rope_read = false;

    explicit config_reader(const json &r) : root(r) {}

    // rope_parameters, when present: an object
    bool rope_section() {
        // The section is looked up once, on the first call that may need it. When it is absent,
        // rope stays null and the call still succeeds.
        if (!rope_read) {
            rope_read = true;
            rope = get({"rope_parameters"});
            if (rope && !rope->is_object()) {
                return refuse("'rope_parameters' is not an object");
            }
        }
        return true;
    }

    // The first of the names present (at the top level, then in
    // rope_parameters when asked) and its value.
    const json *get(std::initializer_list<const char *> names, const char **found = nullptr,
                    bool in_rope = false) const {
        // All names are tried at the top level before any in rope_parameters, so a later name at
        // the top beats an earlier one in the section. A JSON null counts as absent. A caller that
        // passes in_rope must have called rope_section first, or rope is still null and the
        // section is passed over.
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

    bool wrong(const char *name, const char *what) {
        return refuse(std::string("'") + name + "' is not " + what);
    }

    bool count(std::initializer_list<const char *> names, int32_t &out, bool required,
               int32_t dflt) override {
        // Preset to the first name, because get leaves it alone when nothing is found; the message
        // about a missing value then uses that name.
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
        // x has 64 bits so that a value above INT32_MAX is seen and refused here instead of being
        // cut short by the cast below. Zero is refused too.
        if (!json_integer(*v, x) || x < 1 || x > INT32_MAX) {
            return wrong(name, "a positive integer");
        }
        out = (int32_t)x;
        return true;
    }

    bool flag(const char *name, bool dflt, bool &out) override {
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

    bool number(std::initializer_list<const char *> names, double dflt, double &out,
                bool in_rope) override {
        if (in_rope && !rope_section()) {
            return false;
        }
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

    bool text(const char *name, const std::string &dflt, std::string &out, bool in_rope) override {
        if (in_rope && !rope_section()) {
            return false;
        }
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

    bool numbers(std::initializer_list<const char *> names,
                 std::vector<std::pair<double, std::string>> &out) override {
        if (!rope_section()) {
            return false;
        }
        // Unlike get, this does not stop at the first hit: a name present at both levels adds two
        // pairs, the top-level one first. Each pair holds the value and its JSON text, and out is
        // added to, not cleared.
        for (const json *where : {&root, rope}) {
            for (const char *n : names) {
                const json *v = where ? json_member(*where, n) : nullptr;
                if (!v || v->is_null()) {
                    continue;
                }
                if (!v->is_number()) {
                    return wrong(n, "a number");
                }
                out.emplace_back(v->get<double>(), v->dump());
            }
        }
        return true;
    }

    // Looks at the top level only, and a member that is null does not count.
    bool has(const char *name) override { return get({name}) != nullptr; }
};

struct checkpoint_config {
    const family *fam = nullptr;
    model_hparams h; // the header; h.f16 the weight type code
    family_config_facts facts;
};

// Compares pointers to members to tell whether the family's header stores this field; read_config
// uses it to apply the rotary check only to families that have n_rot there.
bool has_header_field(const family &f, int32_t model_hparams::*value) {
    for (const family_field &field : f.header) {
        if (field.value == value) {
            return true;
        }
    }
    return false;
}

bool read_config(const std::string &dir, checkpoint_config &cfg, std::string &err) {
    json root;
    if (!json_read_file(dir + "/config.json", config_limit, root, err)) {
        return false;
    }
    if (!root.is_object()) {
        err = "config.json is not a JSON object";
        return false;
    }
    config_reader c(root);
    std::string type;
    // The empty default lets a missing model_type go on to the family lookup, whose failure branch
    // has a message of its own for it.
    if (!c.text("model_type", "", type, false)) {
        err = c.err;
        return false;
    }
    cfg.fam = family_find_checkpoint(type);
    if (cfg.fam == nullptr) {
        std::string types;
        const std::vector<const family *> &table = family_table();
        for (size_t i = 0; i < table.size(); i++) {
            // Joins the supported types as a sentence would: three of them read "a, b or c", two
            // read "a or b".
            types += i == 0 ? "" : i + 1 == table.size() ? " or " : ", ";
            types += table[i]->checkpoint.type;
        }
        err = type.empty() ? "config.json has no model_type"
                           : "unsupported model_type '" + gpt_quote_text(type) + "' (" + types + ")";
        return false;
    }
    model_hparams &h = cfg.h;
    if (!cfg.fam->checkpoint.read_config(c, h, cfg.facts)) {
        err = c.err;
        return false;
    }
    // The head width is the integer quotient, here and in convert_checkpoint: a size of 10 with 3
    // heads would give a width of 3 and leave one row in ten out of the reordering.
    if (h.n_embd % h.n_head != 0) {
        err = "config.json: hidden size " + std::to_string(h.n_embd) + " is not a multiple of " +
              std::to_string(h.n_head) + " heads";
        return false;
    }
    // Both products are taken in 64 bits, since in 32 they could overflow before the comparison.
    // The first test lets n_embd go up to 134217727, the second limits the values of the embedding
    // matrix to INT32_MAX.
    if ((int64_t)h.n_embd * 4 > INT32_MAX / 4 || (int64_t)h.n_embd * h.n_vocab > INT32_MAX) {
        err = "config.json: the model is too large for the model file's 32-bit sizes";
        return false;
    }
    const int32_t head = h.n_embd / h.n_head;
    // With n_embd 4096 and 32 heads the head width is 128: an n_rot of 128 or 64 passes, 127 is
    // odd and 130 too wide.
    if (has_header_field(*cfg.fam, &model_hparams::n_rot) && (h.n_rot % 2 != 0 || h.n_rot > head)) {
        err = "config.json: rotary width " + std::to_string(h.n_rot) +
              " must be even and at most the head width " + std::to_string(head);
        return false;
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
    // readdir promises no order. Sorting makes the order in which weight files are opened, and so
    // the first error reported, the same on every run.
    std::sort(names.begin(), names.end());
    return true;
}

struct weights {
    // Held by pointer because by_name stores the address of each st_file, which must stay valid
    // while this vector grows.
    std::vector<std::unique_ptr<st_file>> files;
    std::vector<std::string> paths; // every file read, the index included
    // checkpoint name -> file and tensor
    std::map<std::string, std::pair<const st_file *, const st_tensor *>> by_name;
};

bool open_weights(const std::string &dir, weights &w, std::string &err) {
    std::vector<std::string> names;
    if (!list_dir(dir, names, err)) {
        return false;
    }
    std::vector<std::string> files;
    std::map<std::string, std::string> index_map; // tensor -> file, from the index
    const std::string index = "model.safetensors.index.json";
    // An index alone decides which files are read: other .safetensors files in the directory are
    // then ignored. Without one, every file with that suffix is taken.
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
            const std::string f = m.value().is_string() ? m.value().get<std::string>() : "";
            // A file must be given by its plain name: a slash or a leading dot, as in "../x",
            // could lead out of the directory. A value that is not a string has become "" above
            // and is refused with them.
            if (f.empty() || f.find('/') != std::string::npos || f[0] == '.') {
                err = index + ": tensor " + in_quotes(m.key()) + " names no file of the directory";
                return false;
            }
            index_map[m.key()] = f;
            // Many tensors share a file, so the set keeps each file from being listed, and later
            // opened, more than once.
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
        // Reached only when there is no safetensors file to read; a pickle file that lies beside
        // safetensors weights is simply ignored.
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
        // by_name keeps the address of t, so the file's tensor list must not change once it has
        // been entered here.
        for (const st_tensor &t : w.files.back()->tensors) {
            // emplace does not overwrite: a name already present makes second false, so a repeated
            // tensor is an error instead of one copy silently winning.
            if (!w.by_name.emplace(t.name, std::make_pair(w.files.back().get(), &t)).second) {
                err = "tensor '" + gpt_quote_text(t.name) + "' appears in two weight files";
                return false;
            }
        }
    }
    // by_name was filled from the weight files themselves, so this tests the index against them: a
    // tensor has to be in the very file the index gives, not just in some file. Without an index
    // the map is empty and nothing is tested.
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

struct item {
    std::string out;
    int32_t n_dims;
    int32_t ne0, ne1;             // model file extents
    std::string src;              // checkpoint name (canonical)
    std::vector<int64_t> shape;   // its expected shape, outermost first
    family_source source = SOURCE_COPY;
    // Index of the wanted part in the order q, k, v (0 to 2); it matters only for SOURCE_QKV_PART.
    int part = 0;
    bool zeros = false;           // no source: all zeros
    // convert_checkpoint finds the embedding and output items by comparing this address, not by
    // name.
    const family_tensor *entry = nullptr; // the row's tensor
};

// The checkpoint's name of a planned tensor.
std::string checkpoint_name(const family &f, const model_tensor_plan &t) {
    // A row without a checkpoint name uses the model file's name. A negative layer marks a tensor
    // outside the layers, whose name is complete; otherwise the name is only the tail: prefix
    // "h.", layer 3 and name ".attn.weight" give "h.3.attn.weight".
    const char *name = t.entry->checkpoint.name;
    if (name == nullptr) {
        return t.name;
    }
    return t.layer < 0 ? std::string(name)
                       : f.checkpoint.layer_prefix + std::to_string(t.layer) + name;
}

// The model file's tensors, each with the checkpoint tensor it is made from.
std::vector<item> plan_items(const checkpoint_config &cfg) {
    const family &f = *cfg.fam;
    std::vector<item> items;
    // Planned as F32 whatever weight type was asked for: only names, extents and entries are taken
    // from the plan, and convert_checkpoint picks each tensor's written type itself.
    for (const model_tensor_plan &t : family_plan(f, cfg.h, GGML_TYPE_F32)) {
        const family_checkpoint &c = t.entry->checkpoint;
        item it;
        it.out = t.name;
        it.entry = t.entry;
        it.n_dims = t.n_dims;
        it.ne0 = t.ne0;
        it.ne1 = t.ne1;
        it.src = checkpoint_name(f, t);
        it.source = c.source;
        it.part = c.part;
        // The bias tensor stays in the plan when the checkpoint has none: it is written as zeros,
        // and no source is looked for.
        it.zeros = c.attention_bias && !cfg.facts.attention_bias;
        // the fused source holds the three parts
        const int64_t parts = c.source == SOURCE_QKV_PART ? 3 : 1;
        // ne0 is the inner extent and checkpoint shapes go outermost first, so the order is turned
        // round. For ne0 = 8 and ne1 = 4 a plain matrix is expected as {4, 8}, one part of a fused
        // matrix as {12, 8}, and a matrix stored transposed as {8, 4}.
        if (c.source == SOURCE_TRANSPOSED) {
            it.shape = {t.ne0, t.ne1};
        } else {
            it.shape = t.n_dims == 2 ? std::vector<int64_t>{parts * t.ne1, t.ne0}
                                     : std::vector<int64_t>{parts * t.ne0};
        }
        items.push_back(it);
    }
    return items;
}

bool ends_with_any(const std::string &name, const std::vector<const char *> &suffixes) {
    for (const char *s : suffixes) {
        if (ends_with(name, s)) {
            return true;
        }
    }
    return false;
}

// Buffers of published checkpoints that hold no weights: causal masks and
// rotary tables, which the engine computes itself.
bool is_buffer(const family &f, const std::string &name) {
    for (const char *b : f.checkpoint.buffers) {
        if (name == b) {
            return true;
        }
    }
    // Inside a layer only the prefix and the ending are compared; the layer number between them is
    // not looked at.
    return starts_with(name, f.checkpoint.layer_prefix) &&
           ends_with_any(name, f.checkpoint.layer_buffers);
}

// Reorders fused per-head rows. src holds 3 * E rows of len values, head h's
// rows in the order q, k, v; part selects one of them (SOURCE_QKV_PART) or
// all three into block order (SOURCE_QKV_BLOCKS).
void reorder_qkv(const std::vector<float> &src, std::vector<float> &dst, int32_t n_head,
                 int32_t head, int64_t len, family_source t, int part) {
    const int64_t E = (int64_t)n_head * head;
    for (int32_t h = 0; h < n_head; h++) {
        for (int j = 0; j < 3; j++) {
            if (t == SOURCE_QKV_PART && j != part) {
                continue;
            }
            // With 2 heads of width 2 and len 1, the stored rows are q 0-1, k 2-3, v 4-5 for head
            // 0 and q 6-7, k 8-9, v 10-11 for head 1. For h = 1 and j = 1, from is 8; to is 6 in
            // block order, after the four q rows and head 0's k rows, but 2 when k alone is
            // selected. The k rows come out as 2, 3, 8, 9 either way.
            const int64_t from = ((int64_t)h * 3 * head + (int64_t)j * head) * len;
            const int64_t to = ((t == SOURCE_QKV_PART ? 0 : j * E) + (int64_t)h * head) * len;
            std::copy(src.begin() + from, src.begin() + from + head * len, dst.begin() + to);
        }
    }
}

} // namespace

// Returns the bytes handed to the sink, not whether they were written: the caller has to look at
// sink.ok. halves is a member, so its memory is reused from one call to the next.
size_t weight_writer::put(const float *v, size_t n, int32_t type) {
    if (type != MODEL_F16) {
        model_sink_put(sink, v, n * sizeof(float));
        return n * sizeof(float);
    }
    halves.resize(n);
    for (size_t k = 0; k < n; k++) {
        halves[k] = f32_to_f16(v[k]);
    }
    model_sink_put(sink, halves.data(), n * sizeof(uint16_t));
    return n * sizeof(uint16_t);
}

// Runs the whole configuration check, so a known model_type with impossible sizes fails as well.
// fam is set only on success.
bool checkpoint_family(const std::string &dir, const family *&fam, std::string &err) {
    checkpoint_config cfg;
    if (!read_config(dir, cfg, err)) {
        return false;
    }
    fam = cfg.fam;
    return true;
}

// The order of the steps matters: whatever can be refused from the configuration, the tensor lists
// and the tokenizer is refused before the outputs are opened. With a progress callback the line
// per tensor is left out of the log, while the header line and the closing lines are still
// printed.
bool convert_checkpoint(const std::string &dir, const std::string &out, int32_t ftype, FILE *log,
                        std::string &err, const std::function<void(uint64_t, uint64_t)> &progress) {
    if (ftype != MODEL_F32 && ftype != MODEL_F16) {
        err = "the weight type must be f32 or f16";
        return false;
    }
    checkpoint_config cfg;
    if (!read_config(dir, cfg, err)) {
        return false;
    }
    // The weight type is a field of the header, so it has to be set before model_write_header
    // runs.
    cfg.h.f16 = ftype;
    const family &f = *cfg.fam;
    std::string why;
    f.derive(cfg.h, why);
    const model_hparams &h = cfg.h;

    weights w;
    if (!open_weights(dir, w, err)) {
        return false;
    }
    // some checkpoints of a family name their tensors with a prefix, some without
    const std::string dropped = f.checkpoint.dropped_prefix ? f.checkpoint.dropped_prefix : "";
    std::map<std::string, std::pair<const st_file *, const st_tensor *>> src;
    for (const auto &e : w.by_name) {
        std::string name = e.first;
        if (!dropped.empty() && starts_with(name, dropped)) {
            name = name.substr(dropped.size());
        }
        // Dropping the prefix can make two names equal: with the prefix "model.", both "model.x"
        // and "x" become "x". The values point into w, which must therefore live as long as src.
        if (!src.emplace(name, e.second).second) {
            err = "tensor " + in_quotes(name) + " appears both with and without the " +
                  in_quotes(dropped) + " prefix";
            return false;
        }
    }
    // a tensor that repeats the tied output, when the checkpoint has it
    const std::string duplicate = f.checkpoint.tied_duplicate ? f.checkpoint.tied_duplicate : "";
    const bool has_duplicate = !duplicate.empty() && src.count(duplicate);

    // every layer has several tensors: a layer count beyond the tensor count
    // is a wrong config.json (and would only build a huge plan)
    if ((size_t)h.n_layer > src.size()) {
        err = "config.json gives " + std::to_string(h.n_layer) + " layers but the checkpoint holds " +
              std::to_string(src.size()) + " tensors";
        return false;
    }
    std::vector<item> items = plan_items(cfg);
    // a tied output matrix missing from the checkpoint is the embedding
    // (a model without an output tensor uses the embedding)
    auto item_of = [&items](const family_tensor &t) -> item * {
        for (item &it : items) {
            if (it.entry == &t) {
                return &it;
            }
        }
        return nullptr;
    };
    // This reference, the next one and the address comparison in the writing loop require that
    // items is not resized from here on. A family without an output tensor makes output refer to
    // the embedding's item.
    item &embedding = *item_of(f.embedding());
    item &output = item_of(f.output()) ? *item_of(f.output()) : embedding;
    // The output matrix is then written from the embedding's data as a tensor of its own. An
    // output tensor that the checkpoint does hold is used even when the configuration says tied.
    if (cfg.facts.tied && output.src != embedding.src && !src.count(output.src)) {
        output.src = embedding.src;
    }

    // check everything before writing anything
    std::set<std::string> used;
    for (const item &it : items) {
        if (it.zeros) {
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
        // The writing loop takes its offsets and counts from the planned extents, so the stored
        // shape must match exactly, in the order of its dimensions too.
        if (t.shape != it.shape) {
            err = "tensor '" + gpt_quote_text(t.name) + "' has shape " + shape_text(t.shape) + " but config.json implies " +
                  shape_text(it.shape);
            return false;
        }
        // A set, because several items can share one source, as the parts of a fused matrix do.
        used.insert(it.src);
    }
    // A leftover tensor means that the family or config.json does not describe this checkpoint,
    // and ignoring it would lose weights silently. Only known buffers and the tied duplicate may
    // go unused.
    for (const auto &s : src) {
        if (!used.count(s.first) && !is_buffer(f, s.first) &&
            !(has_duplicate && s.first == duplicate)) {
            err = "unexpected tensor '" + gpt_quote_text(s.second.second->name) + "' in the checkpoint";
            return false;
        }
    }
    if (has_duplicate) {
        const st_tensor &t = *src[duplicate].second;
        // Only shape and dtype are compared here; the values are compared while the output tensor
        // is written, when they are read anyway.
        if (t.shape != output.shape ||
            (t.dtype != "F32" && t.dtype != "F16" && t.dtype != "BF16")) {
            err = "tensor '" + gpt_quote_text(t.name) + "' does not match the token embedding";
            return false;
        }
    }

    bpe_tokenizer tok;
    if (!bpe_load(dir, tok, err)) {
        return false;
    }
    // id_text is indexed by token id, so its size less one is the highest id.
    if (tok.id_text.size() > (size_t)h.n_vocab) {
        err = "the tokenizer has id " + std::to_string(tok.id_text.size() - 1) +
              ", beyond the model's vocabulary of " + std::to_string(h.n_vocab);
        return false;
    }
    std::vector<std::string> vocab(tok.id_text);
    // A tokenizer may have fewer ids than the model has rows: with 50000 texts and an n_vocab of
    // 50304, the last 304 ids get empty texts.
    vocab.resize((size_t)h.n_vocab);

    // what the text programs need beside the model
    json sidecar;
    std::vector<std::string> sidecar_files;
    if (!sidecar_from_checkpoint(dir, h.n_vocab, sidecar, sidecar_files, cfg.facts.notes, err)) {
        return false;
    }

    // every file the conversion reads is an input the outputs must not replace
    std::vector<std::string> inputs = w.paths;
    inputs.push_back(dir + "/config.json");
    inputs.insert(inputs.end(), tok.files.begin(), tok.files.end());
    inputs.insert(inputs.end(), sidecar_files.begin(), sidecar_files.end());
    output_file dst, dst_sidecar;
    if (!dst.open(out, inputs, err) ||
        !sidecar_write(sidecar, dst_sidecar, sidecar_path(out), inputs, err)) {
        return false;
    }
    for (const std::string &n : cfg.facts.notes) {
        fprintf(stderr, "convert: note: %s\n", n.c_str());
    }
    model_sink sink;
    sink.f = dst.stream();
    model_write_header(sink, f, h, vocab);
    if (!sink.ok) {
        err = dst.write_error();
        return false;
    }
    if (log) {
        // the header fields but the weight type, in file order
        fprintf(log, "%s:", f.name);
        for (const family_field &field : f.header) {
            if (field.real) {
                fprintf(log, " %s = %g,", field.label, family_real(h.*field.value));
            } else if (field.value != &model_hparams::f16) {
                fprintf(log, " %s = %d,", field.label, h.*field.value);
            }
        }
        fprintf(log, " weights %s\n", model_type_name(ftype));
    }

    uint64_t to_write = 0;
    for (const item &it : items) {
        // Must follow the same rule as type in the writing loop, or the progress would not end at
        // its total: only matrices become f16, everything else stays f32. A 768 by 768 matrix
        // counts 1179648 bytes as f16 and 2359296 as f32.
        to_write += (uint64_t)it.ne0 * (uint64_t)it.ne1 * (it.n_dims == 2 && ftype == MODEL_F16 ? 2 : 4);
    }
    // a tensor copied as it is goes a group of rows at a time, so that no
    // more than a few megabytes of it are in memory whatever its size; the
    // fused attention matrices are reordered and the stored-transposed ones
    // turned whole
    constexpr size_t part_values = 1u << 20;
    // Names the source tensor now held whole in cached, so that consecutive items cut from one
    // fused matrix read it from the disk only once.
    std::string cached_name;
    std::vector<float> cached, values, head;
    std::vector<uint8_t> raw;
    uint64_t total = 0;
    // n values of a checkpoint tensor from value first on, as f32
    auto load = [&](const std::string &name, uint64_t first, size_t n, std::vector<float> &dst) {
        const auto &s = src[name];
        const size_t esize = st_dtype_size(s.second->dtype);
        // first and n count values while the read takes bytes: value 1000 of an F16 tensor begins
        // at byte 2000.
        if (!st_read_part(*s.first, *s.second, first * esize, n * esize, raw, err)) {
            return false;
        }
        dst.resize(n);
        return st_to_f32(s.second->dtype, raw.data(), n, dst.data());
    };
    weight_writer writer(sink);
    // n values to the model file as type
    auto put = [&](const float *v, size_t n, int32_t type) {
        total += writer.put(v, n, type);
        if (!sink.ok) {
            err = dst.write_error();
            return false;
        }
        if (progress) {
            progress(total, to_write);
        }
        return true;
    };
    for (const item &it : items) {
        const size_t n = (size_t)it.ne0 * (size_t)it.ne1;
        // Tensors that are not matrices stay f32 in an f16 file as well.
        const int32_t type = it.n_dims == 2 ? ftype : MODEL_F32;
        const int32_t ne[2] = {it.ne0, it.ne1};
        // the record's header; its data follows
        model_write_tensor(sink, it.out, it.n_dims, ne, type, nullptr, 0);
        if (it.zeros) {
            values.assign(n, 0.0f);
            if (!put(values.data(), n, type)) {
                return false;
            }
        } else if (it.source != SOURCE_COPY) {
            if (cached_name != it.src) {
                cached_name.clear();
                const st_tensor &t = *src[it.src].second;
                // The byte size over the element size is the number of values in the whole source,
                // which for one part of a fused matrix is three times the n of the item.
                if (!load(it.src, 0, (size_t)(t.size / st_dtype_size(t.dtype)), cached)) {
                    return false;
                }
                cached_name = it.src;
            }
            values.assign(n, 0.0f);
            if (it.source == SOURCE_TRANSPOSED) {
                // row r of the model's matrix is column r of the stored one
                for (size_t r = 0; r < (size_t)it.ne1; r++) {
                    // With ne0 = 3 and ne1 = 2 the stored values 0 to 5 form three rows of two;
                    // row 0 of the result takes 0, 2, 4 and row 1 takes 1, 3, 5.
                    for (size_t c = 0; c < (size_t)it.ne0; c++) {
                        values[r * it.ne0 + c] = cached[c * it.ne1 + r];
                    }
                }
            } else {
                // A bias is reordered like a matrix whose rows hold one value each, hence the
                // length of 1.
                reorder_qkv(cached, values, h.n_head, h.n_embd / h.n_head,
                            it.n_dims == 2 ? it.ne0 : 1, it.source, it.part);
            }
            if (!put(values.data(), n, type)) {
                return false;
            }
        } else {
            // A group is made of whole rows: for ne0 = 768 it has 1365 rows, or 1048320 values,
            // about 4 MB as f32. A row longer than part_values gives a quotient of 0, which max
            // raises to one row at a time.
            const size_t part = std::max<size_t>(1, part_values / (size_t)it.ne0) * (size_t)it.ne0;
            // Compared by address, so when output refers to the embedding's item, it is the
            // embedding that is checked against the duplicate.
            const bool tied = has_duplicate && &it == &output;
            for (size_t first = 0; first < n; first += part) {
                const size_t m = std::min(part, n - first);
                if (!load(it.src, first, m, values)) {
                    return false;
                }
                if (tied) {
                    if (!load(duplicate, first, m, head)) {
                        return false;
                    }
                    // Both sides have been converted to f32, so they may be stored in different
                    // dtypes. The comparison is of bits: 0.0 and -0.0 differ. A mismatch shows up
                    // only in the middle of writing, but still before either output is committed.
                    if (std::memcmp(head.data(), values.data(), m * sizeof(float)) != 0) {
                        err = duplicate + " differs from the token embedding, which " + f.name + " ties it to";
                        return false;
                    }
                }
                if (!put(values.data(), m, type)) {
                    return false;
                }
            }
        }
        if (!progress && log) {
            fprintf(log, "%-48s [%6d, %6d] %-4s %10.3f MB\n", it.out.c_str(), it.ne0, it.ne1,
                    model_type_name(type), n * (type == MODEL_F16 ? 2 : 4) / 1048576.0);
        }
    }
    // progress lines that could not be written end the run as well: a
    // failure is never reported with an output left behind
    if (log && fflush(log) != 0) {
        err = std::string("cannot write the progress lines: ") + strerror(errno);
        return false;
    }
    // both on the disk before either replaces what was there (a full disk
    // fails here, with the old pair untouched); then the model first, and
    // should its sidecar's rename fail, an older one is not left beside it
    if (!dst.sync(err) || !dst_sidecar.sync(err) || !dst.commit(err)) {
        return false;
    }
    if (!dst_sidecar.commit(err)) {
        unlink(sidecar_path(out).c_str());
        return false;
    }
    if (log) {
        // total counts the tensors' data only, without the file header, the vocabulary and the
        // record headers, so the file itself is larger.
        fprintf(log, "wrote %s: %zu tensors, %.3f MB of weights\n", in_quotes(out).c_str(), items.size(),
                total / 1048576.0);
        fprintf(log, "wrote %s: the tokenizer, end of text %s\n", in_quotes(sidecar_path(out)).c_str(),
                sidecar["end_of_text"].dump().c_str());
    }
    return true;
}
