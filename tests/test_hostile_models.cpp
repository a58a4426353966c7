// Hostile model files run through the program: files cut at every section
// boundary, every header field at 0, -1 and 2^31-1 for each family, record
// fields at their limits, paths that are no model file, and small files
// that claim huge models. Each case gets its exact one-line message from the
// loader, then the driver's line, and exit status 1 (or, where the value is
// one a model may hold, a completed run). The record-level and header cases
// that test_model_file.cpp checks in-process are not repeated here.
#include "model_test_util.h"
#include "program_runner.h"
#include "sanitizer_build.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace model_test;
using program_runner::shell_quote;

namespace {

const std::string program = std::string(ENGINE_BIN_DIR) + "/main";

// The row's tiny model: 40 tokens "t0" ... "t39", n_embd 32, 2 heads.
model_spec small(const std::string &family) { return tiny_spec(family, 0); }

// Runs the program on the model at path with a one-id prompt, one thread and
// one drawn id; a run that does not end by itself within the limit is
// killed and reported with status -1. prefix goes before the command (a
// ulimit, say).
command_result run_model(const std::string &family, const std::string &path,
                         const std::string &prefix = "") {
    const std::string cmd = prefix + "timeout -s KILL 60 " + shell_quote(program) + " " + family +
                            " -m " + shell_quote(path) + " -p 1 -n 1 -t 1 </dev/null";
    command_result r = run_command(cmd);
    if (r.status == 137) {
        r.status = -1;
    }
    return r;
}

std::string loader(const std::string &family) { return family + "_model_load: "; }

// What standard error holds after a refused model: the loader's line, then
// the driver's.
std::string refused(const std::string &family, const std::string &path,
                    const std::string &message) {
    return loader(family) + message + "\n" + "main_" + family + ": failed to load model from '" +
           path + "'\n";
}

std::string invalid(const std::string &path, const std::string &reason) {
    return "invalid model file '" + path + "' (" + reason + ")";
}

// Byte offsets of the file's sections.
size_t vocab_start(const model_spec &s) {
    return 4 + 4 * s.fam->header.size() + (s.fam->counted_vocab ? 4 : 0);
}

size_t record_bytes(const record &r) {
    return 12 + 4 * (size_t)r.n_dims + r.name.size() + r.data.size();
}

// The bytes the tensor section must hold at least: every record without its
// extents.
uint64_t tensor_need(const model_spec &s) {
    uint64_t need = 0;
    for (const record &r : records_of(s)) {
        need += 12 + r.name.size() + r.data.size();
    }
    return need;
}

std::string room(const std::string &path, uint64_t left, uint64_t need) {
    return invalid(path, std::to_string(left) + " bytes left for tensors, the header implies at "
                                                "least " +
                             std::to_string(need));
}

struct hostile {
    std::string what;
    std::string bytes;
    std::string message; // the loader's line without its prefix; {path} for the path; "" loads
};

std::string with_path(std::string s, const std::string &path) {
    const std::string key = "{path}";
    for (size_t p = s.find(key); p != std::string::npos; p = s.find(key, p + path.size())) {
        s.replace(p, key.size(), path);
    }
    return s;
}

void expect_cases(const std::string &family, const std::vector<hostile> &cases) {
    for (const hostile &c : cases) {
        SCOPED_TRACE(family + ": " + c.what);
        temp_file f(c.bytes, family.c_str());
        const command_result r = run_model(family, f.path);
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find(" <END|>\n"), std::string::npos);
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, refused(family, f.path, with_path(c.message, f.path)));
        EXPECT_EQ(r.out.find("<|BEGIN>"), std::string::npos);
    }
}

