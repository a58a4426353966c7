// Shared helpers of the tool tests: scratch directories, file contents and the
// location of the fetched tokenizer fixtures.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tool_test {

// A fresh directory under the test temp dir, removed with the object. The
// process id is part of its name: suites of two builds may run at once.
struct scratch_dir {
    std::string path;
    explicit scratch_dir(const std::string &name) {
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string leaf = "tooltest_" + std::to_string(getpid()) + "_" +
                           (info ? std::string(info->test_suite_name()) + "_" + info->name() : "x") +
                           "_" + name;
        for (char &c : leaf) {
            if (c == '/' || c == ' ') {
                c = '_';
            }
        }
        path = std::string(::testing::TempDir()) + "/" + leaf;
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~scratch_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

inline void write_file(const std::string &path, const std::string &content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(content.data(), (std::streamsize)content.size());
}

inline std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline bool file_exists(const std::string &path) { return std::filesystem::exists(path); }

// The tools' temporaries left in a directory: NAME.XXXXXX.tmp
inline std::vector<std::string> temporaries(const std::string &dir) {
    std::vector<std::string> found;
    static const std::regex tmp(".*\\.[A-Za-z0-9]{6}\\.tmp");
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (std::regex_match(e->d_name, tmp)) {
                found.push_back(e->d_name);
            }
        }
        closedir(d);
    }
    return found;
}

// Directory of GPT-2's tokenizer files (vocab.json, merges.txt,
// tokenizer.json of openai-community/gpt2) and HF tokenizers' ids for the
// fixture text, fetched by tests/fixtures/fetch.sh; empty when absent.
inline std::string gpt2_fixture_dir() {
    const char *env = std::getenv("ENGINE_FIXTURES");
    const std::string base = env && *env ? std::string(env) : std::string(ENGINE_SOURCE_DIR) + "/build-fixtures";
    const std::string dir = base + "/gpt2";
    if (file_exists(dir + "/vocab.json") && file_exists(dir + "/merges.txt") &&
        file_exists(dir + "/reference_ids.txt")) {
        return dir;
    }
    return "";
}

#define REQUIRE_GPT2_FIXTURE(dir)                                                                  \
    const std::string dir = tool_test::gpt2_fixture_dir();                                        \
    if (dir.empty()) {                                                                             \
        GTEST_SKIP() << "GPT-2's tokenizer files absent: run tests/fixtures/fetch.sh";             \
    }

// Runs a shell command, returning its exit status; standard output goes to out.
inline int run(const std::string &cmd, std::string *out = nullptr) {
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        return -1;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        text.append(buf, n);
    }
    const int status = pclose(p);
    if (out) {
        *out = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string bin(const std::string &name) { return std::string(ENGINE_BIN_DIR) + "/" + name; }

inline std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

} // namespace tool_test
