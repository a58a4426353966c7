// The model container and the three loaders: exact progress output, the
// arena estimate, record-level rules (order, duplicates, one-dimensional
// records, names cut at a zero byte), and hostile files, each of which must
// give its one-line message and a false result without reading out of bounds
// or allocating what the file cannot justify.
#include "driver.h"
#include "model_test_util.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <functional>
#include <string>
#include <vector>

using namespace model_test;

namespace {

// The rows' tiny models: 40 tokens "t0" ... "t39", n_embd 32, 2 heads, one
// layer, n_rot 4, n_mult 16.
model_spec small(const std::string &family, int32_t ftype = 0) { return tiny_spec(family, ftype); }

// Replaces from left to right and resumes the search behind the inserted text, so a replacement
// that itself contains from is not expanded again. from must not be empty: an empty needle is
// found at each position and the loop would not end.
std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
        s.replace(p, from.size(), to);
    }
    return s;
}

} // namespace

// Compares the whole of standard output as one string, so a line added, dropped or reordered in
// the loader fails here. The checks after it look at what the load left in the model and the
// vocabulary.
TEST(ModelFile, GptjLoadPrintsEveryLineInOrder) {
    const model_spec s = small("gptj");
    const std::string bytes = model_bytes(s);
    temp_file f(bytes);

    gptj_model model;
    gpt_vocab vocab;
    const load_result r = load_captured(gptj_model_load, f.path, model, vocab);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.err, "");
    // The figures follow from the header: the two memories hold 2 x 32 x 512 floats, 131072 bytes
    // or 0.125 MB, which two decimals show as 0.12; the 15 tensors hold 60704 bytes, shown as
    // 0.06. Fifteen records give one progress dot, sixteen give two, as a test further down shows.
    const std::string expected = "gptj_model_load: loading model from '{path}' - please wait ...\n"
                                 "gptj_model_load: n_vocab = 40\n"
                                 "gptj_model_load: n_ctx   = 512\n"
                                 "gptj_model_load: n_embd  = 32\n"
                                 "gptj_model_load: n_head  = 2\n"
                                 "gptj_model_load: n_layer = 1\n"
                                 "gptj_model_load: n_rot   = 4\n"
                                 "gptj_model_load: f16     = 0\n"
                                 "gptj_model_load: ggml ctx size =   0.19 MB\n"
                                 "gptj_model_load: memory_size =     0.12 MB, n_mem = 512\n"
                                 "gptj_model_load: . done\n"
                                 "gptj_model_load: model size =     0.06 MB / num tensors = 15\n";
    EXPECT_EQ(r.out, replace_all(expected, "{path}", f.path));

    // header, vocabulary, tensors and memory as the file says
    EXPECT_EQ(model.hp.n_vocab, 40);
    EXPECT_EQ(model.hp.n_ctx, 512);
    EXPECT_EQ(vocab.id_to_token.size(), 40u);
    EXPECT_EQ(vocab.id_to_token.at(7), "t7");
    EXPECT_EQ(vocab.token_to_id.at("t39"), 39);
    EXPECT_EQ(model.tensors.size(), 15u);
    // The name map and the layer's field must lead to the same ggml tensor, not to two copies:
    // records are matched by name, while a forward pass reads the weights through the fields.
    EXPECT_EQ(model.tensors.at("transformer.h.0.mlp.fc_in.weight"), model.layers[0].up_w);
    EXPECT_EQ(model.layers[0].up_w->ne[0], 32);
    EXPECT_EQ(model.layers[0].up_w->ne[1], 128);
    EXPECT_EQ(ggml_nelements(model.key_memory), 32 * 1 * 512);
    EXPECT_EQ(model.key_memory->type, GGML_TYPE_F32);

    // the file ends with the last layer's fc_out bias, byte for byte
    const ggml_tensor *last = model.layers[0].down_b;
    // The bias holds 32 floats, so its 128 bytes are the file's last 128; counting from the end
    // avoids recomputing the offsets of the records before it.
    EXPECT_EQ(memcmp(last->data, bytes.data() + bytes.size() - ggml_nbytes(last),
                     ggml_nbytes(last)),
              0);
}

