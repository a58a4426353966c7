// Tiny published-style checkpoints written by the tests: config.json, random
// weights in safetensors (F32, F16 or BF16) and byte-level BPE tokenizer files,
// with the tensor names, shapes and fused layouts of each family's checkpoints.
#pragma once

#include "text/bpe.h"
#include "checkpoint/json.h"
#include "checkpoint/safetensors.h"
#include "tool_fixtures.h"

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tool_test {

// Builds a small random checkpoint on disk from a ck_spec. ck_make_weights draws the tensors into
// a map keyed by published name, and ck_write turns that map, plus the config and tokenizer text
// made from the same spec, into files in one directory. The spec must be the same in both calls,
// since model_type selects the tensor names, the config keys and the tokenizer format
// independently. Values are rounded to the stored dtype when they are drawn, so the map holds what
// the file holds unless a tensor's dtype is overridden.
struct ck_spec {
    std::string model_type = "gptj"; // gptj, gpt_neox, bloom
    // The tokenizer files define ids 0 to 259 whatever this value is, so below 260 some tokens
    // would have no embedding row.
    int vocab = 264;                 // tokens: 256 bytes, 3 merges, one added token, 4 unused ids
    int embd = 32;
    int head = 4;
    int layer = 2;
    int rotary_dim = 4;              // GPT-J
    double rotary_pct = 0.5;         // GPT-NeoX
    bool parallel = true;            // GPT-NeoX
    std::string dtype = "F32";
    uint32_t seed = 1;
    bool bloom_prefix = false;       // BLOOM: names with "transformer."
    // The first character is dropped before parsing, so the leading comma is required: ",\"x\":1"
    // is read as {"x":1}.
    std::string extra_config;        // members that replace or add to the config, e.g. ",\"x\":1"
};

// Values are flat, and their count is the product of the shape.
struct ck_tensor {
    std::vector<int64_t> shape;
    std::vector<float> values; // exactly representable in the tensor's stored dtype
};

using ck_weights = std::map<std::string, ck_tensor>;

// Converts to the stored format and back, so a later conversion to that format loses nothing.
// Dtypes other than F16 and BF16 return x unchanged.
inline float round_to(const std::string &dtype, float x) {
    if (dtype == "F16") {
        return f16_to_f32(f32_to_f16(x));
    }
    if (dtype == "BF16") {
        return bf16_to_f32(f32_to_bf16(x));
    }
    return x;
}

// The checkpoint's weights under their published names (BLOOM without prefix).
inline ck_weights ck_make_weights(const ck_spec &s) {
    // One generator feeds the tensors in the order of the add calls, so inserting or moving a call
    // changes the values of those after it for the same seed.
    std::mt19937 rng(s.seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    ck_weights w;
    const int64_t E = s.embd, V = s.vocab;
    // Draws from a normal distribution with mean offset and deviation scale. Layer norm weights
    // use offset 1 and scale 0.1, which keeps them near the identity scaling.
    auto add = [&](const std::string &name, std::vector<int64_t> shape, float scale, float offset = 0.0f) {
        ck_tensor t;
        t.shape = shape;
        // Starts at 1 as a product: with embd 32, {4 * E, E} gives 128 * 32 = 4096 values.
        int64_t n = 1;
        for (int64_t d : shape) {
            n *= d;
        }
        t.values.resize((size_t)n);
        for (float &v : t.values) {
            v = round_to(s.dtype, offset + scale * normal(rng));
        }
        w[name] = t;
    };
    const float mat = 0.3f, bias = 0.1f;
    if (s.model_type == "gptj") {
        add("transformer.wte.weight", {V, E}, 1.0f);
        add("transformer.ln_f.weight", {E}, 0.1f, 1.0f);
        add("transformer.ln_f.bias", {E}, bias);
        add("lm_head.weight", {V, E}, mat);
        add("lm_head.bias", {V}, bias);
        for (int i = 0; i < s.layer; i++) {
            const std::string l = "transformer.h." + std::to_string(i);
            add(l + ".ln_1.weight", {E}, 0.1f, 1.0f);
            add(l + ".ln_1.bias", {E}, bias);
            for (const char *m : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
                // GPT-J keeps query, key and value as separate square matrices and has no
                // attention biases.
                add(l + ".attn." + m + ".weight", {E, E}, mat);
            }
            add(l + ".mlp.fc_in.weight", {4 * E, E}, mat);
            add(l + ".mlp.fc_in.bias", {4 * E}, bias);
            // Shapes are output size first, so this projection from 4 * E back to E is {E, 4 * E}.
            add(l + ".mlp.fc_out.weight", {E, 4 * E}, mat / 2);
            add(l + ".mlp.fc_out.bias", {E}, bias);
        }
    } else if (s.model_type == "gpt_neox") {
        add("gpt_neox.embed_in.weight", {V, E}, 1.0f);
        add("gpt_neox.final_layer_norm.weight", {E}, 0.1f, 1.0f);
        add("gpt_neox.final_layer_norm.bias", {E}, bias);
        add("embed_out.weight", {V, E}, mat);
        for (int i = 0; i < s.layer; i++) {
            const std::string l = "gpt_neox.layers." + std::to_string(i);
            add(l + ".input_layernorm.weight", {E}, 0.1f, 1.0f);
            add(l + ".input_layernorm.bias", {E}, bias);
            add(l + ".post_attention_layernorm.weight", {E}, 0.1f, 1.0f);
            add(l + ".post_attention_layernorm.bias", {E}, bias);
            // Query, key and value are fused into one matrix with three times the rows: 96 by 32
            // when embd is 32.
            add(l + ".attention.query_key_value.weight", {3 * E, E}, mat);
            add(l + ".attention.query_key_value.bias", {3 * E}, bias);
            add(l + ".attention.dense.weight", {E, E}, mat);
            add(l + ".attention.dense.bias", {E}, bias);
            add(l + ".mlp.dense_h_to_4h.weight", {4 * E, E}, mat);
            add(l + ".mlp.dense_h_to_4h.bias", {4 * E}, bias);
            add(l + ".mlp.dense_4h_to_h.weight", {E, 4 * E}, mat / 2);
            add(l + ".mlp.dense_4h_to_h.bias", {E}, bias);
        }
    } else {
        // Any model_type other than the two above lands here. No output matrix is added, as BLOOM
        // reuses the word embeddings for its logits.
        add("word_embeddings.weight", {V, E}, 1.0f);
        add("word_embeddings_layernorm.weight", {E}, 0.1f, 1.0f);
        add("word_embeddings_layernorm.bias", {E}, bias);
        add("ln_f.weight", {E}, 0.1f, 1.0f);
        add("ln_f.bias", {E}, bias);
        for (int i = 0; i < s.layer; i++) {
            const std::string l = "h." + std::to_string(i);
            add(l + ".input_layernorm.weight", {E}, 0.1f, 1.0f);
            add(l + ".input_layernorm.bias", {E}, bias);
            add(l + ".self_attention.query_key_value.weight", {3 * E, E}, mat);
            add(l + ".self_attention.query_key_value.bias", {3 * E}, bias);
            add(l + ".self_attention.dense.weight", {E, E}, mat);
            add(l + ".self_attention.dense.bias", {E}, bias);
            add(l + ".post_attention_layernorm.weight", {E}, 0.1f, 1.0f);
            add(l + ".post_attention_layernorm.bias", {E}, bias);
            add(l + ".mlp.dense_h_to_4h.weight", {4 * E, E}, mat);
            add(l + ".mlp.dense_h_to_4h.bias", {4 * E}, bias);
            add(l + ".mlp.dense_4h_to_h.weight", {E, 4 * E}, mat / 2);
            add(l + ".mlp.dense_4h_to_h.bias", {E}, bias);
        }
    }
    return w;
}

// Writes the sizes under each family's own key names. The feed-forward width has to stay 4 * embd
// to match the tensors: GPT-J gets it from a null n_inner, GPT-NeoX from an explicit
// intermediate_size.
inline std::string ck_config(const ck_spec &s) {
    std::string c = "{\"model_type\": \"" + s.model_type + "\", \"vocab_size\": " + std::to_string(s.vocab);
    const std::string E = std::to_string(s.embd), H = std::to_string(s.head), L = std::to_string(s.layer);
    if (s.model_type == "gptj") {
        c += ", \"n_embd\": " + E + ", \"n_head\": " + H + ", \"n_layer\": " + L +
             ", \"rotary_dim\": " + std::to_string(s.rotary_dim) +
             ", \"n_inner\": null, \"activation_function\": \"gelu_new\", \"layer_norm_epsilon\": 1e-05";
    } else if (s.model_type == "gpt_neox") {
        char pct[32];
        // 17 significant digits let a double survive the trip through text, and the longest such
        // number still fits in 32 bytes.
        snprintf(pct, sizeof pct, "%.17g", s.rotary_pct);
        c += ", \"hidden_size\": " + E + ", \"num_attention_heads\": " + H + ", \"num_hidden_layers\": " + L +
             ", \"intermediate_size\": " + std::to_string(4 * s.embd) + ", \"rotary_pct\": " + pct +
             ", \"rotary_emb_base\": 10000, \"use_parallel_residual\": " + (s.parallel ? "true" : "false") +
             ", \"hidden_act\": \"gelu_new\", \"layer_norm_eps\": 1e-05";
    } else {
        c += ", \"hidden_size\": " + E + ", \"n_head\": " + H + ", \"n_layer\": " + L +
             ", \"layer_norm_epsilon\": 1e-05";
    }
    json config = json::parse(c + "}");
    // The test is needed because substr(1) on an empty string throws.
    if (!s.extra_config.empty()) {
        config.update(json::parse("{" + s.extra_config.substr(1) + "}"));
    }
    return config.dump();
}

// Escapes only quotes and backslashes, so control characters would pass through raw. Byte-level
// token spellings contain none, and UTF-8 sequences are unaffected because their bytes never equal
// either character.
inline std::string json_quote(const std::string &t) {
    std::string q = "\"";
    for (char c : t) {
        if (c == '"' || c == '\\') {
            q += '\\';
        }
        q += c;
    }
    return q + "\"";
}

// Byte tokens 0..255 (id = byte), merged tokens "Ġt" 256, "he" 257, "Ġthe" 258,
// and "<|endoftext|>" 259.
inline std::vector<std::pair<std::string, std::string>> ck_merges() {
    // Order matters twice: it is the merge priority and it assigns the ids. The third pair joins
    // the results of the first two, so " the" goes from four symbols to "Ġt" "he" and then to the
    // single token 258.
    return {{bpe_byte_char(' '), "t"}, {"h", "e"}, {bpe_byte_char(' ') + "t", "he"}};
}

inline std::string ck_vocab_json(bool with_end) {
    std::string v = "{";
    for (int b = 0; b < 256; b++) {
        v += (b ? "," : "") + json_quote(bpe_byte_char((unsigned char)b)) + ":" + std::to_string(b);
    }
    // Merged tokens take 256, 257 and 258. A fourth merge would collide with the end token, whose
    // id 259 is written literally here and in ck_tokenizer_json.
    int id = 256;
    for (const auto &m : ck_merges()) {
        v += "," + json_quote(m.first + m.second) + ":" + std::to_string(id++);
    }
    // vocab.json has to list the end token itself, while tokenizer.json declares it under
    // added_tokens and asks for the vocabulary without it.
    if (with_end) {
        v += ",\"<|endoftext|>\":259";
    }
    return v + "}";
}

inline std::string ck_tokenizer_json(bool bloom) {
    std::string merges;
    for (const auto &m : ck_merges()) {
        // A plain space can separate the two halves because a space inside a token is spelled "Ġ".
        merges += (merges.empty() ? "" : ",") + json_quote(m.first + " " + m.second);
    }
    // BLOOM splits words with its own expression and turns off the ByteLevel one; GPT-NeoX relies
    // on the one built into ByteLevel. Backslashes are escaped for both C++ and JSON, so four in
    // the source leave one in the expression.
    const std::string pre =
        bloom ? "{\"type\":\"Sequence\",\"pretokenizers\":[{\"type\":\"Split\",\"pattern\":{\"Regex\":"
                "\" ?[^(\\\\s|[.,!?\xE2\x80\xA6\xE3\x80\x82\xEF\xBC\x8C\xE3\x80\x81\xE0\xA5\xA4\xDB\x94\xD8\x8C])]+\"},"
                "\"behavior\":\"Isolated\",\"invert\":false},{\"type\":\"ByteLevel\",\"add_prefix_space\":false,"
                "\"trim_offsets\":true,\"use_regex\":false}]}"
              : "{\"type\":\"ByteLevel\",\"add_prefix_space\":false,\"trim_offsets\":true,\"use_regex\":true}";
    return "{\"version\":\"1.0\",\"added_tokens\":[{\"id\":259,\"content\":\"<|endoftext|>\",\"special\":true}],"
           "\"normalizer\":null,\"pre_tokenizer\":" + pre +
           ",\"decoder\":{\"type\":\"ByteLevel\"},\"model\":{\"type\":\"BPE\",\"dropout\":null,"
           "\"vocab\":" + ck_vocab_json(false) + ",\"merges\":[" + merges + "]}}";
}

// For example, "h.0.mlp.dense_4h_to_h.bias" becomes "transformer.h.0.mlp.dense_4h_to_h.bias".
// Names starting with "lm_head." stay outside the prefix.
inline std::string ck_file_name(const ck_spec &s, const std::string &name) {
    if (s.model_type == "bloom" && s.bloom_prefix && name.compare(0, 8, "lm_head.") != 0) {
        return "transformer." + name;
    }
    return name;
}

inline st_entry ck_entry(const std::string &name, const std::string &dtype, const ck_tensor &t) {
    st_entry e{name, dtype, t.shape, {}};
    const size_t n = t.values.size();
    if (dtype == "F32") {
        e.data.resize(n * 4);
        std::memcpy(e.data.data(), t.values.data(), n * 4);
    } else if (dtype == "F16" || dtype == "BF16") {
        e.data.resize(n * 2);
        for (size_t i = 0; i < n; i++) {
            // Exact for values already rounded to this dtype. When an override picks a narrower
            // dtype than the spec's, rounding happens here and the file then differs from the map.
            const uint16_t h = dtype == "F16" ? f32_to_f16(t.values[i]) : f32_to_bf16(t.values[i]);
            // Low byte first, as safetensors stores numbers: 0x3C00 is written as 00 3C.
            e.data[2 * i] = (uint8_t)h;
            e.data[2 * i + 1] = (uint8_t)(h >> 8);
        }
    } else { // F64 and others: 8 zero bytes per element are enough for the readers
        // The values in t are ignored, but the data length still agrees with the shape and dtype.
        e.data.assign(n * st_dtype_size(dtype), 0);
    }
    return e;
}

// Writes config.json, the tokenizer (vocab.json + merges.txt for GPT-J,
// tokenizer.json otherwise) and model.safetensors. Tensors listed in
// dtype_override get that dtype instead.
inline void ck_write(const std::string &dir, const ck_spec &s, const ck_weights &w,
                     const std::map<std::string, std::string> &dtype_override = {}) {
    write_file(dir + "/config.json", ck_config(s));
    if (s.model_type == "gptj") {
        write_file(dir + "/vocab.json", ck_vocab_json(true));
        // merges.txt opens with a version line ahead of the pairs, which follow one per line in
        // priority order.
        std::string merges = "#version: 0.2\n";
        for (const auto &m : ck_merges()) {
            merges += m.first + " " + m.second + "\n";
        }
        write_file(dir + "/merges.txt", merges);
    } else {
        write_file(dir + "/tokenizer.json", ck_tokenizer_json(s.model_type == "bloom"));
    }
    std::vector<st_entry> entries;
    for (const auto &t : w) {
        // Overrides are looked up by the map's name, before ck_file_name adds a prefix, so BLOOM
        // keys must be given without "transformer.".
        auto o = dtype_override.find(t.first);
        entries.push_back(ck_entry(ck_file_name(s, t.first), o == dtype_override.end() ? s.dtype : o->second,
                                   t.second));
    }
    std::string err;
    // ASSERT_TRUE returns from the enclosing function on failure, so ck_write must return void,
    // and its caller carries on unless it checks for the failure.
    ASSERT_TRUE(st_write(dir + "/model.safetensors", entries, err)) << err;
}

} // namespace tool_test
