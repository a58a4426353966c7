// Helpers shared by the model tests: temporary files, loading a file of any
// family with captured output, golden model location.
#pragma once

#include "models/bloom.h"
#include "models/gptj.h"
#include "models/gptneox.h"
#include "models/eval_common.h"
#include "models/gpt2.h"
#include "models/llama.h"
#include "models/model_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace model_test {

// A file in the temporary directory, removed when the object goes.
struct temp_file {
    std::string path;
    explicit temp_file(const std::string &bytes, const char *tag = "model") {
        char buf[] = "/tmp/engine_test_XXXXXX";
        const int fd = mkstemp(buf);
        EXPECT_GE(fd, 0);
        close(fd);
        path = std::string(buf) + "_" + tag + ".bin";
        std::rename(buf, path.c_str());
        FILE *f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f != nullptr) {
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
    }
    ~temp_file() { std::remove(path.c_str()); }
    temp_file(const temp_file &) = delete;
    temp_file &operator=(const temp_file &) = delete;
};

struct load_result {
    bool ok = false;
    std::string out; // standard output
    std::string err; // standard error
};

// Loads path with the family's loader, capturing both streams; frees the
// weights context afterwards (successful or not).
template <typename Model, typename Load>
load_result load_captured(Load load, const std::string &path, Model &model, gpt_vocab &vocab,
                          int n_ctx = 512) {
    load_result r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.ok = load(path, model, vocab, n_ctx);
    fflush(stdout);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

// Loads with the loader of the family named; the model context is freed.
inline load_result load_any(const std::string &family_name, const std::string &path,
                            gpt_vocab *vocab_out = nullptr) {
    const family &f = *family_find(family_name);
    gpt_vocab vocab;
    family_model record;
    load_result r = load_captured(
        [&f](const std::string &p, family_model &rec, gpt_vocab &v, int n_ctx) {
            return model_load(f, p, rec, v, n_ctx);
        },
        path, record, vocab);
    if (vocab_out) *vocab_out = vocab;
    return r;
}

inline std::string i32_bytes(int32_t v) {
    std::string b;
    model_sink out;
    out.mem = &b;
    model_sink_i32(out, v);
    return b;
}

inline void set_i32(std::string &bytes, size_t offset, int32_t v) {
    bytes.replace(offset, 4, i32_bytes(v));
}

// One tensor record as it stands in a file.
struct record {
    int32_t n_dims;
    int32_t ne[2];
    std::string name;
    int32_t ftype;
    std::string data;
};

inline int32_t get_i32(const std::string &b, size_t off) {
    uint32_t u = 0;
    for (int i = 3; i >= 0; i--) {
        u = (u << 8) | (unsigned char)b[off + i];
    }
    return (int32_t)u;
}

// The magic, the header and the vocabulary of the description.
inline std::string header_bytes(const model_spec &s) {
    std::string h;
    model_sink out;
    out.mem = &h;
    model_write_header(out, *s.fam, s.hp, model_spec_vocab(s.hp.n_vocab));
    return h;
}

inline size_t header_size(const model_spec &s) { return header_bytes(s).size(); }


// The records of a written file, parsed by the test itself.
inline std::vector<record> records_of(const model_spec &s) {
    const std::string b = model_bytes(s);
    std::vector<record> out;
    size_t off = header_size(s);
    while (off < b.size()) {
        record r;
        r.n_dims = get_i32(b, off);
        const int32_t name_len = get_i32(b, off + 4);
        r.ftype = get_i32(b, off + 8);
        off += 12;
        r.ne[0] = r.ne[1] = 1;
        for (int i = 0; i < r.n_dims; i++, off += 4) {
            r.ne[i] = get_i32(b, off);
        }
        r.name = b.substr(off, name_len);
        off += name_len;
        uint64_t n = 0;
        model_type_nbytes(r.ftype, r.ne[0], (int64_t)r.ne[0] * r.ne[1], n);
        r.data = b.substr(off, n);
        off += n;
        out.push_back(r);
    }
    return out;
}

inline std::string serialize(const model_spec &s, const std::vector<record> &recs) {
    std::string b = header_bytes(s);
    model_sink out;
    out.mem = &b;
    for (const record &r : recs) {
        model_write_tensor(out, r.name, r.n_dims, r.ne, r.ftype, r.data.data(), r.data.size());
    }
    return b;
}

// The folder of golden models, or "" when it is not there.
inline std::string golden_dir() {
    for (const char *dir : {ENGINE_SOURCE_DIR "/../shared/golden", ENGINE_SOURCE_DIR "/../../shared/golden",
                            "/work/shared/golden"}) {
        const std::string d = dir;
        if (access((d + "/cases.json").c_str(), R_OK) == 0) {
            return d;
        }
    }
    return "";
}

} // namespace model_test

namespace model_test {

struct command_result {
    int status = -1;
    std::string out, err;
};

inline std::string read_file(const std::string &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// Runs a shell command with both streams captured.
inline command_result run_command(const std::string &cmd) {
    temp_file out(""), err("");
    command_result r;
    const int rc = std::system((cmd + " >" + out.path + " 2>" + err.path).c_str());
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = read_file(out.path);
    r.err = read_file(err.path);
    return r;
}

inline uint64_t fnv1a(const std::string &s) {
    uint64_t h = UINT64_C(14695981039346656037);
    for (unsigned char c : s) {
        h = (h ^ c) * UINT64_C(1099511628211);
    }
    return h;
}

} // namespace model_test