TEST(ModelFile, EveryFamilyAndWeightTypeRoundTrips) {
    for (const family *fam : family_table()) {
        for (int32_t ftype : {0, 1}) {
            SCOPED_TRACE(std::string(fam->name) + " ftype " + std::to_string(ftype));
            const model_spec s = tiny_spec(*fam, ftype);
            temp_file f(model_bytes(s));
            const std::vector<record> recs = records_of(s);

            gpt_model m;
            const load_result r = load_captured(
                [&s](const std::string &p, gpt_model &model, gpt_vocab &, int n_ctx) {
                    return gpt_model_load(model, *s.fam, p, n_ctx);
                },
                f.path, m, m.vocab);
            const std::map<std::string, ggml_tensor *> &tensors = m.record->tensors;
            ASSERT_TRUE(r.ok) << r.err;
            ASSERT_EQ(tensors.size(), recs.size());
            for (const record &rec : recs) {
                // at throws for a name the loader did not register, which fails the test; together
                // with the equal counts above, the two sets of names must agree.
                const ggml_tensor *t = tensors.at(rec.name);
                // An assertion rather than an expectation: the comparison below reads
                // rec.data.size() bytes from the tensor and would run past it if the tensor were
                // smaller.
                ASSERT_EQ(ggml_nbytes(t), rec.data.size()) << rec.name;
                EXPECT_EQ(memcmp(t->data, rec.data.data(), rec.data.size()), 0) << rec.name;
                // matrices take the header's type, vectors stay f32
                EXPECT_EQ(t->type, rec.n_dims == 2 && ftype == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32);
            }
            // the key/value memory is cleared when it is made
            for (const ggml_tensor *mem : {m.record->key_memory, m.record->value_memory}) {
                const std::vector<char> zeros(ggml_nbytes(mem), 0);
                EXPECT_EQ(memcmp(mem->data, zeros.data(), zeros.size()), 0);
            }
        }
    }
}

// A memory large enough to be cleared by several threads, of a size that is
// no multiple of their shares: every byte is cleared, none beyond it.
TEST(ModelFile, LargeMemoryIsClearedToTheLastByte) {
    const int n = (70 << 20) / 4 + 3;
    // The 64 bytes at the end of the sum are for the guard zone behind the tensor's data; without
    // them the fill below could write past the arena.
    const size_t arena = 32 + 160 + (size_t)n * 4 + 16 + 64;
    ggml_init_params p = {arena, nullptr};
    ggml_context *ctx = ggml_init(p);
    ASSERT_NE(ctx, nullptr);
    ggml_tensor *mem = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    char *const data = (char *)mem->data;
    // Filled with a nonzero pattern first, since fresh memory may happen to be zero already and
    // would hide a part left uncleared. The fill goes 64 bytes past the tensor to mark the guard
    // zone.
    memset(data, 0x5A, ggml_nbytes(mem) + 64);
    family_clear_memory(mem);
    const std::vector<char> zeros(ggml_nbytes(mem), 0);
    EXPECT_EQ(memcmp(data, zeros.data(), zeros.size()), 0);
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(data[ggml_nbytes(mem) + i], 0x5A) << i;
    }
    ggml_free(ctx);
}

TEST(ModelFile, BloomReopensTheSamePath) {
    const model_spec s = small("bloom");
    temp_file f(model_bytes(s));
    const load_result r = load_any("bloom", f.path);
    ASSERT_TRUE(r.ok) << r.err;
    // n_ff is 4 * 32 = 128, already a multiple of n_mult 16 and so not rounded up; with n_mult 24
    // it would become 144.
    EXPECT_NE(r.out.find("bloom_model_load: n_ff    = 128\n"
                         "bloom_model_load: n_parts = 1\n"),
              std::string::npos);
    // With n_parts = 1 the tensors are read through a second opening of the same file, hence the
    // path printed again. The model has 18 tensors, which gives two progress dots.
    EXPECT_NE(r.out.find("bloom_model_load: memory_size =     0.12 MB, n_mem = 512\n"
                         "bloom_model_load: loading model part 1/1 from '" +
                         f.path + "'\nbloom_model_load: .. done\n"),
              std::string::npos)
        << r.out;
}

// The estimate of a full-size model, printed before the file is found too
// small to hold it; the values were computed separately with single-precision
// arithmetic term by term.
TEST(ModelFile, ArenaEstimateOfFullSizeModels) {
    struct row {
        model_spec spec;
        const char *line;
    };
    std::vector<row> rows;
    {
        model_spec s = tiny_spec("gptj", 1);
        s.hp.n_vocab = 50400, s.hp.n_embd = 4096, s.hp.n_head = 16, s.hp.n_layer = 28,
        s.hp.n_rot = 64;
        rows.push_back({s, "gptj_model_load: ggml ctx size = 11990.86 MB\n"});
        // The same dimensions with type code 3 (q4_1) instead of 1 (f16): the estimate falls from
        // 11990.86 to 4778.67 MB, so the weight terms must use the type's own size per value.
        // push_back copied s above, so changing it here leaves the first row alone.
        s.hp.f16 = 3;
        rows.push_back({s, "gptj_model_load: ggml ctx size = 4778.67 MB\n"});
    }
    {
        model_spec s = tiny_spec("gptneox", 2);
        s.hp.n_vocab = 50432, s.hp.n_embd = 6144, s.hp.n_head = 64, s.hp.n_layer = 44,
        s.hp.n_rot = 24;
        rows.push_back({s, "gptneox_model_load: ggml ctx size = 13319.00 MB\n"});
    }
    {
        model_spec s = tiny_spec("bloom", 3);
        s.hp.n_vocab = 250880, s.hp.n_embd = 4096, s.hp.n_mult = 256, s.hp.n_head = 32,
        s.hp.n_layer = 30;
        rows.push_back({s, "bloom_model_load: ggml ctx size = 6277.64 MB\n"});
    }
    for (const row &w : rows) {
        SCOPED_TRACE(w.line);
        // The file holds the header and the vocabulary but no tensor records. The loader prints
        // its estimate and then stops on the bytes it lacks, so no file of several gigabytes is
        // needed.
        temp_file f(header_bytes(w.spec));
        const load_result r = load_any(w.spec.fam->name, f.path);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.out.find(w.line), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("bytes left for tensors, the header implies at least"),
                  std::string::npos)
            << r.err;
    }
}

