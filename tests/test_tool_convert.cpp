// Checkpoint conversion and quantization of model files: names, shapes, fused
// query/key/value layouts, element types, the vocabulary, and the refusals.
#include "checkpoint/checkpoint.h"
#include "checkpoint_fixture.h"
#include "models/gptj.h"
#include "models/gptneox.h"
#include "models/model_file.h"
#include "checkpoint/quantize_model.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace tool_test;

namespace {

// One tensor record the model file should contain. ne0 is the row length and ne1 the number of
// rows, the reverse of the checkpoint's shape order, so a [264, 32] embedding becomes ne0 = 32 and
// ne1 = 264. A vector has ne1 = 1.
struct expected_record {
    std::string name;
    int32_t ne0, ne1;
    std::vector<float> values;
};

// Rows [first, first + count) of a row-major matrix with row length len.
std::vector<float> rows(const ck_tensor &t, int64_t first, int64_t count, int64_t len) {
    // Offsets are counted in whole rows, so with len = 32, first = 40 and count = 8 the copy
    // covers elements 1280 to 1535. The range is not checked against the tensor's size; callers
    // must stay inside it.
    return std::vector<float>(t.values.begin() + first * len, t.values.begin() + (first + count) * len);
}

void append(std::vector<float> &a, const std::vector<float> &b) { a.insert(a.end(), b.begin(), b.end()); }

// What the model file must hold for a checkpoint, in the loaders' order. The
// published fused layouts put each head's query, key and value rows together.
std::vector<expected_record> expected_records(const ck_spec &s, const ck_weights &w) {
    // D is the width of one head, 32 / 4 = 8 for the default spec. The division assumes that the
    // head count divides the width, so this function suits checkpoints meant to convert, not the
    // refusal cases.
    const int E = s.embd, V = s.vocab, D = s.embd / s.head;
    std::vector<expected_record> r;
    // Appends a tensor whose values pass through unchanged, under a possibly different name. The
    // lookup uses at(), so a misspelled source name throws instead of silently adding an empty
    // expectation.
    auto copy = [&](const std::string &out, const std::string &src) {
        const ck_tensor &t = w.at(src);
        r.push_back({out, (int32_t)t.shape.back(), t.shape.size() == 2 ? (int32_t)t.shape[0] : 1, t.values});
    };
    // The order of the pushes below matters as much as their content, because the conversion test
    // compares records by position. GPT-J already stores query, key and value apart, so its
    // tensors keep both names and layout.
    if (s.model_type == "gptj") {
        for (const char *n : {"transformer.wte.weight", "transformer.ln_f.weight", "transformer.ln_f.bias",
                              "lm_head.weight", "lm_head.bias"}) {
            copy(n, n);
        }
        for (int i = 0; i < s.layer; i++) {
            const std::string l = "transformer.h." + std::to_string(i);
            for (const char *n : {".ln_1.weight", ".ln_1.bias", ".attn.q_proj.weight", ".attn.k_proj.weight",
                                  ".attn.v_proj.weight", ".attn.out_proj.weight", ".mlp.fc_in.weight",
                                  ".mlp.fc_in.bias", ".mlp.fc_out.weight", ".mlp.fc_out.bias"}) {
                copy(l + n, l + n);
            }
        }
    } else if (s.model_type == "gpt_neox") {
        for (const char *n : {"gpt_neox.embed_in.weight", "gpt_neox.final_layer_norm.weight",
                              "gpt_neox.final_layer_norm.bias", "embed_out.weight"}) {
            copy(n, n);
        }
        for (int i = 0; i < s.layer; i++) {
            const std::string l = "gpt_neox.layers." + std::to_string(i);
            for (const char *n : {".input_layernorm.weight", ".input_layernorm.bias",
                                  ".post_attention_layernorm.weight", ".post_attention_layernorm.bias"}) {
                copy(l + n, l + n);
            }
            const ck_tensor &qw = w.at(l + ".attention.query_key_value.weight");
            const ck_tensor &qb = w.at(l + ".attention.query_key_value.bias");
            const char *part[3] = {"query", "key", "value"};
            // Splits the fused matrix into three square E by E records. Source rows come in groups
            // of 3 * D per head, so part j of head h starts at row (3h + j) * D. The key of head 1
            // with D = 8 is rows 32 to 39, and it lands in rows 8 to 15 of the key record.
            for (int j = 0; j < 3; j++) {
                std::vector<float> v;
                for (int h = 0; h < s.head; h++) {
                    append(v, rows(qw, (3 * h + j) * D, D, E));
                }
                r.push_back({l + ".attention." + part[j] + ".weight", E, E, v});
            }
            // A second loop, not a merge with the one above, because the three bias records follow
            // all three weight records in the file.
            for (int j = 0; j < 3; j++) {
                std::vector<float> v;
                for (int h = 0; h < s.head; h++) {
                    // The bias has one value per output row, so the same row arithmetic applies
                    // with a row length of 1.
                    append(v, rows(qb, (3 * h + j) * D, D, 1));
                }
                r.push_back({l + ".attention." + part[j] + ".bias", E, 1, v});
            }
            for (const char *n : {".attention.dense.weight", ".attention.dense.bias", ".mlp.dense_h_to_4h.weight",
                                  ".mlp.dense_h_to_4h.bias", ".mlp.dense_4h_to_h.weight", ".mlp.dense_4h_to_h.bias"}) {
                copy(l + n, l + n);
            }
        }
    } else {
        // BLOOM tensors are renamed as well as reordered. The token embedding is expected twice,
        // here and as output.weight below, since the checkpoint ties the output matrix to it while
        // the model file stores both.
        copy("tok_embeddings.weight", "word_embeddings.weight");
        copy("norm.weight", "word_embeddings_layernorm.weight");
        copy("norm.bias", "word_embeddings_layernorm.bias");
        copy("output_norm.weight", "ln_f.weight");
        copy("output_norm.bias", "ln_f.bias");
        copy("output.weight", "word_embeddings.weight");
        for (int i = 0; i < s.layer; i++) {
            const std::string o = "layers." + std::to_string(i), l = "h." + std::to_string(i);
            copy(o + ".attention_norm.weight", l + ".input_layernorm.weight");
            copy(o + ".attention_norm.bias", l + ".input_layernorm.bias");
            const ck_tensor &qw = w.at(l + ".self_attention.query_key_value.weight");
            const ck_tensor &qb = w.at(l + ".self_attention.query_key_value.bias");
            std::vector<float> vw, vb;
            // The matrix stays fused here, but its rows are regrouped from per head to per part.
            // With 4 heads of width 8, the value rows of head 0 move from 16 to 23 in the
            // checkpoint to 64 to 71 in the record. The loop order does this: part outside, head
            // inside.
            for (int j = 0; j < 3; j++) { // all queries, then all keys, then all values
                for (int h = 0; h < s.head; h++) {
                    append(vw, rows(qw, (3 * h + j) * D, D, E));
                    append(vb, rows(qb, (3 * h + j) * D, D, 1));
                }
            }
            // The fused weight keeps the row length E and has 3 * E rows, while the bias is a
            // single vector of 3 * E values.
            r.push_back({o + ".attention.query_key_value.weight", E, 3 * E, vw});
            r.push_back({o + ".attention.query_key_value.bias", 3 * E, 1, vb});
            copy(o + ".attention.wo.weight", l + ".self_attention.dense.weight");
            copy(o + ".attention.wo.bias", l + ".self_attention.dense.bias");
            copy(o + ".ffn_norm.weight", l + ".post_attention_layernorm.weight");
            copy(o + ".ffn_norm.bias", l + ".post_attention_layernorm.bias");
            copy(o + ".feed_forward.w1.weight", l + ".mlp.dense_h_to_4h.weight");
            copy(o + ".feed_forward.w1.bias", l + ".mlp.dense_h_to_4h.bias");
            copy(o + ".feed_forward.w2.weight", l + ".mlp.dense_4h_to_h.weight");
            copy(o + ".feed_forward.w2.bias", l + ".mlp.dense_4h_to_h.bias");
        }
    }
    (void)V;
    return r;
}

// Decodes one record of a model file to floats, reading the whole file again on each call. The
// record must come from that same file, as its offset is used from the start of the bytes. A type
// other than F32 is decoded as F16, so quantized records must not be passed.
std::vector<float> record_values(const std::string &path, const model_record &rec) {
    const std::string bytes = read_file(path);
    const size_t n = (size_t)rec.ne[0] * rec.ne[1];
    std::vector<float> v(n);
    // A failed decode is recorded as a test failure but does not stop the caller, which still
    // receives a vector of n elements.
    EXPECT_TRUE(st_to_f32(rec.ftype == MODEL_F32 ? "F32" : "F16", (const uint8_t *)bytes.data() + rec.offset, n,
                          v.data()));
    return v;
}

// The lookup result is dereferenced without a check, so the spec must name a supported model type.
const family &family_of(const ck_spec &s) { return *family_find_checkpoint(s.model_type); }

struct convert_case {
    const char *model_type;
    const char *dtype;
    int32_t ftype;
    int vocab = 264; // 33,000: embeddings of more than one part of rows
};

// Holds no state of its own; it exists to run the test below once for each convert_case.
class ConvertFamily : public ::testing::TestWithParam<convert_case> {};

TEST_P(ConvertFamily, WritesTheLoadersTensorsAndVocabulary) {
    const convert_case c = GetParam();
    ck_spec s;
    s.model_type = c.model_type;
    s.dtype = c.dtype;
    s.vocab = c.vocab;
    const ck_weights w = ck_make_weights(s);
    scratch_dir d("ck");
    ck_write(d.path, s, w);
    std::string err;
    ASSERT_TRUE(convert_checkpoint(d.path, d / "model.bin", c.ftype, nullptr, err)) << err;
    EXPECT_EQ(temporaries(d.path), std::vector<std::string>{});

    model_info info;
    ASSERT_TRUE(model_read(d / "model.bin", family_of(s), info, err)) << err;
    const model_hparams &h = info.hp;
    EXPECT_EQ(h.n_vocab, s.vocab);
    EXPECT_EQ(h.n_embd, s.embd);
    EXPECT_EQ(h.n_head, s.head);
    EXPECT_EQ(h.n_layer, s.layer);
    EXPECT_EQ(h.f16, c.ftype);
    if (s.model_type == "gptj") {
        EXPECT_EQ(h.n_rot, s.rotary_dim);
    } else if (s.model_type == "gpt_neox") {
        EXPECT_EQ(h.n_rot, 4); // rotary_pct 0.5 of the head width 8
        EXPECT_EQ(h.use_parallel_residual, 1);
    } else {
        // the feed-forward width ((4 n_embd + n_mult - 1) / n_mult) n_mult stays 4 n_embd
        EXPECT_EQ((4 * s.embd + h.n_mult - 1) / h.n_mult * h.n_mult, 4 * s.embd);
    }

    // token texts as real bytes; ids beyond the tokenizer are empty
    ASSERT_EQ(info.vocab.size(), (size_t)s.vocab);
    for (int b = 0; b < 256; b++) {
        ASSERT_EQ(info.vocab[b], std::string(1, (char)b)) << b;
    }
    EXPECT_EQ(info.vocab[256], " t");
    EXPECT_EQ(info.vocab[258], " the");
    EXPECT_EQ(info.vocab[259], "<|endoftext|>");
    EXPECT_EQ(info.vocab[263], "");

    const std::vector<expected_record> want = expected_records(s, w);
    ASSERT_EQ(info.records.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        const model_record &rec = info.records[i].rec;
        const expected_record &e = want[i];
        SCOPED_TRACE(e.name);
        ASSERT_EQ(rec.name, e.name);
        EXPECT_EQ(rec.n_dims, e.ne1 == 1 ? 1 : 2);
        EXPECT_EQ(rec.ne[0], e.ne0);
        EXPECT_EQ(rec.ne[1], e.ne1);
        EXPECT_EQ(rec.ftype, rec.n_dims == 2 ? c.ftype : MODEL_F32);
        const std::vector<float> got = record_values(d / "model.bin", rec);
        ASSERT_EQ(got.size(), e.values.size());
        for (size_t k = 0; k < got.size(); k++) {
            const float want_v = rec.ftype == MODEL_F16 ? f16_to_f32(f32_to_f16(e.values[k])) : e.values[k];
            ASSERT_EQ(got[k], want_v) << "element " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    AllTypes, ConvertFamily,
    ::testing::Values(convert_case{"gptj", "F32", MODEL_F32}, convert_case{"gptj", "F16", MODEL_F16},
                      convert_case{"gptj", "BF16", MODEL_F16}, convert_case{"gptj", "BF16", MODEL_F32},
                      convert_case{"gpt_neox", "F32", MODEL_F16}, convert_case{"gpt_neox", "F16", MODEL_F32},
                      convert_case{"gpt_neox", "BF16", MODEL_F16}, convert_case{"bloom", "F32", MODEL_F32},
                      convert_case{"bloom", "F16", MODEL_F16}, convert_case{"bloom", "BF16", MODEL_F32},
                      convert_case{"gptj", "BF16", MODEL_F16, 33000}, convert_case{"bloom", "F16", MODEL_F32, 33000}),
    [](const ::testing::TestParamInfo<convert_case> &i) {
        return std::string(i.param.model_type) + "_" + i.param.dtype + "_to_" + model_type_name(i.param.ftype) +
               (i.param.vocab != 264 ? "_vocab" + std::to_string(i.param.vocab) : "");
    });

// Converts to F32 inside the checkpoint directory and returns the file's bytes, which lets tests
// compare whole files. A refusal returns an empty string and fills err_out if given; on success
// err_out is left untouched. Callers check that their reference result is not empty, or two
// refusals would compare as equal.
std::string convert_to_bytes(const std::string &dir, std::string *err_out = nullptr) {
    std::string err;
    if (!convert_checkpoint(dir, dir + "/model.bin", MODEL_F32, nullptr, err)) {
        if (err_out) {
            *err_out = err;
        }
        return "";
    }
    return read_file(dir + "/model.bin");
}

TEST(Convert, PublishedCheckpointVariants) {
    // BLOOM names with the "transformer." prefix and a stored tied output matrix
    // (a vocabulary of 33,000 makes embeddings of more than one part of rows)
    for (int vocab : {264, 33000}) {
        ck_spec s;
        s.model_type = "bloom";
        s.vocab = vocab;
        ck_weights w = ck_make_weights(s);
        scratch_dir plain("plain"), prefixed("prefixed");
        ck_write(plain.path, s, w);
        const std::string want = convert_to_bytes(plain.path);
        ASSERT_FALSE(want.empty());
        s.bloom_prefix = true;
        w["lm_head.weight"] = w["word_embeddings.weight"];
        ck_write(prefixed.path, s, w);
        std::string err;
        EXPECT_EQ(convert_to_bytes(prefixed.path, &err), want) << err;
        // an output matrix that is not the embedding cannot be stored
        w["lm_head.weight"].values.back() += 1.0f;
        ck_write(prefixed.path, s, w);
        std::remove((prefixed / "model.bin").c_str());
        EXPECT_EQ(convert_to_bytes(prefixed.path, &err), "");
        EXPECT_NE(err.find("differs from the token embedding"), std::string::npos) << err;
        EXPECT_FALSE(file_exists(prefixed / "model.bin"));
        EXPECT_EQ(temporaries(prefixed.path), std::vector<std::string>{});
    }
    // GPT-NeoX and GPT-J buffers are skipped; shards with an index give the same file
    for (const char *type : {"gpt_neox", "gptj"}) {
        ck_spec s;
        s.model_type = type;
        ck_weights w = ck_make_weights(s);
        scratch_dir plain("plain2"), extra("extra"), sharded("sharded");
        ck_write(plain.path, s, w);
        const std::string want = convert_to_bytes(plain.path);
        ASSERT_FALSE(want.empty());

        ck_weights wb = w;
        std::map<std::string, std::string> dtypes;
        for (int i = 0; i < s.layer; i++) {
            const std::string l = s.model_type == "gptj" ? "transformer.h." + std::to_string(i) + ".attn"
                                                         : "gpt_neox.layers." + std::to_string(i) + ".attention";
            wb[l + ".bias"] = ck_tensor{{1, 1, 4, 4}, std::vector<float>(16, 1.0f)};
            dtypes[l + ".bias"] = "BOOL";
            wb[l + ".masked_bias"] = ck_tensor{{}, {-1e9f}};
            if (s.model_type == "gpt_neox") {
                wb[l + ".rotary_emb.inv_freq"] = ck_tensor{{2}, {1.0f, 0.01f}};
            }
        }
        ck_write(extra.path, s, wb, dtypes);
        std::string err;
        EXPECT_EQ(convert_to_bytes(extra.path, &err), want) << type << ": " << err;

        ck_write(sharded.path, s, w);
        std::remove((sharded / "model.safetensors").c_str());
        std::vector<st_entry> part[2];
        std::string map;
        int k = 0;
        for (const auto &t : w) {
            const int p = k++ % 2;
            part[p].push_back(ck_entry(t.first, s.dtype, t.second));
            map += (map.empty() ? "" : ",") + json_quote(t.first) + ":\"model-0000" + std::to_string(p + 1) +
                   "-of-00002.safetensors\"";
        }
        ASSERT_TRUE(st_write(sharded / "model-00001-of-00002.safetensors", part[0], err));
        ASSERT_TRUE(st_write(sharded / "model-00002-of-00002.safetensors", part[1], err));
        write_file(sharded / "model.safetensors.index.json", "{\"metadata\":{},\"weight_map\":{" + map + "}}");
        EXPECT_EQ(convert_to_bytes(sharded.path, &err), want) << type << ": " << err;
    }
    // GPT-NeoX options: tied output matrix, attention without biases, sequential residual
    {
        ck_spec s;
        s.model_type = "gpt_neox";
        s.parallel = false;
        s.extra_config = ", \"tie_word_embeddings\": true, \"attention_bias\": false";
        ck_weights w = ck_make_weights(s);
        w.erase("embed_out.weight");
        for (int i = 0; i < s.layer; i++) {
            w.erase("gpt_neox.layers." + std::to_string(i) + ".attention.query_key_value.bias");
            w.erase("gpt_neox.layers." + std::to_string(i) + ".attention.dense.bias");
        }
        scratch_dir d("neox");
        ck_write(d.path, s, w);
        std::string err;
        ASSERT_NE(convert_to_bytes(d.path, &err), "") << err;
        model_info info;
        ASSERT_TRUE(model_read(d / "model.bin", gptneox_family(), info, err)) << err;
        EXPECT_EQ(info.hp.use_parallel_residual, 0);
        for (const model_info::record &entry : info.records) {
            const model_record &r = entry.rec;
            const std::vector<float> v = record_values(d / "model.bin", r);
            if (r.name == "embed_out.weight") {
                EXPECT_EQ(v, w["gpt_neox.embed_in.weight"].values);
            }
            if (r.name.find("attention.") != std::string::npos && r.name.find(".bias") != std::string::npos) {
                EXPECT_EQ(v, std::vector<float>(s.embd, 0.0f)) << r.name;
            }
        }
    }
}

TEST(Convert, RefusesWhatItCannotConvert) {
    struct fault {
        const char *what;
        const char *message;
        std::function<void(ck_spec &, ck_weights &, std::map<std::string, std::string> &)> apply;
        std::function<void(const std::string &)> after; // changes to the written directory
    };
    const fault faults[] = {
        {"unknown model type", "unsupported model_type 'mamba'", [](ck_spec &s, ck_weights &, auto &) { s.model_type = "mamba"; }, nullptr},
        {"missing tensor", "'transformer.h.1.mlp.fc_out.bias' is missing",
         [](ck_spec &, ck_weights &w, auto &) { w.erase("transformer.h.1.mlp.fc_out.bias"); }, nullptr},
        {"config disagrees with shapes", "has shape [264, 32] but config.json implies [300, 32]",
         [](ck_spec &s, ck_weights &, auto &) { s.extra_config = ", \"vocab_size\": 300"; }, nullptr},
        {"unsupported dtype", "dtype F64",
         [](ck_spec &, ck_weights &, auto &d) { d["transformer.ln_f.bias"] = "F64"; }, nullptr},
        {"integer weights", "dtype I8",
         [](ck_spec &, ck_weights &, auto &d) { d["lm_head.weight"] = "I8"; }, nullptr},
        {"unexpected tensor", "unexpected tensor 'transformer.h.2.ln_1.weight'",
         [](ck_spec &, ck_weights &w, auto &) { w["transformer.h.2.ln_1.weight"] = w["transformer.h.1.ln_1.weight"]; },
         nullptr},
        {"heads do not divide the width", "not a multiple of 5 heads",
         [](ck_spec &s, ck_weights &, auto &) { s.head = 5; }, nullptr},
        {"odd rotary width", "must be even",
         [](ck_spec &s, ck_weights &, auto &) { s.rotary_dim = 3; }, nullptr},
        {"feed-forward width", "n_inner 100 is not 4 * n_embd",
         [](ck_spec &s, ck_weights &, auto &) { s.extra_config = ", \"n_inner\": 100"; }, nullptr},
        {"pickle checkpoint", "'pytorch_model.bin' is a pickle checkpoint", nullptr,
         [](const std::string &d) {
             std::remove((d + "/model.safetensors").c_str());
             write_file(d + "/pytorch_model.bin", "PK\x03\x04");
         }},
        {"no weights", "no safetensors weights", nullptr,
         [](const std::string &d) { std::remove((d + "/model.safetensors").c_str()); }},
        {"broken safetensors", "exceeds the file", nullptr,
         [](const std::string &d) { write_file(d + "/model.safetensors", std::string(8, '\x7f') + "{}"); }},
        {"no config", "config.json", nullptr, [](const std::string &d) { std::remove((d + "/config.json").c_str()); }},
        {"config is not JSON", "config.json", nullptr, [](const std::string &d) { write_file(d + "/config.json", "{model_type: gptj}"); }},
        {"no tokenizer", "no tokenizer files", nullptr,
         [](const std::string &d) { std::remove((d + "/vocab.json").c_str()); }},
        {"tokenizer larger than the model", "beyond the model's vocabulary",
         [](ck_spec &s, ck_weights &w, auto &) {
             s.vocab = 200;
             w = ck_make_weights(s);
         },
         nullptr},
        {"index names a missing file", "cannot open", nullptr,
         [](const std::string &d) {
             write_file(d + "/model.safetensors.index.json",
                        "{\"weight_map\":{\"lm_head.weight\":\"other.safetensors\"}}");
         }},
        {"index path outside the directory", "names no file", nullptr,
         [](const std::string &d) {
             write_file(d + "/model.safetensors.index.json",
                        "{\"weight_map\":{\"lm_head.weight\":\"../model.safetensors\"}}");
         }},
    };
    for (const fault &f : faults) {
        SCOPED_TRACE(f.what);
        ck_spec s;
        ck_weights w = ck_make_weights(s);
        std::map<std::string, std::string> dtypes;
        if (f.apply) {
            f.apply(s, w, dtypes);
        }
        scratch_dir d("fault");
        ck_write(d.path, s, w, dtypes);
        if (f.after) {
            f.after(d.path);
        }
        std::string err;
        EXPECT_FALSE(convert_checkpoint(d.path, d / "model.bin", MODEL_F16, nullptr, err));
        EXPECT_NE(err.find(f.message), std::string::npos) << err;
        EXPECT_EQ(err.find('\n'), std::string::npos) << err;
        EXPECT_FALSE(file_exists(d / "model.bin"));
        EXPECT_EQ(temporaries(d.path), std::vector<std::string>{});
    }
    // family-specific refusals
    struct {
        const char *type;
        const char *config;
        const char *message;
    } configs[] = {
        {"gpt_neox", ", \"rotary_emb_base\": 5000", "rotary base 5000 is not supported"},
        {"gpt_neox", ", \"rope_scaling\": {\"type\": \"linear\", \"factor\": 2}", "rope_scaling"},
        {"gpt_neox", ", \"rope_parameters\": {\"rope_type\": \"yarn\"}", "rope_type 'yarn'"},
        {"gpt_neox", ", \"rope_parameters\": {\"rope_theta\": 500000.0}", "rotary base 500000.0"},
        {"gpt_neox", ", \"intermediate_size\": 100", "intermediate_size 100"},
        {"bloom", ", \"apply_residual_connection_post_layernorm\": true", "post_layernorm"},
        {"bloom", ", \"n_layer\": 0", "'n_layer' is not a positive integer"},
        {"bloom", ", \"n_head\": \"four\"", "'n_head' is not a positive integer"},
        {"bloom", ", \"n_layer\": 2000000000", "2000000000 layers but the checkpoint holds 29 tensors"},
        // values of the wrong JSON type, refused with the key's name
        {"gpt_neox", ", \"rope_theta\": \"10000\"", "config.json: 'rope_theta' is not a number"},
        {"gpt_neox", ", \"rope_parameters\": {\"rope_theta\": [10000]}", "config.json: 'rope_theta' is not a number"},
        {"gpt_neox", ", \"rotary_pct\": \"0.25\"", "config.json: 'rotary_pct' is not a number"},
        {"gpt_neox", ", \"layer_norm_eps\": \"1e-5\"", "config.json: 'layer_norm_eps' is not a number"},
        {"gptj", ", \"layer_norm_epsilon\": \"1e-5\"", "config.json: 'layer_norm_epsilon' is not a number"},
        {"bloom", ", \"layer_norm_epsilon\": true", "config.json: 'layer_norm_epsilon' is not a number"},
        {"gptj", ", \"activation_function\": 5", "config.json: 'activation_function' is not a string"},
        {"gptj", ", \"model_type\": 5", "config.json: 'model_type' is not a string"},
        {"gptj", ", \"n_embd\": 32.0", "config.json: 'n_embd' is not a positive integer"},
        {"gpt_neox", ", \"rope_parameters\": {\"rope_type\": 1}", "config.json: 'rope_type' is not a string"},
    };
    for (const auto &c : configs) {
        SCOPED_TRACE(c.config);
        ck_spec s;
        s.model_type = c.type;
        s.extra_config = c.config;
        scratch_dir d("config");
        ck_write(d.path, s, ck_make_weights(s));
        std::string err;
        EXPECT_FALSE(convert_checkpoint(d.path, d / "model.bin", MODEL_F16, nullptr, err));
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

TEST(Convert, CommandLine) {
    ck_spec s;
    s.model_type = "gpt_neox";
    scratch_dir d("cli");
    ck_write(d.path, s, ck_make_weights(s));
    std::string out;
    ASSERT_EQ(run(quote(bin("convert")) + " --family " + quote(d.path), &out), 0);
    // The printed family name has no underscore, unlike the model_type gpt_neox in the checkpoint.
    // The exact comparison also forbids other output in this mode.
    EXPECT_EQ(out, "gptneox\n");
    ASSERT_EQ(run(quote(bin("convert")) + " " + quote(d.path) + " " + quote(d / "m.bin") + " f32", &out), 0);
    // A tensor of the last layer in the output shows that progress was reported through to the
    // end, including a bias split out of a fused one.
    EXPECT_NE(out.find("gpt_neox.layers.1.attention.value.bias"), std::string::npos) << out;
    EXPECT_NE(out.find("wrote '"), std::string::npos) << out;
    model_info info;
    std::string err;
    ASSERT_TRUE(model_read(d / "m.bin", gptneox_family(), info, err)) << err;
    EXPECT_EQ(info.hp.f16, MODEL_F32);

    // The arguments go to the shell as they stand, so paths are quoted while the strings are
    // built.
    const struct {
        std::string args;
        const char *message;
    } bad[] = {
        {quote(d.path) + " " + quote(d / "x.bin") + " q8", "unknown weight type 'q8'"},
        {"/nonexistent " + quote(d / "x.bin"), "/nonexistent/config.json"},
        {"--family /nonexistent", "/nonexistent/config.json"},
    };
    for (const auto &b : bad) {
        // The order of the redirections matters: stderr is first pointed at the captured stream,
        // then stdout is discarded. Reversed, both would go to /dev/null and out would hold no
        // message.
        ASSERT_EQ(run(quote(bin("convert")) + " " + b.args + " 2>&1 >/dev/null", &out), 1) << b.args;
        EXPECT_EQ(out.find("convert: "), 0u) << out;
        EXPECT_NE(out.find(b.message), std::string::npos) << out;
        // The first newline must also be the last character, so an error is exactly one line long.
        EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    }
    EXPECT_EQ(run(quote(bin("convert")) + " 2>/dev/null"), 1);
}

// ---------------------------------------------------------------- quantize

TEST(Quantize, QuantizesMatricesAndKeepsVectors) {
    // (a vocabulary of 33,000 makes embeddings of more than one part of rows)
    for (const auto &[type, vocab] : {std::pair{"gptj", 264}, std::pair{"bloom", 264}, std::pair{"gptj", 33000}}) {
        for (int32_t src_type : {MODEL_F32, MODEL_F16}) {
            ck_spec s;
            s.model_type = type;
            s.vocab = vocab;
            scratch_dir d("q");
            ck_write(d.path, s, ck_make_weights(s));
            std::string err;
            ASSERT_TRUE(convert_checkpoint(d.path, d / "f.bin", src_type, nullptr, err)) << err;
            model_info src;
            ASSERT_TRUE(model_read(d / "f.bin", family_of(s), src, err)) << err;
            for (int32_t q : {MODEL_Q4_0, MODEL_Q4_1}) {
                SCOPED_TRACE(std::string(type) + " " + std::to_string(vocab) + " " + model_type_name(src_type) +
                             " -> " + model_type_name(q));
                ASSERT_TRUE(quantize_model(d / "f.bin", d / "q.bin", family_of(s), q, nullptr, err)) << err;
                model_info out;
                ASSERT_TRUE(model_read(d / "q.bin", family_of(s), out, err)) << err;
                model_hparams want_h = src.hp;
                want_h.f16 = q;
                EXPECT_EQ(std::memcmp(&out.hp, &want_h, sizeof want_h), 0);
                EXPECT_EQ(out.vocab, src.vocab);
                ASSERT_EQ(out.records.size(), src.records.size());
                const std::string qbytes = read_file(d / "q.bin");
                for (size_t i = 0; i < src.records.size(); i++) {
                    const model_record &a = src.records[i].rec, &b = out.records[i].rec;
                    const uint64_t b_nbytes = out.records[i].nbytes;
                    ASSERT_EQ(a.name, b.name);
                    EXPECT_EQ(a.ne[0], b.ne[0]);
                    EXPECT_EQ(a.ne[1], b.ne[1]);
                    std::vector<float> v = record_values(d / "f.bin", a);
                    if (a.n_dims == 1) {
                        EXPECT_EQ(b.ftype, MODEL_F32);
                        EXPECT_EQ(record_values(d / "q.bin", b), v);
                        continue;
                    }
                    EXPECT_EQ(b.ftype, q);
                    std::vector<uint8_t> want(b_nbytes);
                    int64_t hist[16] = {0};
                    const size_t n = q == MODEL_Q4_0
                                         ? ggml_quantize_q4_0(v.data(), want.data(), (int)v.size(), a.ne[0], 32, hist)
                                         : ggml_quantize_q4_1(v.data(), want.data(), (int)v.size(), a.ne[0], 32, hist);
                    ASSERT_EQ(n, b_nbytes);
                    EXPECT_EQ(std::memcmp(want.data(), qbytes.data() + b.offset, n), 0) << a.name;
                }
            }
        }
    }
}

TEST(Quantize, RefusalsAndReport) {
    scratch_dir d("qr");
    ck_spec s;
    ck_write(d.path, s, ck_make_weights(s));
    std::string err;
    ASSERT_TRUE(convert_checkpoint(d.path, d / "f.bin", MODEL_F16, nullptr, err)) << err;

    std::string out;
    ASSERT_EQ(run(quote(bin("quantize")) + " gptj " + quote(d / "f.bin") + " " + quote(d / "q.bin") + " q4_1", &out), 0);
    EXPECT_NE(out.find("transformer.h.1.mlp.fc_out.weight"), std::string::npos) << out;
    EXPECT_NE(out.find("f16  -> q4_1"), std::string::npos) << out;
    EXPECT_NE(out.find("quantized size ="), std::string::npos) << out;
    EXPECT_NE(out.find("\nhist:"), std::string::npos) << out;
    // without a model type the file's own is taken; the report ends with the files written
    const std::string q0 = d / "q0.bin";
    ASSERT_EQ(run(quote(bin("quantize")) + " " + quote(d / "f.bin") + " " + quote(q0) + " q4_1", &out), 0);
    EXPECT_TRUE(read_file(q0) == read_file(d / "q.bin"));
    const size_t last = out.rfind("\nwrote '" + q0 + "': ");
    ASSERT_NE(last, std::string::npos) << out;
    EXPECT_TRUE(std::regex_match(out.substr(last + 1, out.find('\n', last + 1) - last),
                                 std::regex("wrote '.*': [0-9]+ tensors of a gptj model, [0-9.]+ MB of weights\n")))
        << out.substr(last);
    EXPECT_EQ(out.substr(out.find('\n', last + 1) + 1), "wrote '" + q0 + ".tokenizer.json': the tokenizer\n");

    // a quantized file is not quantized again
    EXPECT_FALSE(quantize_model(d / "q.bin", d / "q2.bin", gptj_family(), MODEL_Q4_0, nullptr, err));
    EXPECT_NE(err.find("only f32 and f16"), std::string::npos) << err;
    // rows of 48 elements do not fill 4-bit blocks
    ck_spec wide;
    wide.embd = 48;
    scratch_dir d48("q48");
    ck_write(d48.path, wide, ck_make_weights(wide));
    ASSERT_TRUE(convert_checkpoint(d48.path, d48 / "f.bin", MODEL_F32, nullptr, err)) << err;
    EXPECT_FALSE(quantize_model(d48 / "f.bin", d48 / "q.bin", gptj_family(), MODEL_Q4_0, nullptr, err));
    EXPECT_NE(err.find("'transformer.wte.weight' has rows of 48 elements, not a multiple of 32"),
              std::string::npos) << err;
    EXPECT_FALSE(file_exists(d48 / "q.bin"));
    EXPECT_EQ(temporaries(d48.path), std::vector<std::string>{});

    const struct {
        std::string args;
        const char *message;
    } bad[] = {
        {"mamba " + quote(d / "f.bin") + " " + quote(d / "x.bin") + " q4_0", "unknown model type 'mamba'"},
        {"gptj " + quote(d / "f.bin") + " " + quote(d / "x.bin") + " q5", "unknown type 'q5'"},
        {"gptj /nonexistent " + quote(d / "x.bin") + " q4_0", "cannot open '/nonexistent'"},
        {quote(d / "config.json") + " " + quote(d / "x.bin") + " q4_0", "(bad magic)"},
        // the wrong family reads a different header and finds no sound file
        {"bloom " + quote(d / "f.bin") + " " + quote(d / "x.bin") + " q4_0", "'"},
    };
    for (const auto &b : bad) {
        ASSERT_EQ(run(quote(bin("quantize")) + " " + b.args + " 2>&1 >/dev/null", &out), 1) << b.args;
        EXPECT_EQ(out.find("quantize: "), 0u) << out;
        EXPECT_NE(out.find(b.message), std::string::npos) << out;
    }
    EXPECT_FALSE(file_exists(d / "x.bin"));
}

} // namespace
