// The tools run as a hostile or unlucky user would: outputs that are devices,
// FIFOs, directories, links, missing directories, the inputs themselves, or
// that cannot be written (a file size limit, a full standard output, a
// signal); and inputs that are FIFOs, links to /dev/zero, directories or far
// too large. Each case ends by itself with one exact line on standard error
// and status 1 (or a completed run), and leaves no temporary file and no
// partial output behind; what was at the output before a failure is still
// there.
#include "checkpoint/checkpoint.h"
#include "checkpoint_fixture.h"
#include "program_runner.h"
#include "sanitizer_build.h"
#include "utils/file_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tool_test;
using program_runner::Outcome;
using program_runner::shell_quote;

namespace {

// Runs a shell script with nothing on standard input, both streams captured
// (the script may redirect them for its own commands).
Outcome sh(const std::string &script) { return program_runner::run_program("sh", {"-c", script}, 60); }

std::string tool(const std::string &name) { return shell_quote(bin(name)); }

bool is_regular(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string replace_all(std::string s, const std::string &key, const std::string &value) {
    for (size_t p = s.find(key); p != std::string::npos; p = s.find(key, p + value.size())) {
        s.replace(p, key.size(), value);
    }
    return s;
}

// A GPT-J checkpoint in D/ck and its f16 model file D/f16.bin.
struct workspace {
    scratch_dir d;
    std::string ck, model;
    explicit workspace(const std::string &name, int layers = 2) : d(name), ck(d / "ck"), model(d / "f16.bin") {
        ck_spec s;
        s.layer = layers;
        std::filesystem::create_directories(ck);
        ck_write(ck, s, ck_make_weights(s));
        std::string err;
        EXPECT_TRUE(convert_checkpoint(ck, model, MODEL_F16, nullptr, err)) << err;
    }
};

// ---------------------------------------------------------------- outputs

struct output_case {
    const char *what;
    // prepares D and gives the script to run ({D}: the directory, {CK}: the
    // checkpoint, {F16}: its model file, {convert} etc.: the tools)
    std::function<void(const std::string &dir)> setup;
    std::string script;
    int status;
    std::string err; // exact standard error, {D} for the directory
    // checks on D afterwards (beyond: no temporaries are left)
    std::function<void(const std::string &dir)> check;
};

void expect_file(const std::string &path, const std::string &content) {
    EXPECT_TRUE(is_regular(path)) << path;
    EXPECT_EQ(read_file(path), content) << path;
}

TEST(HostileTools, OutputPaths) {
    const std::string model = "{F16}";
    auto converted = [](const std::string &dir, const std::string &name) {
        EXPECT_TRUE(is_regular(dir + "/" + name)) << name;
        EXPECT_EQ(read_file(dir + "/" + name), read_file(dir + "/f16.bin")) << name;
    };
    const output_case cases[] = {
        {"a file of the user's at the old temporary name is left alone",
         [](const std::string &d) { write_file(d + "/keep.bin.tmp", "mine"); },
         "{convert} {CK} {D}/keep.bin f16 >/dev/null", 0, "",
         [&](const std::string &d) {
             expect_file(d + "/keep.bin.tmp", "mine");
             converted(d, "keep.bin");
         }},
        {"a link at the output is replaced, the file it points at is kept",
         [](const std::string &d) {
             write_file(d + "/target", "old");
             ASSERT_EQ(symlink("target", (d + "/link.bin").c_str()), 0);
         },
         "{convert} {CK} {D}/link.bin >/dev/null", 0, "",
         [&](const std::string &d) {
             expect_file(d + "/target", "old");
             converted(d, "link.bin");
         }},
        {"a FIFO", [](const std::string &d) { ASSERT_EQ(mkfifo((d + "/fifo.bin").c_str(), 0600), 0); },
         "{convert} {CK} {D}/fifo.bin", 1,
         "convert: the output '{D}/fifo.bin' exists and is not a regular file\n", nullptr},
        {"a link to a device",
         [](const std::string &d) { ASSERT_EQ(symlink("/dev/null", (d + "/null.bin").c_str()), 0); },
         "{quantize} gptj {F16} {D}/null.bin q4_0", 1,
         "quantize: the output '{D}/null.bin' exists and is not a regular file\n",
         [](const std::string &) {
             struct stat st;
             ASSERT_EQ(stat("/dev/null", &st), 0);
             EXPECT_TRUE(S_ISCHR(st.st_mode));
         }},
        // refused before the conversion runs: no progress lines
        {"a directory", [](const std::string &d) { std::filesystem::create_directory(d + "/out.bin"); },
         "{convert} {CK} {D}/out.bin", 1, "convert: the output '{D}/out.bin' is a directory\n", nullptr},
        {"a directory name", nullptr, "{gen_model} gptj {D}/new/", 1,
         "{gen_model}: the output '{D}/new/' names a directory\n", nullptr},
        // a missing last directory is made (the README's example writes into
        // models/, which a fresh clone lacks); a deeper one is not
        {"the README's example in a fresh directory", nullptr,
         "cd {D} && {convert} ck models/model-f16.bin f16 >/dev/null && "
         "{quantize} models/model-f16.bin models/model-q4_0.bin q4_0 >/dev/null",
         0, "",
         [&](const std::string &d) {
             converted(d, "models/model-f16.bin");
             EXPECT_EQ(read_file(d + "/models/model-q4_0.bin.tokenizer.json"),
                       read_file(d + "/f16.bin.tokenizer.json"));
             EXPECT_TRUE(is_regular(d + "/models/model-q4_0.bin"));
         }},
        {"two missing directories", nullptr, "{quantize} gptj {F16} {D}/a/b/q.bin q4_1", 1,
         "quantize: cannot create '{D}/a/b/q.bin': No such file or directory\n",
         [](const std::string &d) { EXPECT_FALSE(file_exists(d + "/a")); }},
        {"a name with a line break", nullptr, "{gen_model} gptj '{D}/a\nb/c/x.bin'", 1,
         "{gen_model}: cannot create '{D}/a\\nb/c/x.bin': No such file or directory\n", nullptr},
        {"a directory made for an output that fails is removed", nullptr,
         "ulimit -f 16; trap '' XFSZ; {convert} {CK} {D}/new/x.bin >/dev/null", 1,
         "convert: cannot write '{D}/new/x.bin': File too large\n",
         [](const std::string &d) { EXPECT_FALSE(file_exists(d + "/new")); }},
        // a replaced file keeps its permissions, as editors do
        {"the modes of replaced outputs",
         [](const std::string &d) {
             write_file(d + "/m.bin", "old");
             write_file(d + "/m.bin.tokenizer.json", "old");
             ASSERT_EQ(chmod((d + "/m.bin").c_str(), 0640), 0);
             ASSERT_EQ(chmod((d + "/m.bin.tokenizer.json").c_str(), 0604), 0);
         },
         "{convert} {CK} {D}/m.bin >/dev/null", 0, "",
         [&](const std::string &d) {
             converted(d, "m.bin");
             struct stat st;
             ASSERT_EQ(stat((d + "/m.bin").c_str(), &st), 0);
             EXPECT_EQ(st.st_mode & 07777, 0640u);
             ASSERT_EQ(stat((d + "/m.bin.tokenizer.json").c_str(), &st), 0);
             EXPECT_EQ(st.st_mode & 07777, 0604u);
         }},
        // a tokenizer that stood beside an older model is not the new one's
        {"gen_model over a converted model",
         [](const std::string &d) { std::filesystem::copy_file(d + "/f16.bin.tokenizer.json", d + "/g.bin.tokenizer.json"); },
         "{gen_model} gptj {D}/g.bin", 0,
         "{gen_model}: note: removed '{D}/g.bin.tokenizer.json', the tokenizer of the model that was at '{D}/g.bin'\n",
         [](const std::string &d) {
             EXPECT_TRUE(is_regular(d + "/g.bin"));
             EXPECT_FALSE(file_exists(d + "/g.bin.tokenizer.json"));
         }},
        // the inputs, by any name
        {"the checkpoint's weights", nullptr, "{convert} {CK} {CK}/model.safetensors", 1,
         "convert: the output '{CK}/model.safetensors' is the input '{CK}/model.safetensors'\n",
         nullptr},
        {"config.json spelled another way", nullptr, "{convert} {CK} {CK}/./config.json", 1,
         "convert: the output '{CK}/./config.json' is the input '{CK}/config.json'\n", nullptr},
        {"a hard link to the tokenizer",
         [](const std::string &d) { ASSERT_EQ(link((d + "/ck/merges.txt").c_str(), (d + "/m.txt").c_str()), 0); },
         "{convert} {CK} {D}/m.txt", 1, "convert: the output '{D}/m.txt' is the input '{CK}/merges.txt'\n",
         nullptr},
        {"the model file being quantized", nullptr, "cd {D} && {quantize} gptj ./f16.bin f16.bin q4_0", 1,
         "quantize: the output 'f16.bin' is the input './f16.bin'\n", nullptr},
        {"an input named like a temporary",
         [](const std::string &d) { std::filesystem::copy_file(d + "/f16.bin", d + "/m.bin.tmp"); },
         "{quantize} gptj {D}/m.bin.tmp {D}/m.bin q4_0 >/dev/null", 0,
         "quantize: note: '{D}/m.bin.tmp' has no tokenizer beside it ('{D}/m.bin.tmp.tokenizer.json'): "
         "a text program needs --tokenizer for '{D}/m.bin'\n",
         [](const std::string &d) {
             EXPECT_EQ(read_file(d + "/m.bin.tmp"), read_file(d + "/f16.bin"));
             EXPECT_TRUE(is_regular(d + "/m.bin"));
         }},
        // writes that fail: a file size limit stands for a full disk; the file
        // that was at the output is still there, unchanged
        {"a write that fails, convert", [](const std::string &d) { write_file(d + "/keep.bin", "old"); },
         "ulimit -f 16; trap '' XFSZ; {convert} {CK} {D}/keep.bin >/dev/null", 1,
         "convert: cannot write '{D}/keep.bin': File too large\n",
         [](const std::string &d) { expect_file(d + "/keep.bin", "old"); }},
        {"a write that fails, quantize", [](const std::string &d) { write_file(d + "/keep.bin", "old"); },
         "ulimit -f 16; trap '' XFSZ; {quantize} gptj {F16} {D}/keep.bin q4_0 >/dev/null", 1,
         "quantize: cannot write '{D}/keep.bin': File too large\n",
         [](const std::string &d) { expect_file(d + "/keep.bin", "old"); }},
        {"a write that fails, gen_model", [](const std::string &d) { write_file(d + "/keep.bin", "old"); },
         "ulimit -f 16; trap '' XFSZ; {gen_model} gptj {D}/keep.bin", 1,
         "{gen_model}: cannot write '{D}/keep.bin': File too large\n",
         [](const std::string &d) { expect_file(d + "/keep.bin", "old"); }},
        {"the file size limit's signal", nullptr, "ulimit -c 0; ulimit -f 16; {gen_model} gptj {D}/x.bin", -1, "",
         [](const std::string &d) { EXPECT_FALSE(file_exists(d + "/x.bin")); }},
        // standard output that cannot be written
        {"the family to a full device", nullptr, "{convert} --family {CK} >/dev/full", 1,
         "convert: cannot write standard output: No space left on device\n", nullptr},
        {"the family to a closed standard output", nullptr, "{convert} --family {CK} >&-", 1,
         "convert: cannot write standard output: Bad file descriptor\n", nullptr},
        {"progress lines to a full device", nullptr, "{convert} {CK} {D}/x.bin >/dev/full", 1,
         "convert: cannot write the progress lines: No space left on device\n",
         [](const std::string &d) { EXPECT_FALSE(file_exists(d + "/x.bin")); }},
        {"quantize's report to a full device", nullptr, "{quantize} gptj {F16} {D}/x.bin q4_0 >/dev/full", 1,
         "quantize: cannot write the progress lines: No space left on device\n",
         [](const std::string &d) { EXPECT_FALSE(file_exists(d + "/x.bin")); }},
        {"ids to a full device", nullptr, "{tokenize} --vocab {CK} encode 'the text' >/dev/full", 1,
         "tokenize: cannot write standard output: No space left on device\n", nullptr},
        {"text to a full device", nullptr, "{tokenize} --vocab {CK} decode 256 258 >/dev/full", 1,
         "tokenize: cannot write standard output: No space left on device\n", nullptr},
        {"ids to a closed standard output", nullptr, "{tokenize} --vocab {CK} encode x >&-", 1,
         "tokenize: cannot write standard output: Bad file descriptor\n", nullptr},
    };
    const char *const tools[] = {"convert", "quantize", "gen_model", "tokenize"};
    workspace w("out");
    for (const output_case &c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir d("case");
        std::filesystem::create_symlink(w.ck, d / "ck");
        std::filesystem::copy_file(w.model, d / "f16.bin");
        std::filesystem::copy_file(sidecar_path(w.model), d / "f16.bin.tokenizer.json");
        if (c.setup) {
            c.setup(d.path);
        }
        auto fill = [&](std::string s) {
            s = replace_all(s, "{CK}", d / "ck");
            s = replace_all(s, "{F16}", d / "f16.bin");
            s = replace_all(s, "{D}", d.path);
            for (const char *t : tools) {
                s = replace_all(s, std::string("{") + t + "}", bin(t));
            }
            return s;
        };
        std::string script = c.script;
        for (const char *t : tools) {
            script = replace_all(script, std::string("{") + t + "}", tool(t));
        }
        const Outcome r = sh(fill(script));
        ASSERT_TRUE(r.exited) << "did not end by itself";
        if (c.status < 0) { // ended by a signal: sh reports 128 + its number
            EXPECT_GT(r.status, 128);
        } else {
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_EQ(r.err, fill(c.err));
        }
        if (c.status == 1) {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(temporaries(d.path), std::vector<std::string>{});
        if (c.check) {
            c.check(d.path);
        }
    }
}

// Two conversions to one output at the same time: each writes a temporary of
// its own, so the file that is published is always one whole conversion.
TEST(HostileTools, ConcurrentConversionsPublishWholeFiles) {
    workspace w("race", 8);
    const std::string out = w.d / "same.bin";
    std::string script;
    for (int i = 0; i < 4; i++) {
        script += tool("convert") + " " + shell_quote(w.ck) + " " + shell_quote(out) + " f16 >/dev/null & ";
    }
    script += "wait";
    const Outcome r = sh(script);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(out), read_file(w.model));
    EXPECT_EQ(temporaries(w.d.path), std::vector<std::string>{});
}

// A signal that ends a conversion removes its temporaries and the directory
// made for them. The conversion's progress lines go to a pipe that is never
// read, so it is still running (blocked in a write: 120 layers give more
// lines than a pipe holds) when the signal comes.
TEST(HostileTools, InterruptedConversionLeavesNothing) {
    workspace w("signal", 120);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string dir = w.d / ("new" + std::to_string(sig)), out = dir + "/x.bin";
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // whatever the test runner ignores or blocks, the tool gets the signal
            for (int s : {SIGINT, SIGTERM, SIGHUP}) {
                signal(s, SIG_DFL);
            }
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            execl(bin("convert").c_str(), "convert", w.ck.c_str(), out.c_str(), "f16", (char *)nullptr);
            _exit(127);
        }
        close(fds[1]);
        bool seen = false;
        for (int i = 0; i < 3000 && !seen; i++) { // until the temporary is there
            seen = temporaries(dir).size() == 2; // the model's and the tokenizer's
            usleep(10000);
        }
        EXPECT_TRUE(seen);
        kill(pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        close(fds[0]);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_FALSE(file_exists(dir));
    }
}

// A tmpfs of the given size at dir, unmounted with the object; path stays
// empty (and why says why) where it cannot be mounted.
struct small_tmpfs {
    std::string path, why;
    small_tmpfs(const std::string &dir, uint64_t bytes) {
        std::filesystem::create_directories(dir);
        const std::string size = "size=" + std::to_string(bytes);
        if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) == 0) {
            path = dir;
        } else {
            why = strerror(errno);
        }
    }
    ~small_tmpfs() {
        if (!path.empty()) {
            umount2(path.c_str(), MNT_DETACH);
        }
    }
};