// A file cut short anywhere: inside the magic, the header, the vocabulary
// count, an entry's length and its text, and inside every field of a tensor
// record. A cut inside the tensor section of a file that holds just the
// model fails the room check (the rest cannot hold the tensors the header
// implies); the record-level messages show on a file that holds one record
// more than the model needs, cut inside that last record.
TEST(HostileModels, TruncatedAtEverySectionBoundary) {
    for (const family *fam : family_table()) {
        if (!family_in_main(*fam)) {
            continue; // main runs its own three
        }
        const std::string family = fam->name;
        const model_spec s = small(family);
        const std::string whole = model_bytes(s);
        const std::vector<record> recs = records_of(s);
        const size_t v0 = vocab_start(s);
        const size_t v1 = header_size(s); // end of the vocabulary
        const uint64_t need = tensor_need(s);
        const bool counted = s.fam->counted_vocab;
        auto cut = [&](const std::string &b, size_t n) { return b.substr(0, n); };
        const std::string past = "{path}";

        std::vector<hostile> cases = {
            {"inside the magic", cut(whole, 2), invalid(past, "bad magic")},
            {"after the magic", cut(whole, 4), invalid(past, "truncated header")},
            {"inside the header", cut(whole, 4 + 10), invalid(past, "truncated header")},
            {"inside the last header field", cut(whole, v0 - (counted ? 4 : 0) - 1),
             invalid(past, "truncated header")},
            {"inside an early vocabulary entry", cut(whole, v0 + 10),
             invalid(past, "a vocabulary of 40 entries runs past the end of the file")},
            {"inside the last entry's length", cut(whole, v1 - 3 - 2),
             invalid(past, "truncated vocabulary at entry 39")},
            {"inside the last entry's text", cut(whole, v1 - 1),
             invalid(past, "vocabulary entry 39 of 3 bytes runs past the end of the file")},
            {"after the vocabulary", cut(whole, v1), invalid(past, "0 bytes left for tensors, "
                                                                   "the header implies at least " +
                                                                       std::to_string(need))},
            {"inside the first record's leading fields", cut(whole, v1 + 5),
             room(past, 5, need)},
            {"inside the first record's data", cut(whole, v1 + record_bytes(recs[0]) / 2),
             room(past, record_bytes(recs[0]) / 2, need)},
        };
        if (counted) {
            cases.push_back({"after the header, before the count", cut(whole, v0 - 4),
                             invalid(past, "truncated vocabulary")});
            cases.push_back({"inside the vocabulary count", cut(whole, v0 - 2),
                             invalid(past, "truncated vocabulary")});
        } else {
            cases.push_back({"after the header", cut(whole, v0),
                             invalid(past, "a vocabulary of 40 entries runs past the end of the "
                                           "file")});
        }

        // one record more: the embedding again, then cut inside it
        std::vector<record> more = recs;
        more.push_back(recs[0]);
        const std::string longer = serialize(s, more);
        const record &x = recs[0];
        ASSERT_EQ(x.n_dims, 2);
        const size_t e = whole.size();
        const std::string trunc = "truncated tensor record in model file";
        const std::string data_cut = "tensor '" + x.name + "' is truncated in model file";
        const std::vector<hostile> in_record = {
            {"extra record: inside n_dims", cut(longer, e + 2), trunc},
            {"extra record: inside ftype", cut(longer, e + 10), trunc},
            {"extra record: after the leading fields", cut(longer, e + 12), trunc},
            {"extra record: inside the first extent", cut(longer, e + 14), trunc},
            {"extra record: before the second extent", cut(longer, e + 16), trunc},
            {"extra record: inside the name", cut(longer, e + 20 + x.name.size() / 2), trunc},
            {"extra record: the name, no data", cut(longer, e + 20 + x.name.size()), data_cut},
            {"extra record: one data byte short", cut(longer, longer.size() - 1), data_cut},
            {"extra record: complete", longer, ""},
        };
        cases.insert(cases.end(), in_record.begin(), in_record.end());
        expect_cases(family, cases);
    }
}

