// Running a program of the build as a user would, for the tests that check
// its streams and exit status.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace program_runner {

struct Outcome {
    bool exited = false; // ended by itself (not by a signal or the time limit)
    int status = -1;
    std::string out, err;
};

// s as one word of a POSIX shell command.
inline std::string shell_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

inline std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Runs exe with args, no input and both streams captured. A run that does
// not end by itself within limit_s seconds is killed (-s KILL stops a busy
// loop all the same) and reported as not exited: the time limit's own status
// (137) is no exit of the program.
inline Outcome run_program(const std::string &exe, const std::vector<std::string> &args,
                           int limit_s = 120) {
    // parameterised tests have a '/' in their names
    std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char &c : test) {
        c = c == '/' ? '_' : c;
    }
    const std::string base = testing::TempDir() + "run_" + std::to_string(getpid()) + "_" + test;
    std::string cmd = "timeout -s KILL " + std::to_string(limit_s) + " " + shell_quote(exe);
    for (const auto &a : args) {
        cmd += " " + shell_quote(a);
    }
    cmd += " >" + shell_quote(base + ".out") + " 2>" + shell_quote(base + ".err") + " </dev/null";
    const int w = std::system(cmd.c_str());
    Outcome r;
    r.exited = w != -1 && WIFEXITED(w) && WEXITSTATUS(w) != 137;
    r.status = r.exited ? WEXITSTATUS(w) : -1;
    r.out = slurp(base + ".out");
    r.err = slurp(base + ".err");
    std::remove((base + ".out").c_str());
    std::remove((base + ".err").c_str());
    return r;
}

// The argument echo the program prints first.
inline std::string argument_echo(const std::string &program, const std::vector<std::string> &args) {
    std::string s = "argv[0] = " + program + "\n";
    for (size_t i = 0; i < args.size(); i++) {
        s += "argv[" + std::to_string(i + 1) + "] = " + args[i] + "\n";
    }
    return s;
}

} // namespace program_runner