// What the container allows: any record order, a tensor named twice (the
// second wins and both count), a vector stored as a 2-D record of one row,
// a name cut at its first zero byte, two vocabulary entries with one text.
TEST(ModelFile, RecordRulesThatStillLoad) {
    const model_spec s = small("gptj");
    std::vector<record> recs = records_of(s);

    // Reversed, the records begin with fc_out's bias and weight and end with the embedding: the
    // loader has to look tensors up by name and cannot count on the plan's order.
    std::vector<record> shuffled(recs.rbegin(), recs.rend());
    // The second copy of the bias gets 0.5 in all 32 floats, a value that tells at the end which
    // of the two records was kept.
    record dup = recs.back(); // fc_out bias, 32 floats
    std::string marked(dup.data.size(), '\0');
    for (size_t i = 0; i < marked.size(); i += 4) {
        const float v = 0.5f;
        memcpy(&marked[i], &v, 4);
    }
    dup.data = marked;
    shuffled.push_back(dup);
    shuffled[0].n_dims = 2; // the same vector with ne[1] = 1 written out
    // The length 5 is given because the string constructor would otherwise stop at the leading
    // zero byte and add nothing. The name in the record is then longer than the tensor's name, and
    // the loader must match the part before the zero.
    shuffled[1].name += std::string("\0tail", 5);

    std::string bytes = serialize(s, shuffled);
    // entry 5 spells "t7": the text map keeps the later id 7
    const size_t entry5 = 4 + 6 * 4 + 4 + 5 * (4 + 2);
    // Skips the entry's length and overwrites its text; t5 and t7 are equally long, so the length
    // and all later offsets stay right.
    bytes.replace(entry5 + 4, 2, "t7");
    temp_file f(bytes);

    gptj_model m;
    gpt_vocab vocab;
    const load_result r = load_captured(gptj_model_load, f.path, m, vocab);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_NE(r.out.find("num tensors = 16\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("gptj_model_load: .. done\n"), std::string::npos);
    EXPECT_EQ(((const float *)m.layers[0].down_b->data)[3], 0.5f);
    EXPECT_EQ(vocab.token_to_id.at("t7"), 7);
    // The list by id keeps both entries, so id 5 still yields its text although the map from text
    // no longer leads to it.
    EXPECT_EQ(vocab.id_to_token.at(5), "t7");
    EXPECT_EQ(vocab.id_to_token.size(), 40u);
}

// A record without extents counts one element of extents 1 x 1: it fits a
// one-element tensor.
TEST(ModelFile, RecordWithoutExtentsFitsOneElement) {
    model_spec s = small("gptj");
    // With a width of 1 the norm weight has a single element. One head makes the head width 1,
    // which leaves no room for a rotary pair, hence n_rot 0.
    s.hp.n_embd = 1, s.hp.n_head = 1, s.hp.n_rot = 0;
    std::vector<record> recs = records_of(s);
    // Guards the index: if the order of the records changed, the next line would alter some other
    // tensor and the test would prove nothing.
    ASSERT_EQ(recs[1].name, "transformer.ln_f.weight");
    recs[1].n_dims = 0;
    temp_file f(serialize(s, recs));
    const load_result r = load_any("gptj", f.path);
    EXPECT_TRUE(r.ok) << r.err;
}

// Every hostile file fails with exactly its one line on standard error.
TEST(ModelFile, HostileFilesFailWithTheirMessage) {
    // One case: bytes builds the file from spec, spec also names the family whose loader is run,
    // and message is the full expected error without its newline.
    struct hostile {
        const char *what;
        model_spec spec;
        std::function<std::string(const model_spec &)> bytes;
        std::string message; // {path} stands for the file's path
    };

    auto header_only = [](const model_spec &s) { return header_bytes(s); };
    auto with = [](std::function<void(model_spec &)> f, model_spec s) {
        f(s);
        return s;
    };
    // Mutates the record list and writes it under the unchanged header of s: records and header
    // then disagree in the one point under test.
    auto records = [](std::function<void(std::vector<record> &)> mutate) {
        return [mutate](const model_spec &s) {
            std::vector<record> recs = records_of(s);
            mutate(recs);
            return serialize(s, recs);
        };
    };
    auto whole = [](const model_spec &s) { return model_bytes(s); };
    // The argument is the number of bytes dropped from the end: cut(3) leaves one byte of the
    // file's last float.
    auto cut = [](size_t keep_from_end) {
        return [keep_from_end](const model_spec &s) {
            std::string b = model_bytes(s);
            b.resize(b.size() - keep_from_end);
            return b;
        };
    };

    const model_spec gj = small("gptj");
    const model_spec nx = small("gptneox");
    const model_spec bl = small("bloom");
    const std::string J = "gptj_model_load: ";
    const std::string X = "gptneox_model_load: ";
    const std::string B = "bloom_model_load: ";
    // Shared start of the messages about the file as a whole; complaints about a single tensor or
    // record do not carry the path.
    const std::string bad = "invalid model file '{path}' ";

    // In the size and shape messages the first figure belongs to the tensor the header calls for
    // and the second to the record: the f32 embedding of 40 x 32 takes 5120 bytes, the record
    // marked f16 accounts for 2560. The minimum in the "0 bytes left" messages is the tensor data
    // plus 588 bytes: 60704 + 588 = 61292 for the tiny gptj model.
    std::vector<hostile> cases = {
        {"empty file", gj, [](const model_spec &) { return std::string(); }, J + bad + "(bad magic)"},
        {"wrong magic", gj,
         [whole](const model_spec &s) {
             std::string b = whole(s);
             b[0] = 'x';
             return b;
         },
         J + bad + "(bad magic)"},
        {"header cut short", nx,
         [whole](const model_spec &s) { return whole(s).substr(0, 4 + 5 * 4); },
         X + bad + "(truncated header)"},
        {"vocabulary count differs", gj,
         [whole](const model_spec &s) {
             std::string b = whole(s);
             // After the magic and six fields, at 4 + 6 * 4 = 28, gptj files repeat the vocabulary
             // size; 41 there contradicts n_vocab 40 in the header.
             set_i32(b, 28, 41);
             return b;
         },
         J + bad + "(bad vocab size 41 != 40)"},
        {"vocabulary entry longer than the file", bl,
         [header_only](const model_spec &s) {
             std::string b = header_only(s);
             // BLOOM's entries start right after the six header fields, at 28, and entries 0 to 2
             // take 6 bytes each, so this is the length field of entry 3. The loader has to
             // compare it with what is left of the file before it makes a string of that size.
             set_i32(b, 28 + 3 * 6, 0x7fffffff); // entry 3
             return b;
         },
         B + bad + "(vocabulary entry 3 of 2147483647 bytes runs past the end of the file)"},
        {"vocabulary cut inside a length", nx,
         [header_only](const model_spec &s) { return header_only(s).substr(0, 32 + 10 * 6 + 29 * 7 + 2); },
         X + bad + "(truncated vocabulary at entry 39)"},
        {"vocabulary larger than the file", with([](model_spec &s) { s.hp.n_vocab = 1000000; }, gj),
         [header_only](const model_spec &s) { return header_only(s).substr(0, 1000); },
         J + bad + "(a vocabulary of 1000000 entries runs past the end of the file)"},
        {"f16 above 3", with([](model_spec &s) { s.hp.f16 = 4; }, gj), header_only,
         J + bad + "(bad f16 value 4)"},
        {"negative f16", with([](model_spec &s) { s.hp.f16 = -1; }, bl), header_only,
         B + bad + "(bad f16 value -1)"},
        {"no vocabulary", with([](model_spec &s) { s.hp.n_vocab = 0; }, nx), header_only,
         X + bad + "(bad n_vocab 0)"},
        {"no width", with([](model_spec &s) { s.hp.n_embd = 0; }, gj), header_only,
         J + bad + "(bad n_embd 0)"},
        {"no heads", with([](model_spec &s) { s.hp.n_head = 0; }, bl), header_only,
         B + bad + "(bad n_head 0)"},
        {"negative layers", with([](model_spec &s) { s.hp.n_layer = -1; }, nx), header_only,
         X + bad + "(bad n_layer -1)"},
        {"heads do not divide the width", with([](model_spec &s) { s.hp.n_head = 3; }, gj),
         header_only, J + bad + "(n_embd 32 is not a multiple of n_head 3)"},
        {"odd rotary width", with([](model_spec &s) { s.hp.n_rot = 3; }, gj), header_only,
         J + bad + "(bad n_rot 3 for a head width of 16)"},
        {"rotary width above the head", with([](model_spec &s) { s.hp.n_rot = 18; }, nx),
         header_only, X + bad + "(bad n_rot 18 for a head width of 16)"},
        {"negative rotary width", with([](model_spec &s) { s.hp.n_rot = -2; }, nx), header_only,
         X + bad + "(bad n_rot -2 for a head width of 16)"},
        {"n_mult zero", with([](model_spec &s) { s.hp.n_mult = 0; }, bl), header_only,
         B + bad + "(bad n_mult 0)"},
        {"4-bit rows not whole blocks",
         with([](model_spec &s) { s.hp.n_embd = 48, s.hp.n_head = 3, s.hp.f16 = 2; }, gj), header_only,
         J + bad + "(4-bit weights need rows that are multiples of 32 (n_embd 48, feed-forward "
                   "width 192))"},
        {"4-bit feed-forward rows not whole blocks",
         with([](model_spec &s) { s.hp.n_mult = 24, s.hp.f16 = 3; }, bl), header_only,
         B + bad + "(4-bit weights need rows that are multiples of 32 (n_embd 32, feed-forward "
                   "width 144))"},
        {"more layers than a graph holds", with([](model_spec &s) { s.hp.n_layer = 200; }, bl),
         header_only, B + bad + "(n_layer 200 exceeds the 123 layers a graph can hold)"},
        {"products beyond 32 bits",
         with([](model_spec &s) { s.hp.n_embd = 65536, s.hp.n_head = 1, s.hp.n_rot = 0; }, gj),
         header_only, J + bad + "(model dimensions too large)"},
        {"feed-forward width beyond 32 bits",
         with([](model_spec &s) { s.hp.n_embd = 0x20000000, s.hp.n_mult = 7; }, bl), header_only,
         B + bad + "(model dimensions too large)"},
        // 4 n_embd just past 32 bits: refused before the width is formed
        {"4 n_embd beyond 32 bits (gptj)",
         with([](model_spec &s) { s.hp.n_embd = 0x20000000, s.hp.n_head = 1, s.hp.n_rot = 0; }, gj),
         header_only, J + bad + "(model dimensions too large)"},
        {"4 n_embd beyond 32 bits (gptneox)",
         with([](model_spec &s) { s.hp.n_embd = 0x7fffffff, s.hp.n_head = 1, s.hp.n_rot = 0; }, nx),
         header_only, X + bad + "(model dimensions too large)"},
        // a feed-forward width that rounds back into 32 bits, under a width that
        // is not one
        {"negative width with a huge n_mult",
         with([](model_spec &s) { s.hp.n_embd = -1115081088, s.hp.n_mult = 0x7fffffff; }, bl),
         header_only, B + bad + "(bad n_embd -1115081088)"},
        {"a small file claiming a large model",
         with([](model_spec &s) { s.hp.n_embd = 8192, s.hp.n_head = 64; }, gj), header_only,
         J + bad + "(0 bytes left for tensors, the header implies at least 3224142572)"},
        {"unknown tensor", gj,
         records([](std::vector<record> &r) { r[3].name = "lm_head.weights"; }),
         J + "unknown tensor 'lm_head.weights' in model file"},
        {"unknown name before a zero byte", gj,
         records([](std::vector<record> &r) { r[0].name = std::string("wte\0x", 5); }),
         J + "unknown tensor 'wte' in model file"},
        {"element count differs", nx,
         records([](std::vector<record> &r) { r[1].ne[0] = 31; }),
         X + "tensor 'gpt_neox.final_layer_norm.weight' has wrong size in model file"},
        {"shape transposed", gj,
         records([](std::vector<record> &r) { std::swap(r[0].ne[0], r[0].ne[1]); }),
         J + "tensor 'transformer.wte.weight' has wrong shape in model file: got [32, 40], "
             "expected [40, 32]"},
        {"unknown ftype", bl, records([](std::vector<record> &r) { r[1].ftype = 7; }),
         B + "unknown ftype 7 in model file"},
        {"f16 data for an f32 tensor", gj,
         records([](std::vector<record> &r) { r[0].ftype = 1; }),
         J + "tensor 'transformer.wte.weight' has wrong size in model file: got 5120, expected "
             "2560"},
        {"4-bit matrix recorded as f32", with([](model_spec &s) { s.hp.f16 = 2; }, gj),
         [](const model_spec &s) {
             model_spec f32 = s;
             // The header asks for q4_0, where a row of 32 takes 20 bytes and the embedding's 40
             // rows take 800; the f32 record brings 5120. Element count and shape agree, so the
             // byte size has to tell.
             f32.hp.f16 = 0; // the f32 records, under a 4-bit header
             return serialize(s, records_of(f32));
         },
         J + "tensor 'transformer.wte.weight' has wrong size in model file: got 800, expected "
             "5120"},
        {"w2 bias with the feed-forward width", bl,
         records([](std::vector<record> &r) { r.back().ne[0] = 128; }),
         B + "tensor 'layers.0.feed_forward.w2.bias' has wrong size in model file"},
        {"three extents", nx, records([](std::vector<record> &r) { r[2].n_dims = 3; }),
         X + "tensor record with n_dims = 3 in model file"},
        {"negative extent count", gj, records([](std::vector<record> &r) { r[2].n_dims = -1; }),
         J + "tensor record with n_dims = -1 in model file"},
        {"file ends inside the leading fields", gj,
         [](const model_spec &s) { return model_bytes(s) + std::string(5, '\0'); },
         J + "truncated tensor record in model file"},
        {"name longer than the file", nx,
         [](const model_spec &s) {
             // Appends the fields of one more record: one extent, a name of 1000 bytes, type 0 and
             // an extent of 32, followed by five bytes of name.
             return model_bytes(s) + i32_bytes(1) + i32_bytes(1000) + i32_bytes(0) +
                    i32_bytes(32) + "short";
         },
         X + "truncated tensor record in model file"},
        {"data cut short", gj, cut(3), J + "tensor 'transformer.h.0.mlp.fc_out.bias' is truncated "
                                           "in model file"},
        {"tensor missing (the file as large as a complete one)", bl,
         records([](std::vector<record> &r) {
             // Index 8 is the third tensor of the layer, behind six fixed ones. The copy is taken
             // before the erase, which would shift the indexes. The added matrix makes up for the
             // erased norm, so the file passes the size check and the gap is noticed once the
             // records have been read.
             r.push_back(r[6 + 2]); // the fused matrix again
             r.erase(r.begin() + 3);
         }),
         B + "tensor 'output_norm.weight' is missing from model file"},
        {"only the vocabulary", gj, header_only,
         J + bad + "(0 bytes left for tensors, the header implies at least 61292)"},
    };

    for (const hostile &c : cases) {
        SCOPED_TRACE(c.what);
        temp_file f(c.bytes(c.spec));
        const load_result r = load_any(c.spec.fam->name, f.path);
        EXPECT_FALSE(r.ok);
        // The whole of standard error is compared, so a second line after the message would fail
        // too.
        EXPECT_EQ(r.err, replace_all(c.message, "{path}", f.path) + "\n");
    }

    // a path that does not open
    const load_result r = load_any("gptneox", "/nonexistent/dir/model.bin");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "gptneox_model_load: failed to open '/nonexistent/dir/model.bin'\n");
    EXPECT_EQ(r.out, "gptneox_model_load: loading model from '/nonexistent/dir/model.bin' - "
                     "please wait ...\n");
}

// The header lines come before any check of their values, and the f16
// check after the vocabulary has been read.
TEST(ModelFile, HeaderIsPrintedBeforeItIsChecked) {
    model_spec s = small("gptneox");
    // Both values are bad, and the order of the checks decides which one is reported: f16 wins
    // over n_head. The filled vocabulary shows that reading went on past the header before either
    // was refused.
    s.hp.n_head = 0;
    s.hp.f16 = 9;
    temp_file f(header_bytes(s));
    gpt_vocab vocab;
    const load_result r = load_any("gptneox", f.path, &vocab);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.out.find("gptneox_model_load: n_head  = 0\n"), std::string::npos);
    EXPECT_NE(r.out.find("gptneox_model_load: f16     = 9\n"), std::string::npos);
    EXPECT_EQ(vocab.id_to_token.size(), 40u);
    EXPECT_EQ(r.err, "gptneox_model_load: invalid model file '" + f.path + "' (bad f16 value 9)\n");
}

