// The program as a user runs it: argument echo, exit statuses, help and error
// lines, seed and model-type dispatch.
#include "program_runner.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace program_runner;

// Runs the built program as a child process and compares its exit status and both output streams
// with exact text. The expected text is partly produced here: echo gives the argument echo that
// opens standard output, and usage calls the help printer in this process. Most tests go through
// run; the last one needs a broken standard output and so uses run_with_output, which forks and
// executes the program itself.
const std::string program = ENGINE_BIN_DIR "/main";

Outcome run(const std::vector<std::string> &args) { return run_program(program, args); }

std::string echo(const std::vector<std::string> &args) { return argument_echo(program, args); }

// Gives the help text expected from a child whose parameters are all at their defaults except the
// thread count. The program path is passed as argv[0], as in the child, so that a program name in
// the text agrees.
std::string usage(int n_threads) {
    gpt_params p;
    p.n_threads = n_threads;
    std::string prog = program;
    char *argv[] = {&prog[0], nullptr};
    testing::internal::CaptureStderr();
    gpt_print_usage(1, argv, p);
    return testing::internal::GetCapturedStderr();
}

// compare clamps the length, so an s shorter than prefix gives false and no error.
bool starts_with(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

TEST(Cli, StopsSilentlyWithoutPromptOrModel) {
    // The cases are no arguments, a type alone, an option but no prompt, and a prompt with an
    // empty model name. Standard output ends after the echo, so the stop comes before the seed
    // line that the later tests expect.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {}, {"gptj"}, {"gptj", "-t", "2"}, {"gptj", "-p", "1", "-m", ""}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const Outcome r = run(args);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, echo(args));
        EXPECT_EQ(r.err, "");
    }
}

TEST(Cli, UnknownModelType) {
    // The type is matched by case: "gptj" is known, "GPTJ" is not. The complaint goes to standard
    // output, and standard error stays empty.
    const std::vector<std::string> args = {"GPTJ", "-s", "7", "-p", "1 2"};
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, echo(args) + "main: seed = 7\nmodel_type: GPTJ\nUnknown model type: GPTJ\n");
    EXPECT_EQ(r.err, "");
}

TEST(Cli, DispatchesToTheDriver) {
    // Without a model file each driver fails its run and names itself.
    for (const char *type : {"bloom", "gptj", "gptneox"}) {
        SCOPED_TRACE(type);
        const std::vector<std::string> args = {type, "--seed", "42", "-p", "1", "-m",
                                               "/nonexistent/model.bin"};
        const Outcome r = run(args);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(starts_with(r.out, echo(args) + "main: seed = 42\nmodel_type: " + type + "\n"))
            << r.out;
        EXPECT_EQ(r.out.find("Unknown model type"), std::string::npos);
        // The prefix, such as "main_gptj:", shows which driver was entered; the exit status alone
        // would be the same for an unknown type.
        EXPECT_NE(r.err.find(std::string("main_") + type + ":"), std::string::npos) << r.err;
    }
}

TEST(Cli, NegativeSeedComesFromTheClock) {
    // The clock is read on both sides of the run, since a second may pass in between. The unknown
    // type ends the run soon after the seed is printed.
    const int64_t before = (int64_t)time(nullptr);
    const Outcome r = run({"bogus", "-s", "-5", "-p", "1"});
    const int64_t after = (int64_t)time(nullptr);
    const size_t pos = r.out.find("main: seed = ");
    ASSERT_NE(pos, std::string::npos) << r.out;
    // 13 is the length of "main: seed = "; atoll stops at the end of the number. The bounds below
    // are narrowed to 32 bits to be compared with the printed seed.
    const long long seed = std::atoll(r.out.c_str() + pos + 13);
    EXPECT_GE(seed, (long long)(int32_t)before);
    EXPECT_LE(seed, (long long)(int32_t)after);
}

TEST(Cli, HelpShowsCurrentValuesAndSucceeds) {
    struct Case {
        std::vector<std::string> args;
        int n_threads;
    };
    // The help shows the values parsed so far, so "-t 8" before it changes the expected text. The
    // "-n x" behind it would be a bad value, but the run still succeeds.
    const Case cases[] = {
        {{"gptj", "-h"}, gpt_default_n_threads()},
        {{"gptj", "-t", "8", "--help", "-n", "x"}, 8}, // nothing after the help is read
        {{"gptj", "-p", "1", "-h"}, gpt_default_n_threads()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Outcome r = run(c.args);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, echo(c.args));
        EXPECT_EQ(r.err, usage(c.n_threads));
    }
}