// A disk that fills at any point of a conversion or a quantization, the
// last flush of the tokenizer included: either the new model and its
// tokenizer both stand, or the old pair is there as it was. (A hard link
// keeps the old model's pages, so that replacing it frees no space for the
// tokenizer.)
TEST(HostileTools, FullDiskKeepsTheModelAndItsTokenizerTogether) {
    workspace w("full");
    const struct {
        const char *tool;
        std::string args; // before the output
        std::string after; // after it
    } cases[] = {
        {"convert", shell_quote(w.ck), ""},
        {"quantize", shell_quote(w.model), "q4_0"},
    };
    const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tool);
        auto command = [&](const std::string &out) {
            return tool(c.tool) + " " + c.args + " " + shell_quote(out) + " " + c.after + " >/dev/null";
        };
        // the pair written where there is room
        const std::string want = w.d / (std::string(c.tool) + ".bin");
        ASSERT_EQ(sh(command(want)).status, 0);
        const std::string model = read_file(want), sidecar = read_file(sidecar_path(want));
        const uint64_t pages = (model.size() + page - 1) / page + (sidecar.size() + page - 1) / page;
        bool completed = false;
        for (uint64_t free_pages = 0; free_pages <= pages; free_pages++) {
            SCOPED_TRACE(std::to_string(free_pages) + " pages free");
            small_tmpfs fs(w.d / (std::string(c.tool) + std::to_string(free_pages)), (2 + free_pages) * page);
            if (fs.path.empty()) {
                GTEST_SKIP() << "cannot mount a tmpfs to fill (" << fs.why << ")";
            }
            const std::string out = fs.path + "/m.bin";
            write_file(out, "old model");
            ASSERT_EQ(link(out.c_str(), (fs.path + "/backup.bin").c_str()), 0);
            write_file(sidecar_path(out), "old tokenizer");
            const Outcome r = sh(command(out));
            ASSERT_TRUE(r.exited) << "did not end by itself";
            // (compared whole, not printed: the files are binary)
            if (r.status == 0) {
                completed = true;
                EXPECT_TRUE(read_file(out) == model);
                EXPECT_TRUE(read_file(sidecar_path(out)) == sidecar);
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_TRUE(std::regex_match(r.err, std::regex(std::string(c.tool) + ": cannot write '" + out +
                                                               "(\\.tokenizer\\.json)?': No space left on device\n")))
                    << r.err;
                EXPECT_TRUE(read_file(out) == "old model");
                EXPECT_TRUE(read_file(sidecar_path(out)) == "old tokenizer");
            }
            EXPECT_EQ(temporaries(fs.path), std::vector<std::string>{});
        }
        EXPECT_TRUE(completed) << "no size held the new pair";
    }
}