TEST(ModelFile, GoldenModelsLoad) {
    const std::string dir = golden_dir();
    if (dir.empty()) {
        GTEST_SKIP() << "golden models not found";
    }
    for (const char *name : {"gptj-f32", "gptj-tie-q4_0", "neox-par-f16", "neox-seq-q4_1",
                             "neox-par-tie-q4_1", "bloom-f32", "bloom-q4_0"}) {
        SCOPED_TRACE(name);
        // The first letter tells the family: names in the list begin with g for gptj, n for
        // gptneox and b for bloom. A name added with another start would be taken for bloom.
        const std::string family = name[0] == 'g' ? "gptj" : name[0] == 'n' ? "gptneox" : "bloom";
        const load_result r = load_any(family, dir + "/models/" + name + ".bin");
        EXPECT_TRUE(r.ok) << r.err;
    }
}

// The tool writes what the library writes, and the same bytes on every
// machine: the checksums pin the generator, the scaling and the quantizers.
TEST(ModelWriter, ToolWritesTheSameBytesEverywhere) {
    struct row {
        std::string args;
        model_spec spec;
        uint64_t fnv;
    };
    model_spec b = tiny_spec("bloom", 3);
    b.hp.n_vocab = 50, b.hp.n_embd = 64, b.hp.n_head = 4, b.hp.n_layer = 1, b.hp.n_mult = 64,
    b.seed = 9;
    model_spec j = tiny_spec("gptj", 1);
    j.hp.n_vocab = 70, j.hp.n_embd = 32, j.hp.n_head = 2, j.hp.n_layer = 2, j.hp.n_rot = 6,
    j.seed = 4;
    model_spec x = tiny_spec("gptneox", 2);
    // The command for x gives no seed; the 1 set here has to match the tool's default.
    x.hp.n_vocab = 30, x.hp.n_embd = 32, x.hp.n_head = 1, x.hp.n_layer = 1, x.hp.n_rot = 0,
    x.hp.use_parallel_residual = 0, x.seed = 1;
    // the families' own values (positions, rotary base) from their tiny headers
    model_spec g = tiny_spec("gpt2", 2);
    // The gpt2 command leaves out width and heads, so 64 and 4 here are the tool's defaults; the
    // same goes for the 300 tokens and two layers of the llama model below.
    g.hp.n_embd = 64, g.hp.n_head = 4, g.seed = 5;
    model_spec l = tiny_spec("llama", 0);
    l.hp.n_vocab = 300, l.hp.n_layer = 2;
    const std::vector<row> rows = {
        {"bloom {out} --n_vocab 50 --n_embd 64 --n_head 4 --n_layer 1 --n_mult 64 --type q4_1 "
         "--seed 9",
         b, UINT64_C(14312147798765037636)},
        {"gptj {out} --n_vocab 70 --n_embd 32 --n_head 2 --n_layer 2 --n_rot 6 --type f16 --seed 4",
         j, UINT64_C(7102396557698234464)},
        {"gptneox {out} --n_vocab 30 --n_embd 32 --n_head 1 --n_layer 1 --n_rot 0 --par 0 "
         "--type q4_0",
         x, UINT64_C(8307637221222471666)},
        {"gpt2 {out} --n_vocab 40 --n_layer 1 --type q4_0 --seed 5", g, UINT64_C(8091490439757474394)},
        {"llama {out} --n_embd 32", l, UINT64_C(16473437054652110177)},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.args);
        temp_file out("");
        const command_result r = run_command(std::string(ENGINE_BIN_DIR) + "/gen_model " +
                                             replace_all(w.args, "{out}", out.path));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string bytes = read_file(out.path);
        EXPECT_EQ(bytes, model_bytes(w.spec));
        // The comparison with the library alone would still pass if both drifted together; the
        // fixed checksum rules that out.
        EXPECT_EQ(fnv1a(bytes), w.fnv);
    }
}