// Every header field at 0, -1 and 2^31-1 in an otherwise complete file (for
// GPT-J the vocabulary count follows n_vocab). Values a model may hold
// load; the others are refused with the field named.
TEST(HostileModels, HeaderFieldsAtTheirLimits) {
    const int32_t M = INT32_MAX;
    const std::string big = std::to_string(M);
    const std::string too_large = invalid("{path}", "model dimensions too large");
    const std::string past_end =
        invalid("{path}", "a vocabulary of " + big + " entries runs past the end of the file");
    struct field {
        const char *name;
        int32_t value;
        std::string message;
    };
    auto bad = [](const char *what, int32_t v) {
        return invalid("{path}", std::string("bad ") + what + " " + std::to_string(v));
    };
    auto rot = [](int32_t v) {
        return invalid("{path}", "bad n_rot " + std::to_string(v) + " for a head width of 16");
    };
    auto layers = [&](const char *family) {
        const model_spec s = small(family);
        return invalid("{path}", "n_layer " + big + " exceeds the " +
                                     std::to_string(eval_max_layers(eval_graph_counts_of(*s.fam, s.hp))) +
                                     " layers a graph can hold");
    };
    auto unknown = [](const std::string &name) {
        return "unknown tensor '" + name + "' in model file";
    };
    const std::string heads = invalid("{path}", "n_embd 32 is not a multiple of n_head " + big);
    const std::vector<field> common = {
        {"n_vocab", 0, bad("n_vocab", 0)},   {"n_vocab", -1, bad("n_vocab", -1)},
        {"n_vocab", M, past_end},            {"n_embd", 0, bad("n_embd", 0)},
        {"n_embd", -1, bad("n_embd", -1)},   {"n_embd", M, too_large},
        {"n_head", 0, bad("n_head", 0)},     {"n_head", -1, bad("n_head", -1)},
        {"n_head", M, heads},                {"n_layer", -1, bad("n_layer", -1)},
        {"f16", 0, ""},                      {"f16", -1, bad("f16 value", -1)},
        {"f16", M, bad("f16 value", M)},
    };
    struct family_fields {
        const char *family;
        std::vector<field> extra;
    };
    const std::vector<family_fields> all = {
        {"gptj",
         {{"n_layer", 0, unknown("transformer.h.0.ln_1.weight")},
          {"n_layer", M, layers("gptj")},
          {"n_rot", 0, ""},
          {"n_rot", -1, rot(-1)},
          {"n_rot", M, rot(M)}}},
        {"gptneox",
         {{"n_layer", 0, unknown("gpt_neox.layers.0.input_layernorm.weight")},
          {"n_layer", M, layers("gptneox")},
          {"n_rot", 0, ""},
          {"n_rot", -1, rot(-1)},
          {"n_rot", M, rot(M)},
          {"use_parallel_residual", 0, ""},
          {"use_parallel_residual", -1, ""},
          {"use_parallel_residual", M, ""}}},
        {"bloom",
         {{"n_layer", 0, unknown("layers.0.attention_norm.weight")},
          {"n_layer", M, layers("bloom")},
          {"n_mult", 0, bad("n_mult", 0)},
          {"n_mult", -1, bad("n_mult", -1)},
          {"n_mult", M, too_large}}},
    };
    for (const family_fields &ff : all) {
        const model_spec s = small(ff.family);
        const std::string whole = model_bytes(s);
        std::vector<field> fields = common;
        fields.insert(fields.end(), ff.extra.begin(), ff.extra.end());
        std::vector<hostile> cases;
        const std::vector<family_field> &order = s.fam->header; // in file order
        for (const field &f : fields) {
            size_t index = 0;
            while (strcmp(order[index].label, f.name) != 0) {
                index++;
            }
            std::string b = whole;
            set_i32(b, 4 + 4 * index, f.value);
            if (s.fam->counted_vocab && index == 0) {
                set_i32(b, 4 + 4 * order.size(), f.value); // the count agrees
            }
            cases.push_back({std::string(f.name) + " = " + std::to_string(f.value), b,
                             f.message});
        }
        expect_cases(ff.family, cases);
    }
}

