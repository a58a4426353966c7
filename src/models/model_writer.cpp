// Model files with deterministic random weights.
#include "models/model_writer.h"

#include "ggml.h"
#include "models/bloom.h"
#include "models/gptj.h"
#include "models/gptneox.h"
#include "models/model_file.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// splitmix64: plain integer arithmetic, the same sequence everywhere
struct writer_rng {
    uint64_t state;
    // Advances the state first, then mixes a copy of it, so each result depends only on the seed
    // and the number of draws before it. The arithmetic is unsigned, where wrapping is well
    // defined.
    uint64_t next() {
        uint64_t z = (state += UINT64_C(0x9E3779B97F4A7C15));
        z = (z ^ (z >> 30)) * UINT64_C(0xBF58476D1CE4E5B9);
        z = (z ^ (z >> 27)) * UINT64_C(0x94D049BB133111EB);
        return z ^ (z >> 31);
    }
    // uniform in [-1, 1), exactly representable
    float uniform() { return (float)(next() >> 40) * (1.0f / 8388608.0f) - 1.0f; }
};

// An explicit mapping, because the file has its own numbering that must not follow ggml's enum
// values; a type without a file code gives -1.
int32_t type_code(ggml_type type) {
    switch (type) {
    case GGML_TYPE_F32: return 0;
    case GGML_TYPE_F16: return 1;
    case GGML_TYPE_Q4_0: return 2;
    case GGML_TYPE_Q4_1: return 3;
    default: return -1;
    }
}

// Records whose fields the loaders' plans bind to; the writer only reads the
// names and shapes.
struct plan_records {
    gptj_model gptj;
    gptneox_model neox;
    bloom_model bloom;
};

// The family's tensors for the description, from the loader's own plan.
std::vector<model_tensor_plan> spec_plan(const model_spec &spec, ggml_type wtype,
                                         plan_records &rec) {
    gptj_model &gptj = rec.gptj;
    gptneox_model &neox = rec.neox;
    bloom_model &bloom = rec.bloom;
    // The plan takes its shapes from the record and binds to fields inside the layers, so the
    // sizes are set and the layers resized before it is built; resizing afterwards could move
    // those fields.
    if (spec.family == "gptj") {
        gptj.n_vocab = spec.n_vocab;
        gptj.n_embd = spec.n_embd;
        gptj.layers.resize(spec.n_layer);
        return gptj_tensor_plan(gptj, wtype);
    }
    if (spec.family == "gptneox") {
        neox.n_vocab = spec.n_vocab;
        neox.n_embd = spec.n_embd;
        neox.layers.resize(spec.n_layer);
        return gptneox_tensor_plan(neox, wtype);
    }
    // Reached for every other family name, so the name has to be checked beforehand.
    bloom.n_vocab = spec.n_vocab;
    bloom.n_embd = spec.n_embd;
    bloom.n_mult = spec.n_mult;
    bloom.layers.resize(spec.n_layer);
    return bloom_tensor_plan(bloom, wtype);
}

bool ends_with(const std::string &s, const char *suffix) {
    const std::string t(suffix);
    // The length test comes first: for a shorter s the unsigned subtraction would wrap and compare
    // would throw.
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

} // namespace