TEST(ModelWriter, ToolRejectsBadArguments) {
    const std::string tool = std::string(ENGINE_BIN_DIR) + "/gen_model";
    // Options not given take the tool's defaults, which is why n_embd 30 is checked against 4
    // heads. 1073741824 is 2^30, so four times it no longer fits 32 bits.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"mamba /tmp/x.bin", "unknown family 'mamba' (gptj, gptneox, bloom, gpt2 or llama)"},
        {"gptj /tmp/x.bin --type q8_0", "unknown weight type 'q8_0'"},
        {"gptj /tmp/x.bin --n_embd 64x", "bad value '64x' for --n_embd"},
        {"gptj /tmp/x.bin --n_layer", "option --n_layer needs a value"},
        {"gptj /tmp/x.bin --n_embd 30", "n_embd 30 is not a multiple of n_head 4"},
        {"bloom /tmp/x.bin --n_mult 0", "bad n_mult 0"},
        {"gptneox /tmp/x.bin --n_embd 48 --n_head 3 --type q4_1",
         "4-bit weights need rows that are multiples of 32 (n_embd 48, feed-forward width 192)"},
        // sizes are checked before any is formed
        {"gptj /tmp/x.bin --n_embd 1073741824 --n_head 1", "model dimensions too large"},
        {"gptneox /tmp/x.bin --n_embd 65536 --n_head 1 --n_rot 0", "model dimensions too large"},
        {"bloom /tmp/x.bin --n_layer 100000", "n_layer 100000 exceeds the 123 layers a graph can hold"},
        {"gptj /nonexistent/dir/x.bin",
         "cannot create '/nonexistent/dir/x.bin': No such file or directory"},
    };
    for (const auto &w : rows) {
        SCOPED_TRACE(w.first);
        const command_result r = run_command(tool + " " + w.first);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, tool + ": " + w.second + "\n");
    }
    const command_result r = run_command(tool + " gptj");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("usage: "), std::string::npos);
}