// Record fields at their limits that the in-process table leaves out, and
// names that would break the message line.
TEST(HostileModels, RecordFieldsAtTheirLimits) {
    const model_spec s = small("gptj");
    const std::vector<record> recs = records_of(s);
    const size_t first = header_size(s); // the first record: the embedding [32, 40]
    auto patched = [&](size_t offset, int32_t v) {
        std::string b = model_bytes(s);
        set_i32(b, first + offset, v);
        return b;
    };
    auto mutated = [&](std::function<void(std::vector<record> &)> f) {
        std::vector<record> r = recs;
        f(r);
        return serialize(s, r);
    };
    const std::vector<hostile> cases = {
        {"name_len -1", patched(4, -1), "tensor record with name_len = -1 in model file"},
        {"name_len -2^31", patched(4, INT32_MIN),
         "tensor record with name_len = -2147483648 in model file"},
        {"name_len 2^31-1", patched(4, INT32_MAX), "truncated tensor record in model file"},
        {"n_dims 0 for a matrix", mutated([](std::vector<record> &r) { r[0].n_dims = 0; }),
         "tensor 'transformer.wte.weight' has wrong size in model file"},
        {"n_dims 2^31-1", patched(0, INT32_MAX),
         "tensor record with n_dims = 2147483647 in model file"},
        {"ftype -1", patched(8, -1), "unknown ftype -1 in model file"},
        {"ftype 2^31-1", patched(8, INT32_MAX), "unknown ftype 2147483647 in model file"},
        {"extents of 2^31-1", mutated([](std::vector<record> &r) {
             r[0].ne[0] = r[0].ne[1] = INT32_MAX;
         }),
         "tensor 'transformer.wte.weight' has wrong size in model file"},
        {"negative extents with the right product", mutated([](std::vector<record> &r) {
             r[0].ne[0] = -32, r[0].ne[1] = -40;
         }),
         "tensor 'transformer.wte.weight' has wrong shape in model file: got [32, 40], "
         "expected [-32, -40]"},
        {"empty name", mutated([](std::vector<record> &r) { r[1].name.clear(); }),
         "unknown tensor '' in model file"},
        {"a name with a line feed and an escape sequence",
         mutated([](std::vector<record> &r) { r[1].name = "ln\n\x1b[2Jf\\"; }),
         "unknown tensor 'ln\\n\\x1b[2Jf\\\\' in model file"},
        {"a vocabulary length of 2^32-1", [&] {
             std::string b = model_bytes(s);
             set_i32(b, vocab_start(s), -1);
             return b;
         }(),
         invalid("{path}", "vocabulary entry 0 of 4294967295 bytes runs past the end of the "
                           "file")},
        {"a record larger than the rest of the file", [&] {
             std::vector<record> r = recs;
             r.push_back(recs[0]);
             r.back().data.resize(100); // 5120 bytes announced
             return serialize(s, r);
         }(),
         "tensor 'transformer.wte.weight' is truncated in model file"},
    };
    expect_cases("gptj", cases);
}

// Paths that name no model file: each is refused at the open, none is read
// or waited on (a pipe would block the open until a writer came).
TEST(HostileModels, PathsThatAreNoModelFile) {
    const std::string dir = testing::TempDir() + "hostile_models_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string fifo = dir + "/pipe.bin";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string unreadable = dir + "/unreadable.bin";
    {
        temp_file f(model_bytes(small("gptj")));
        ASSERT_EQ(rename(f.path.c_str(), unreadable.c_str()), 0);
        chmod(unreadable.c_str(), 0);
    }
    struct row {
        std::string path;
        std::string message;
    };
    std::vector<row> rows = {
        {dir, "failed to open '" + dir + "' (not a regular file)"},
        {fifo, "failed to open '" + fifo + "' (not a regular file)"},
        {"/dev/null", "failed to open '/dev/null' (not a regular file)"},
        {unreadable + "/model.bin", "failed to open '" + unreadable + "/model.bin'"},
        {dir + "/missing.bin", "failed to open '" + dir + "/missing.bin'"},
        {"", "failed to open ''"},
    };
    if (geteuid() != 0) { // the superuser reads any file
        rows.push_back({unreadable, "failed to open '" + unreadable + "'"});
    }
    for (const family *fam : family_table()) {
        if (!family_in_main(*fam)) {
            continue; // main runs its own three
        }
        const std::string family = fam->name;
        for (const row &w : rows) {
            SCOPED_TRACE(std::string(family) + ": " + w.path);
            const command_result r = run_model(family, w.path);
            if (w.path.empty()) {
                // an empty model path ends the run before any driver
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, "");
                continue;
            }
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, refused(family, w.path, w.message));
        }
    }
    std::remove(fifo.c_str());
    std::remove(unreadable.c_str());
    rmdir(dir.c_str());
}