// The tests form one chain, so why reports only the first problem, and later tests rely on earlier
// ones: n_head is known to be positive before it divides, and wtype is set before it is compared.
bool model_spec_valid(const model_spec &spec, std::string &why) {
    why.clear();
    ggml_type wtype;
    int32_t n_ff = 4 * spec.n_embd;
    if (spec.family != "gptj" && spec.family != "gptneox" && spec.family != "bloom") {
        why = "unknown family '" + spec.family + "' (gptj, gptneox or bloom)";
    } else if (spec.n_vocab < 1 || spec.n_embd < 1 || spec.n_head < 1 || spec.n_layer < 0) {
        why = "n_vocab, n_embd and n_head must be at least 1 and n_layer at least 0";
    } else if (spec.n_embd % spec.n_head != 0) {
        why = "n_embd must be a multiple of n_head";
    } else if (spec.family != "bloom" && (spec.n_rot < 0 || spec.n_rot % 2 != 0 ||
                                          spec.n_rot > spec.n_embd / spec.n_head)) {
        // With n_embd 64 and 4 heads the head width is 16: n_rot 8 passes, 7 is odd and 18 is too
        // wide.
        why = "n_rot must be even and at most the head width n_embd / n_head";
    } else if (spec.family == "bloom" && !bloom_n_ff(spec.n_embd, spec.n_mult, n_ff)) {
        why = "n_mult must be at least 1";
    } else if (!model_file_type_from_code(spec.ftype, wtype)) {
        why = "unknown weight type code";
    } else if ((wtype == GGML_TYPE_Q4_0 || wtype == GGML_TYPE_Q4_1) &&
               (spec.n_embd % 32 != 0 || n_ff % 32 != 0)) {
        // A 4-bit block covers 32 values of one row, so a row length of 64 makes two blocks while
        // 48 would leave half of one.
        why = "4-bit weights need n_embd and the feed-forward width to be multiples of 32";
    } else if ((int64_t)spec.n_embd * spec.n_vocab > INT32_MAX ||
               (int64_t)n_ff * spec.n_embd > INT32_MAX) {
        // The products are formed in 64 bits, so the comparison sees their true value: 50000 *
        // 50000 is 2500000000, above the limit of 2147483647.
        why = "sizes too large";
    }
    return why.empty();
}

void model_bytes_i32(std::string &out, int32_t v) {
    // Shifting an unsigned copy fixes the byte order whatever the host's: 300 (0x12C) becomes 2C
    // 01 00 00, and -1 becomes four FF bytes.
    const uint32_t u = (uint32_t)v;
    const char b[4] = {(char)(u & 0xFF), (char)((u >> 8) & 0xFF), (char)((u >> 16) & 0xFF),
                       (char)((u >> 24) & 0xFF)};
    out.append(b, 4);
}

// The fields carry no tags, so a reader knows them only by position; each order here has to match
// the one the family's reader expects.
void model_bytes_header(std::string &out, const model_spec &spec) {
    model_bytes_i32(out, (int32_t)MODEL_FILE_MAGIC);
    if (spec.family == "gptj") {
        for (int32_t v : {spec.n_vocab, spec.n_embd, spec.n_head, spec.n_layer, spec.n_rot,
                          spec.ftype}) {
            model_bytes_i32(out, v);
        }
        // n_vocab a second time, as the count in front of the vocabulary; a reader requires the
        // two to be equal.
        model_bytes_i32(out, spec.n_vocab);
    } else if (spec.family == "gptneox") {
        for (int32_t v : {spec.n_vocab, spec.n_embd, spec.n_head, spec.n_layer, spec.n_rot,
                          spec.use_parallel_residual, spec.ftype}) {
            model_bytes_i32(out, v);
        }
    } else {
        for (int32_t v :
             {spec.n_vocab, spec.n_embd, spec.n_mult, spec.n_head, spec.n_layer, spec.ftype}) {
            model_bytes_i32(out, v);
        }
    }
    // An entry is its byte length and then its bytes, without a terminator; its place in the
    // sequence is its id. "t12" is stored as length 3 and three bytes.
    for (int32_t i = 0; i < spec.n_vocab; i++) {
        const std::string word = "t" + std::to_string(i);
        model_bytes_i32(out, (int32_t)word.size());
        out += word;
    }
}

// ne must hold at least n_dims values and data at least nbytes bytes. Nothing is compared with the
// shape or type, and no padding separates the name from the data.
void model_bytes_record(std::string &out, int32_t n_dims, const int32_t *ne,
                        const std::string &name, int32_t ftype, const void *data, size_t nbytes) {
    model_bytes_i32(out, n_dims);
    model_bytes_i32(out, (int32_t)name.size());
    model_bytes_i32(out, ftype);
    for (int32_t i = 0; i < n_dims; i++) {
        model_bytes_i32(out, ne[i]);
    }
    out += name;
    out.append((const char *)data, nbytes);
}