// The single-part re-open reads the file that was opened, whatever the path
// names by then; a file whose size or modification time changed since it was
// opened is refused.
TEST(ModelFile, ReopenReadsTheFileThatWasOpened) {
    const model_spec a = small("bloom");
    model_spec b = a;
    // Another seed gives other weights but the same file size, so the two files cannot be told
    // apart by their length.
    b.seed = 2;
    temp_file fa(model_bytes(a)), fb(model_bytes(b));
    const std::vector<record> recs = records_of(a);
    const family &f = bloom_family();

    model_file mf;
    model_hparams hp;
    // Open, header, vocabulary, records: each call goes on where the one before stopped, so the
    // order is fixed.
    ASSERT_TRUE(model_file_open(mf, fa.path));
    ASSERT_TRUE(model_file_read_header(mf, f, hp));
    ASSERT_TRUE(model_file_read_vocab(mf, f, hp.n_vocab, nullptr, nullptr));
    // Renaming replaces what the name leads to, while the open descriptor keeps the old file
    // alive, a POSIX rule the reader relies on.
    ASSERT_EQ(rename(fb.path.c_str(), fa.path.c_str()), 0); // another model at the path
    ASSERT_TRUE(model_file_reopen(mf)) << mf.err;
    model_record rec;
    // A return of 1 means a record was read; it is the first one, so the re-opened file stands
    // just behind the vocabulary.
    ASSERT_EQ(model_file_next_record(mf, rec), 1);
    std::string data(recs[0].data.size(), '\0');
    ASSERT_TRUE(model_file_read_data(mf, &data[0], data.size()));
    EXPECT_EQ(rec.name, recs[0].name);
    EXPECT_EQ(data, recs[0].data);

    // rewritten in place: the size or the modification time tells
    for (bool same_size : {false, true}) {
        SCOPED_TRACE(same_size);
        temp_file g(model_bytes(a));
        ASSERT_TRUE(model_file_open(mf, g.path));
        std::string bytes = model_bytes(b);
        if (!same_size) {
            bytes += "x";
        }
        // r+b writes into the existing file without truncating or replacing it, so it remains the
        // very file mf has open.
        FILE *w = fopen(g.path.c_str(), "r+b");
        ASSERT_NE(w, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), w);
        fclose(w);
        // Moves the modification time one second past the recorded one and leaves the access time
        // alone. The writes above may fall within the same clock tick as the creation, and the
        // same-size case would then go unnoticed.
        const struct timespec later[2] = {{0, UTIME_OMIT}, {mf.mtime.tv_sec + 1, mf.mtime.tv_nsec}};
        ASSERT_EQ(utimensat(AT_FDCWD, g.path.c_str(), later, 0), 0);
        EXPECT_FALSE(model_file_reopen(mf));
        EXPECT_EQ(mf.err, "invalid model file '" + g.path + "' (the file changed while it was read)");
        EXPECT_EQ(mf.f, nullptr);
    }
}