// Standard output into a pipe whose reader has gone ends each program with
// one line and status 1, not silently by SIGPIPE: the program gets the
// signal's default action, whatever the test runner ignores.
TEST(HostileTools, PipeWithoutReaderIsAWriteError) {
    workspace w("pipe");
    const struct {
        const char *program;
        std::vector<std::string> args;
    } cases[] = {
        {"main", {"gptj", "-m", w.model, "-p", "1 2 3", "-n", "8"}},
        {"generate", {"-m", w.model, "-n", "16", "-s", "1", "--ignore-eos", "-q", "the text"}},
        {"tokenize", {"--vocab", w.ck, "encode", "the text"}},
        {"convert", {"--family", w.ck}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        const std::string err_path = w.d / "err.txt", exe = bin(c.program);
        std::vector<std::string> args = {exe};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            signal(SIGPIPE, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            int fds[2];
            if (pipe(fds) != 0 || !freopen(err_path.c_str(), "w", stderr)) {
                _exit(127);
            }
            close(fds[0]);
            dup2(fds[1], 1);
            std::vector<char *> argv;
            for (std::string &a : args) {
                argv.push_back(&a[0]);
            }
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(read_file(err_path), std::string(c.program) + ": cannot write standard output: Broken pipe\n");
    }
}

// The options every tool takes, wherever they stand: --help on standard
// output with status 0, --version with the kernel level in use, and an
// option the tool does not know named in one line.
TEST(HostileTools, EveryToolsStandardOptions) {
    scratch_dir d("options");
    const std::string out = d / "x.bin";
    struct Case {
        std::string program, args;
        int status;
        std::string out;   // a pattern
        std::string err;   // exact, {P} for the program's name in its messages
    };
    std::vector<Case> cases;
    for (const char *t : {"gen_model", "convert", "quantize", "tokenize", "generate", "server", "perplexity"}) {
        const std::string name = std::string(t) == "gen_model" ? bin(t) : t;
        cases.push_back({t, "--help", 0, "usage: [^]*", ""});
        cases.push_back({t, "--version", 0, std::string(t) + " [0-9]+\\.[0-9]+\\.[0-9]+ \\(kernel level plain\\)\n", ""});
        cases.push_back({t, "--bogus", 1, "", name + ": unknown option '--bogus' " +
                                                   (std::string(t) == "server" ? "(--help lists them)" : "(see --help)") + "\n"});
    }
    cases.push_back({"gen_model", "gptj " + shell_quote(out) + " --help", 0, "usage: [^]*", ""});
    cases.push_back({"gen_model", "gptj " + shell_quote(out) + " --n_layer 1 --bogus 2", 1, "",
                     bin("gen_model") + ": unknown option '--bogus' (see --help)\n"});
    cases.push_back({"convert", "--bogus a b", 1, "", "convert: unknown option '--bogus' (see --help)\n"});
    cases.push_back({"quantize", "a b q4_0 --version", 0, "quantize [^]*", ""});
    cases.push_back({"tokenize", "--vocab a -h", 0, "usage: [^]*", ""});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program + " " + c.args);
        const Outcome r = sh("GGML_SIMD=plain " + tool(c.program) + " " + c.args);
        ASSERT_TRUE(r.exited) << "did not end by itself";
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(file_exists(out));
}

// ---------------------------------------------------------------- inputs

// Each file a conversion reads, replaced by a FIFO, a link to /dev/zero or a
// directory: refused at once, never waited on or read without end.
TEST(HostileTools, InputFileKinds) {
    struct kind {
        const char *what;
        std::function<void(const std::string &path)> make;
        const char *message; // after the quoted path
    };
    const kind kinds[] = {
        {"FIFO", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, " is not a regular file"},
        {"link to /dev/zero", [](const std::string &p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
         " is not a regular file"},
        {"directory", [](const std::string &p) { std::filesystem::create_directory(p); }, " is a directory"},
    };
    struct role {
        const char *model_type;
        const char *file;
    };
    const role roles[] = {
        {"gptj", "config.json"},         {"gptj", "model.safetensors"},
        {"gptj", "vocab.json"},          {"gptj", "merges.txt"},
        {"gpt_neox", "tokenizer.json"},  {"gptj", "model.safetensors.index.json"},
    };
    for (const role &ro : roles) {
        ck_spec s;
        s.model_type = ro.model_type;
        const ck_weights weights = ck_make_weights(s);
        for (const kind &k : kinds) {
            SCOPED_TRACE(std::string(ro.file) + " as a " + k.what);
            scratch_dir d("in");
            ck_write(d.path, s, weights);
            const std::string path = d / ro.file;
            std::filesystem::remove(path);
            k.make(path);
            const Outcome r = sh(tool("convert") + " " + shell_quote(d.path) + " " + shell_quote(d / "x.bin"));
            ASSERT_TRUE(r.exited) << "did not end by itself";
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "convert: '" + path + "'" + k.message + "\n");
            EXPECT_FALSE(file_exists(d / "x.bin"));
        }
    }

    // files the format gives no size limit: a config.json of 5 MiB
    workspace w("big");
    write_file(w.ck + "/config.json", ck_config(ck_spec()) + std::string(5 << 20, ' '));
    struct other {
        std::string script, err;
    };
    const std::string fifo = w.d / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const other others[] = {
        {tool("convert") + " " + shell_quote(w.ck) + " " + shell_quote(w.d / "x.bin"),
         "convert: '" + w.ck + "/config.json' is larger than 4 MiB\n"},
        {tool("convert") + " --family " + shell_quote(w.ck), "convert: '" + w.ck + "/config.json' is larger than 4 MiB\n"},
        {tool("quantize") + " gptj " + shell_quote(fifo) + " " + shell_quote(w.d / "x.bin") + " q4_0",
         "quantize: '" + fifo + "' is not a regular file\n"},
        {tool("quantize") + " gptj /dev/zero " + shell_quote(w.d / "x.bin") + " q4_0",
         "quantize: '/dev/zero' is not a regular file\n"},
        // the tokenizer's files, and the text it reads (which may be a pipe)
        {tool("tokenize") + " --vocab " + shell_quote(fifo) + " encode x", "tokenize: '" + fifo + "' is not a regular file\n"},
        {tool("tokenize") + " --vocab /dev/zero decode 1", "tokenize: '/dev/zero' is not a regular file\n"},
        {tool("tokenize") + " --vocab " + shell_quote(w.ck) + " encode -f " + shell_quote(w.ck),
         "tokenize: cannot read '" + w.ck + "': Is a directory\n"},
        {tool("tokenize") + " --vocab " + shell_quote(w.ck) + " decode -f " + shell_quote(w.ck),
         "tokenize: cannot read '" + w.ck + "': Is a directory\n"},
        {tool("tokenize") + " --vocab " + shell_quote(w.ck) + " encode -f - <&-",
         "tokenize: cannot read standard input: Bad file descriptor\n"},
    };
    std::vector<other> all(std::begin(others), std::end(others));
    if (!ENGINE_SANITIZER_BUILD) { // (the sanitizers reserve more address space than the limit)
        // one word of 32 MiB needs more than 384 MiB to encode: refused with a line, not an abort
        write_file(w.d / "word.txt", std::string(32 << 20, 'a'));
        all.push_back({"ulimit -v 262144; " + tool("tokenize") + " --vocab " + shell_quote(w.ck) + " encode -f " +
                           shell_quote(w.d / "word.txt") + " >/dev/null",
                       "tokenize: out of memory\n"});
    }
    for (const other &o : all) {
        SCOPED_TRACE(o.script);
        const Outcome r = sh(o.script);
        ASSERT_TRUE(r.exited) << "did not end by itself";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, o.err);
        EXPECT_FALSE(file_exists(w.d / "x.bin"));
    }
}

// A GGML_SIMD value that names no kernel level stops every program that runs
// the kernels before it does anything, as main does.
TEST(HostileTools, UnknownKernelLevelIsRefused) {
    workspace w("simd");
    const std::string out = w.d / "out.bin";
    const struct {
        const char *program;
        std::string args;
    } cases[] = {
        {"main", "gptj -m " + shell_quote(w.model) + " -p 1"},
        {"gen_model", "gptj " + shell_quote(out)},
        {"quantize", "gptj " + shell_quote(w.model) + " " + shell_quote(out) + " q4_0"},
        {"generate", "-m " + shell_quote(w.model) + " x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        const std::string name = std::string(c.program) == "gen_model" ? bin(c.program) : c.program;
        const Outcome r = sh("GGML_SIMD='avx9\n' " + tool(c.program) + " " + c.args);
        ASSERT_TRUE(r.exited) << "did not end by itself";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, name + ": unknown GGML_SIMD value 'avx9\\n' (expected plain, avx2 or avx512)\n");
        EXPECT_FALSE(file_exists(out));
    }
}

} // namespace