// One generator runs through all tensors in plan order, so reordering the plan or drawing one
// extra value changes the weights of every tensor after that point.
std::string model_bytes(const model_spec &spec) {
    std::string out;
    model_bytes_header(out, spec);

    ggml_type wtype = GGML_TYPE_F32;
    model_file_type_from_code(spec.ftype, wtype);

    writer_rng rng = {spec.seed};
    // Kept outside the loop because the plan's entries bind to fields of these records.
    plan_records records;
    std::vector<float> values;
    std::vector<char> data;
    for (const model_tensor_plan &t : spec_plan(spec, wtype, records)) {
        const size_t n = (size_t)t.ne0 * (size_t)t.ne1;
        values.resize(n);
        if (t.n_dims == 2) {
            // rows of unit-variance products: uniform in +-sqrt(3 / row length)
            const float a = std::sqrt(3.0f / (float)t.ne0);
            for (float &v : values) {
                v = a * rng.uniform();
            }
        } else if (ends_with(t.name, "weight")) {
            // Gains fall in [0.75, 1.25), centred on 1 so that a normalized value keeps roughly
            // its scale.
            for (float &v : values) {
                v = 1.0f + 0.25f * rng.uniform(); // layer-norm gains
            }
        } else {
            for (float &v : values) {
                v = 0.25f * rng.uniform(); // biases
            }
        }

        // ggml_type_size counts the bytes of a whole block, hence the division by the block's
        // element count; for f16 a block is one element of 2 bytes, so 19200 elements take 38400
        // bytes.
        const size_t nbytes = n * ggml_type_size(t.type) / ggml_blck_size(t.type);
        data.resize(nbytes);
        // Rows are converted one at a time and packed without gaps, which works because each row
        // is a whole number of blocks.
        const size_t row_bytes = nbytes / (size_t)t.ne1;
        for (int r = 0; r < t.ne1; r++) {
            const float *src = values.data() + (size_t)r * t.ne0;
            char *dst = data.data() + (size_t)r * row_bytes;
            switch (t.type) {
            case GGML_TYPE_F16:
                for (int i = 0; i < t.ne0; i++) {
                    const ggml_fp16_t h = ggml_fp32_to_fp16(src[i]);
                    // Copied bytewise because dst points into a plain char buffer.
                    memcpy(dst + 2 * i, &h, 2);
                }
                break;
            case GGML_TYPE_Q4_0: quantize_row_q4_0(src, dst, t.ne0); break;
            case GGML_TYPE_Q4_1: quantize_row_q4_1(src, dst, t.ne0); break;
            default: memcpy(dst, src, (size_t)t.ne0 * sizeof(float)); break;
            }
        }

        const int32_t ne[2] = {t.ne0, t.ne1};
        // The code comes from the tensor's own type in the plan, the one its data was just
        // converted to, rather than from spec.ftype.
        model_bytes_record(out, t.n_dims, ne, t.name, type_code(t.type), data.data(), nbytes);
    }
    return out;
}

bool model_write_file(const model_spec &spec, const std::string &path, std::string &why) {
    if (!model_spec_valid(spec, why)) {
        return false;
    }
    // The whole file is built in memory before the path is opened, since "wb" empties an existing
    // file; a rejected description leaves that file as it was.
    const std::string bytes = model_bytes(spec);
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        why = "cannot open '" + path + "' for writing";
        return false;
    }
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose stands first so that it runs even after a short write; its result counts too, as
    // buffered bytes may only fail to reach the disk on closing.
    if (fclose(f) != 0 || !ok) {
        why = "cannot write '" + path + "'";
        return false;
    }
    return true;
}