// Given the descriptor of a file already open, the readers read that file,
// whatever the path names by then (a tool checks its input once and reads
// what it checked).
TEST(ModelFile, ReadersGivenADescriptorReadTheFileOpenThere) {
    temp_file fa(model_bytes(small("bloom"))), fb(model_bytes(small("gptj")));
    // Opened before the rename, so afterwards fd refers to the BLOOM file and the path to the
    // GPT-J one; the two answers below must differ accordingly.
    const int fd = open(fa.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(rename(fb.path.c_str(), fa.path.c_str()), 0); // another model at the path
    std::string why;
    EXPECT_EQ(model_file_family(fa.path, why), &gptj_family()) << why;
    EXPECT_EQ(model_file_family(fa.path, why, fd), &bloom_family()) << why;
    model_info info;
    ASSERT_TRUE(model_read(fa.path, bloom_family(), info, why, fd)) << why;
    ASSERT_FALSE(info.records.empty());
    EXPECT_EQ(info.records[0].rec.name, records_of(small("bloom"))[0].name);
    // twice through the same descriptor: each reader starts at the beginning
    EXPECT_TRUE(model_read(fa.path, bloom_family(), info, why, fd)) << why;
    // The descriptor stays the test's own: the readers are called three times with it, so they
    // must not close it.
    close(fd);
}

// A file's family is told from its layout and its tensor names; a file of no
// family is named in the answer.
TEST(ModelFile, FamilyFromTensorNames) {
    for (const family *fam : family_table()) {
        for (int32_t type : {0, 2}) {
            SCOPED_TRACE(std::string(fam->name) + " type " + std::to_string(type));
            model_spec s = tiny_spec(*fam, type);
            s.hp.n_layer = 2;
            temp_file f(model_bytes(s));
            std::string why;
            EXPECT_EQ(model_file_family(f.path, why), fam) << why;
        }
    }
    // a header too wide for the plan's 32-bit extents is still told by its
    // names (the loader then refuses its dimensions)
    for (int32_t n_embd : {INT32_MAX, 1103009568, INT32_MIN}) {
        SCOPED_TRACE(n_embd);
        std::string b = model_bytes(small("bloom"));
        set_i32(b, 4 + 4 * 1, n_embd); // n_embd follows n_vocab
        temp_file wide(b);
        std::string why;
        EXPECT_EQ(model_file_family(wide.path, why), &bloom_family()) << why;
    }
    // a record of another family's plan, and a file of no family at all
    std::vector<record> recs = records_of(small("gptj"));
    // One foreign name among the records is enough: the file then fits neither gptj's plan nor
    // bloom's.
    recs.back().name = "layers.0.feed_forward.w2.bias";
    temp_file mixed(serialize(small("gptj"), recs));
    temp_file junk(std::string(64, 'x'));
    std::string why;
    EXPECT_EQ(model_file_family(mixed.path, why), nullptr);
    EXPECT_EQ(why, "'" + mixed.path + "' holds the tensors of no model family (gptj, gptneox, bloom, gpt2 or llama)");
    EXPECT_EQ(model_file_family(junk.path, why), nullptr);
    EXPECT_EQ(why, "invalid model file '" + junk.path + "' (bad magic)");
}
