// Helpers shared by the model tests: temporary files, loading a file of any
// family with captured output, golden model location.
#pragma once

#include "models/bloom.h"
#include "models/gptj.h"
#include "models/gptneox.h"
#include "models/model_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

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

// Loads with the loader of spec.family; the model context is freed.
inline load_result load_any(const std::string &family, const std::string &path,
                            gpt_vocab *vocab_out = nullptr) {
    gpt_vocab vocab;
    load_result r;
    if (family == "gptj") {
        gptj_model m;
        r = load_captured(gptj_model_load, path, m, vocab);
        if (m.ctx) ggml_free(m.ctx);
    } else if (family == "gptneox") {
        gptneox_model m;
        r = load_captured(gptneox_model_load, path, m, vocab);
        if (m.ctx) ggml_free(m.ctx);
    } else {
        bloom_model m;
        r = load_captured(bloom_model_load, path, m, vocab);
        if (m.ctx) ggml_free(m.ctx);
    }
    if (vocab_out) *vocab_out = vocab;
    return r;
}

inline void set_i32(std::string &bytes, size_t offset, int32_t v) {
    std::string b;
    model_bytes_i32(b, v);
    bytes.replace(offset, 4, b);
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