TEST(Cli, UnknownArgumentFails) {
    struct Case {
        std::vector<std::string> args;
        std::string name;
    };
    // Arguments after the type are read as pairs of name and value. In "gptj -p -h -H x" the -h is
    // the value of -p, which makes -H the next name and the one reported.
    const Case cases[] = {
        {{"gptj", "--foo", "1"}, "--foo"},
        {{"gptj", "-p", "1", "2"}, "2"},       // a prompt of several ids must be one argument
        {{"gptj", "--seed=3", "-p"}, "--seed=3"}, // the name is judged before the value
        {{"gptj", "-p", "-h", "-H", "x"}, "-H"},  // -h at an odd index is a value
        // control bytes and backslashes are quoted as in the value messages,
        // so that the message stays one line
        {{"gptj", "-p", "1", "--bo\ngus", "x"}, "--bo\\ngus"},
        {{"gptj", "\x1b[2J\r\t\x7f", "x"}, "\\x1b[2J\\r\\t\\x7f"},
        {{"gptj", "a\\b", "x"}, "a\\\\b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Outcome r = run(c.args);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, echo(c.args));
        // An unknown name is followed by the whole usage text, unlike a bad value, which gives its
        // one line only.
        EXPECT_EQ(r.err, "error: unknown argument: " + c.name + "\n" + usage(gpt_default_n_threads()));
    }
}

TEST(Cli, BadValuesGiveOneLine) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // 99999999999 is beyond a 32-bit integer and 1e39 beyond a float, whose largest value is about
    // 3.4e38; both are numbers, so they are reported as out of range and not as invalid. The first
    // error ends the parsing: in "-t -p 1" nothing is said about the 1 left over.
    const Case cases[] = {
        {{"gptj", "-p", "1", "-t"}, "error: missing value for argument: -t\n"},
        {{"gptj", "-t", "abc", "-p", "1"}, "error: invalid value for argument -t: 'abc'\n"},
        {{"gptj", "-n", "99999999999"}, "error: value out of range for argument -n: '99999999999'\n"},
        {{"gptj", "-p", "1", "--temp", "x"}, "error: invalid value for argument --temp: 'x'\n"},
        {{"gptj", "--top_p", "1e39"}, "error: value out of range for argument --top_p: '1e39'\n"},
        // an option given without its value takes the next option as the value
        {{"gptj", "-t", "-p", "1"}, "error: invalid value for argument -t: '-p'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Outcome r = run(c.args);
        EXPECT_TRUE(r.exited) << "the program did not end by itself";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, echo(c.args));
        EXPECT_EQ(r.err, c.err);
    }
}

// Runs the program with standard output set up by setup (in the child,
// before exec) and standard error captured; SIGPIPE is ignored.
Outcome run_with_output(const std::vector<std::string> &args, void (*setup)()) {
    // The process id keeps test processes running at the same time from sharing the file.
    const std::string err_path = testing::TempDir() + "cli_err_" + std::to_string(getpid());
    std::vector<std::string> argv_s = {program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    const pid_t pid = fork();
    if (pid == 0) {
        // Standard error is redirected before setup runs, so the message is captured whatever
        // setup does to standard output.
        FILE *err = freopen(err_path.c_str(), "w", stderr);
        (void)err;
        // An ignored signal stays ignored across exec. Otherwise writing to a pipe without a
        // reader would kill the program, and it could not report the error and exit.
        signal(SIGPIPE, SIG_IGN);
        setup();
        std::vector<char *> argv;
        for (std::string &a : argv_s) {
            argv.push_back(&a[0]);
        }
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only if execv failed; _exit leaves without running the exit handlers copied from
        // the test process.
        _exit(127);
    }
    int w = 0;
    waitpid(pid, &w, 0);
    // out stays empty, because standard output belongs to setup. A run ended by a signal gives
    // exited false and status -1.
    Outcome r;
    r.exited = WIFEXITED(w);
    r.status = r.exited ? WEXITSTATUS(w) : -1;
    r.err = slurp(err_path);
    std::remove(err_path.c_str());
    return r;
}

// An output that cannot be written ends the run with one line naming the
// error, before the model is read: a full device, a closed standard output,
// a pipe that nobody reads.
TEST(Cli, OutputThatCannotBeWrittenFails) {
    const std::string model = testing::TempDir() + "cli_model_" + std::to_string(getpid()) + ".bin";
    ASSERT_EQ(std::system((std::string(ENGINE_BIN_DIR) + "/gen_model gptj " + shell_quote(model) +
                           " --n_layer 1")
                              .c_str()),
              0);
    const std::vector<std::string> args = {"gptj", "-m", model, "-p", "1 2 3", "-n", "4"};
    // The same arguments must succeed with a working output, so that the failures below can come
    // only from the changed standard output.
    ASSERT_EQ(run(args).status, 0);
    struct Case {
        const char *what;
        void (*setup)();
        const char *reason;
    };
    const Case cases[] = {
        {"full device",
         [] {
             // Every write to /dev/full fails as on a disk without space, while opening it
             // succeeds.
             const int fd = open("/dev/full", O_WRONLY);
             dup2(fd, 1);
         },
         "No space left on device"},
        {"closed", [] { close(1); }, "Bad file descriptor"},
        {"pipe without a reader",
         [] {
             int fds[2];
             if (pipe(fds) == 0) {
                 // With the only read end closed, a write to the pipe fails with a broken pipe
                 // error; the spare write end left open does not change that.
                 close(fds[0]);
                 dup2(fds[1], 1);
             }
         },
         "Broken pipe"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = run_with_output(args, c.setup);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        // The comparison is exact, so a second message, from the driver for instance, would fail
        // the test too.
        EXPECT_EQ(r.err, std::string("main: cannot write standard output: ") + c.reason + "\n");
    }
    std::remove(model.c_str());
}

} // namespace