// Files of one kilobyte whose headers describe models of about 10^12 bytes
// (beyond what the library can address: refused by their sizes), of the
// largest size the library can address (about 6 * 10^11 bytes) and of about a
// gigabyte are refused before anything is allocated for them. The program
// runs with its address space limited to 256 MiB and still gives the file's
// own message, not an allocation failure; the size it names is checked
// against the tensor shapes of the family.
TEST(HostileModels, SmallFileClaimingAHugeModel) {
#if ENGINE_SANITIZER_BUILD
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
    struct claim {
        model_spec spec;
        bool addressable;
    };
    auto spec = [](const char *family, int32_t n_embd, int32_t n_head, int32_t n_layer) {
        model_spec s = small(family);
        s.hp.n_vocab = 10, s.hp.n_embd = n_embd, s.hp.n_head = n_head, s.hp.n_layer = n_layer;
        s.hp.n_rot = 64, s.hp.n_mult = 256;
        return s;
    };
    std::vector<claim> claims;
    for (const family *fam : family_table()) {
        if (!family_in_main(*fam)) {
            continue; // main runs its own three
        }
        const int most = eval_max_layers(eval_graph_counts_of(*fam, small(fam->name).hp));
        claims.push_back({spec(fam->name, 16384, 128, 64), false});
        claims.push_back({spec(fam->name, 11520, 90, most), true});
        claims.push_back({spec(fam->name, 4096, 32, 4), true});
    }
    for (const claim &c : claims) {
        const model_spec &s = c.spec;
        const std::string family = s.fam->name;
        SCOPED_TRACE(family + " n_embd " + std::to_string(s.hp.n_embd) + " n_layer " +
                     std::to_string(s.hp.n_layer));
        std::string bytes = header_bytes(s);
        const uint64_t left = 1024 - bytes.size();
        bytes.resize(1024, '\0');
        temp_file f(bytes, family.c_str());
        const command_result r = run_model(family, f.path, "ulimit -v 262144; ");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("_model_load: n_layer"), std::string::npos) << "did not start";
        if (!c.addressable) {
            EXPECT_EQ(r.err, refused(family, f.path,
                                     invalid(f.path, "model dimensions too large")));
            continue;
        }
        // floats and records of the family's tensors, f32 weights
        const uint64_t E = s.hp.n_embd, V = s.hp.n_vocab, L = s.hp.n_layer;
        uint64_t floats = 0, records = 0;
        if (family == "gptj") {
            floats = 2 * E * V + 2 * E + V + L * (12 * E * E + 7 * E);
            records = 5 + 10 * L;
        } else if (family == "gptneox") {
            floats = 2 * E * V + 2 * E + L * (12 * E * E + 13 * E);
            records = 4 + 16 * L;
        } else {
            const uint64_t F = (4 * E + 255) / 256 * 256;
            floats = 2 * E * V + 4 * E + L * (4 * E * E + 2 * E * F + 9 * E + F);
            records = 6 + 12 * L;
        }
        const std::string prefix = loader(family) + "invalid model file '" + f.path + "' (" +
                                   std::to_string(left) +
                                   " bytes left for tensors, the header implies at least ";
        ASSERT_EQ(r.err.compare(0, prefix.size(), prefix), 0) << r.err;
        const uint64_t need = std::stoull(r.err.substr(prefix.size()));
        // each record adds its 12 leading bytes and a name of under 60 bytes
        EXPECT_GE(need, 4 * floats + 12 * records);
        EXPECT_LE(need, 4 * floats + 72 * records);
        EXPECT_GT(4 * floats, uint64_t(700) << 20);
    }
}

} // namespace
