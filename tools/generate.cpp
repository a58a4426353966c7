// generate: text in, text out. Loads a model file and the tokenizer beside
// it, feeds the prompt and streams the generated text to standard output as
// it is made, until the model ends its text, a stop string, the number of
// tokens asked for or the end of the context. -i talks: each line typed is
// one more turn of the conversation; with --chat a turn is the user's, and
// the conversation goes through the model's chat template.
#include "driver.h"
#include "cli.h"
#include "utils/file_io.h"
#include "ggml.h"
#include "utils/progress.h"
#include "text/chat_prompt.h"
#include "text/text_run.h"
#include "text/text_tokenizer.h"
#include "utils/tool_main.h"
#include "utils/params_scan.h"
#include "utils/parse_number.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Messages carry this fixed name rather than argv[0], which only the usage line shows.
const char *const prog = "generate";

// A prompt file or standard input holds at most this much text.
constexpr size_t prompt_limit = 16u << 20;

// The defaults are printed from p, the parameters as parsed so far, rather than from constants.
// The arguments after the text must keep the order of the conversions in it. The floats are cast
// to double to match %g.
void usage(const char *argv0, const gpt_params &p) {
    fprintf(stdout,
            "usage: %s -m MODEL [options] \"TEXT\" | -f FILE | -\n"
            "\n"
            "Streams the text the model writes after TEXT (or the contents of FILE, or of\n"
            "standard input for -) to standard output, until the model ends its text, a\n"
            "stop string appears, N tokens were generated or the context is full. The\n"
            "tokenizer is the one convert wrote beside the model (MODEL.tokenizer.json).\n"
            "Text that is not valid UTF-8 is shown with U+FFFD in its place.\n"
            "\n"
            "options:\n"
            "  -h, --help            show this help message and exit\n"
            "  --version             show the version and the kernel level and exit\n"
            "  -m FNAME, --model FNAME\n"
            "                        model file (required)\n"
            "  -p TEXT, --prompt TEXT\n"
            "                        the prompt, as the TEXT argument\n"
            "  -f FILE               read the prompt from FILE (- for standard input)\n"
            "  -i, --interactive     talk: after the prompt (if any), each line typed is\n"
            "                        added to the conversation and answered; an empty line\n"
            "                        lets the model go on; Ctrl-C stops an answer, Ctrl-D ends\n"
            "  --chat                talk to a chat model (implies -i): each line typed is the\n"
            "                        user's turn, the conversation goes through the model's\n"
            "                        chat template and an answer ends at its end of turn; the\n"
            "                        prompt, if given, is the system message\n"
            "  --chat-template FILE  with --chat, the template (Jinja) instead of the one the\n"
            "                        tokenizer carries\n"
            "  --in-prefix TEXT      in -i, TEXT before each line typed (e.g. \"User: \")\n"
            "  --in-suffix TEXT      in -i, TEXT after each line typed, in place of its line\n"
            "                        end (default: a line end; e.g. \"\\nAssistant:\")\n"
            "  --stop STRING         end the text where STRING appears (not printed); may be\n"
            "                        given several times\n"
            "  --ignore-eos          go on past the model's end of text\n"
            "  --greedy              always the most likely token: --top_k 1 and\n"
            "                        --repeat_penalty 1 (what HF transformers does with\n"
            "                        do_sample=False)\n"
            "  --tokenizer PATH      a checkpoint directory, tokenizer.json or sidecar to use\n"
            "                        instead of MODEL.tokenizer.json\n"
            "  --ids                 write the generated token ids instead of the text\n"
            "  --ids-in              the prompt (and in -i each line) is token ids separated\n"
            "                        by spaces; a model without a tokenizer then writes the\n"
            "                        bytes its own file gives each id\n"
            "  --raw                 write the text's bytes as they are, invalid UTF-8 too\n"
            "  -c N, --ctx-size N    context length (default: the one the model was trained\n"
            "                        with, as convert recorded it, else %d)\n"
            "  --kv-type T           key/value memory type: f32 (default) or f16, half the\n"
            "                        memory and its reads; with f16 the text differs from\n"
            "                        main's\n"
            "  -q, --quiet           no seed, progress or timing lines on standard error\n"
            "  -s SEED, --seed SEED  RNG seed (default: -1, from the system's entropy source,\n"
            "                        and printed unless --greedy)\n"
            "  -t N, --threads N     number of threads to use during computation (default: %d)\n"
            "  -n N, --n_predict N   number of tokens to generate, at most; -1: until the end\n"
            "                        of the text or the context (default: %d)\n"
            "  --top_k N             top-k sampling (default: %d)\n"
            "  --top_p N             top-p sampling (default: %g)\n"
            "  --repeat_last_n N     last n tokens to consider for penalize (default: %d)\n"
            "  --repeat_penalty N    penalize repeat sequence of tokens (default: %g)\n"
            "  --temp N              temperature (default: %g)\n"
            "  -b N, --batch_size N  batch size for prompt processing (default: %d)\n"
            "\n"
            "The sampling options are main's, with the same defaults: with the same seed\n"
            "and thread count the tokens are those main draws for the prompt's ids.\n",
            argv0, text_default_n_ctx, p.n_threads, p.n_predict, p.top_k, (double)p.top_p, p.repeat_last_n,
            (double)p.repeat_penalty, (double)p.temp, p.n_batch);
}

// What the command line asked for, filled by parse and then read by run and converse. The sampling
// parameters sit in params, whose own parser handles their options.
struct options {
    gpt_params params;
    bool have_model = false;
    std::vector<std::string> prompts; // the prompt sources given: text, or "-f" FILE
    // Runs parallel to prompts: entry k says whether prompts[k] is a path to read or the text
    // itself. Both vectors must grow together. This is what tells "-f -" (standard input) from "-p
    // -" (the text "-").
    std::vector<bool> from_file;
    std::vector<std::string> stops;
    std::string tokenizer;
    std::string in_prefix, in_suffix;
    std::string chat_template; // --chat-template
    bool has_suffix = false; // else a line keeps its own line end
    int n_ctx = 0; // 0: the model's own
    ggml_type kv_type = GGML_TYPE_F32;
    bool ignore_eos = false, greedy = false, interactive = false, quiet = false, ids = false;
    bool ids_in = false, raw = false, chat = false;
};

// 0: run, 1: an error (printed), 2: the help was asked for.
int parse(int argc, char **argv, options &o) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // Takes the next argument as the value and moves i past it. The value is taken as it
        // stands, even with a leading dash, so "--stop -q" stops at the text "-q" and does not
        // turn on quiet mode.
        auto value = [&](std::string &out) {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s: %s needs a value\n", prog, gpt_quote_text(a).c_str());
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        // Arguments are handled from left to right and help returns at once, so an error in an
        // earlier argument is reported instead of the help.
        if (tool_help_option(a)) {
            usage(argv[0], o.params);
            return 2;
        } else if (tool_version_option(a)) {
            tool_print_version(prog);
            return 2;
        } else if (a == "--greedy") {
            o.greedy = true;
        } else if (a == "--ignore-eos") {
            o.ignore_eos = true;
        } else if (a == "-i" || a == "--interactive") {
            o.interactive = true;
        } else if (a == "--chat") {
            // A chat is a conversation, so --chat turns on interactive mode too; the checks after
            // the loop and the signal handling in run look only at interactive.
            o.chat = o.interactive = true;
        } else if (a == "-q" || a == "--quiet") {
            o.quiet = true;
        } else if (a == "--ids") {
            o.ids = true;
        } else if (a == "--ids-in") {
            o.ids_in = true;
        } else if (a == "--raw") {
            o.raw = true;
        } else if (a == "--kv-type") {
            std::string why;
            if (!value(v)) {
                return 1;
            }
            if (!model_memory_type(v, o.kv_type, why)) {
                fprintf(stderr, "%s: %s\n", prog, why.c_str());
                return 1;
            }
        } else if (a == "-c" || a == "--ctx-size") {
            if (!value(v)) {
                return 1;
            }
            int32_t n = 0;
            // Zero is refused here because n_ctx uses 0 for "not given", which makes run ask for
            // the model's own length.
            if (gpt_parse_int32(v, n) != gpt_number_status::ok || n < 1) {
                fprintf(stderr, "%s: %s must be a positive number of tokens, not %s\n", prog, a.c_str(),
                        in_quotes(v).c_str());
                return 1;
            }
            o.n_ctx = n;
        } else if (a == "-f" || a == "--stop" || a == "--tokenizer" || a == "-p" || a == "--prompt" ||
                   a == "--in-prefix" || a == "--in-suffix" || a == "--chat-template") {
            if (!value(v)) {
                return 1;
            }
            std::string why;
            if (a == "--stop" && !text_stop_check(v, why)) {
                fprintf(stderr, "%s: %s\n", prog, why.c_str());
                return 1;
            }
            if (a == "--stop") {
                o.stops.push_back(v);
            } else if (a == "--in-prefix") {
                o.in_prefix = v;
            } else if (a == "--in-suffix") {
                o.in_suffix = v;
                o.has_suffix = true;
            } else if (a == "--tokenizer") {
                o.tokenizer = v;
            } else if (a == "--chat-template") {
                o.chat_template = v;
            } else {
                // Further prompts are recorded rather than refused on the spot, so the check after
                // the loop can say how many were given. It also keeps run free to look at entry 0
                // alone.
                o.prompts.push_back(v);
                o.from_file.push_back(a == "-f");
            }
        } else if (a == "-") {
            o.prompts.push_back("-");
            // A lone dash has to be caught before the branches for unknown options and plain text,
            // where it would become the prompt "-".
            o.from_file.push_back(true);
        } else if (gpt_params_option(a.c_str()) == gpt_option_kind::value) {
            // Options shared with the engine's other programs, -m among them. The setter throws on
            // a bad value, and the exception is turned into a message and status 1 here.
            if (!value(v)) {
                return 1;
            }
            try {
                gpt_params_set(a.c_str(), v.c_str(), o.params);
            } catch (const std::exception &e) {
                fprintf(stderr, "%s: %s\n", prog, gpt_exception_message(e).c_str());
                return 1;
            }
            o.have_model = o.have_model || a == "-m" || a == "--model";
        } else if (a.size() > 1 && a[0] == '-') {
            // A prompt that begins with a dash ends up here when given as a bare argument; after
            // -p the same text is accepted, since value takes it unexamined.
            fprintf(stderr, "%s: unknown option %s (see --help)\n", prog, in_quotes(a).c_str());
            return 1;
        } else {
            o.prompts.push_back(a);
            o.from_file.push_back(false);
        }
    }
    // Checks that involve several options wait until all of them are read, so the order in which
    // they were given does not matter.
    if (!o.have_model) {
        fprintf(stderr, "%s: no model given (-m MODEL)\n", prog);
        return 1;
    }
    if (o.prompts.size() > 1) {
        fprintf(stderr, "%s: the prompt is given %zu times: give it once, as text, with -f FILE or as - "
                        "for standard input\n",
                prog, o.prompts.size());
        return 1;
    }
    if (o.prompts.empty() && !o.interactive) {
        fprintf(stderr, "%s: no prompt: give the text, -f FILE or - for standard input (or -i to talk)\n", prog);
        return 1;
    }
    // With -i, standard input carries the typed lines. Reading the prompt from it up to its end
    // would leave nothing for the conversation.
    if (o.interactive && !o.prompts.empty() && o.from_file[0] && o.prompts[0] == "-") {
        fprintf(stderr, "%s: -i reads the conversation from standard input: give the prompt as text or "
                        "with -f FILE\n",
                prog);
        return 1;
    }
    if (o.chat && o.ids_in) {
        fprintf(stderr, "%s: --chat takes text: it cannot be given with --ids-in\n", prog);
        return 1;
    }
    if (!o.chat_template.empty() && !o.chat) {
        fprintf(stderr, "%s: --chat-template is for --chat\n", prog);
        return 1;
    }
    if (o.params.n_threads > gpt_max_threads) {
        fprintf(stderr, "%s: %d threads requested, at most %d are supported\n", prog, o.params.n_threads,
                gpt_max_threads);
        return 1;
    }
    if (o.params.n_predict < -1) {
        fprintf(stderr, "%s: -n must be -1 (until the end of the text or the context) or a number of "
                        "tokens, not %d\n",
                prog, o.params.n_predict);
        return 1;
    }
    // Applied after the loop, so --greedy wins over --top_k and --repeat_penalty wherever they
    // stand. One candidate leaves nothing to draw, and a penalty factor of 1 leaves the scores as
    // they are.
    if (o.greedy) {
        o.params.top_k = 1;
        o.params.repeat_penalty = 1.0f;
    }
    return 0;
}

// Reads a prompt file, or standard input for "-": anything that can be read
// but a directory, up to the limit.
bool read_prompt(const std::string &path, std::string &text, std::string &err) {
    const bool std_in = path == "-";
    const std::string name = std_in ? "standard input" : in_quotes(path);
    file_descriptor owned;
    int fd = 0;
    if (!std_in) {
        // O_NOCTTY keeps a terminal given as the path from becoming the controlling terminal, and
        // O_CLOEXEC keeps the descriptor out of programs started later.
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            err = "cannot read " + name + ": " + strerror(errno);
            return false;
        }
        // From here the descriptor is closed on every return. Standard input stays out of owned,
        // so descriptor 0 remains open.
        owned = file_descriptor(fd);
    }
    struct stat st;
    // Pipes and devices pass, since only a directory is turned away. The second fstat in the
    // message tells the two cases apart: if it succeeds, the path was a directory and EISDIR
    // supplies the text.
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        err = "cannot read " + name + ": " + strerror(fstat(fd, &st) != 0 ? errno : EISDIR);
        return false;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // A signal that arrives before any byte was read is no error; the read is repeated.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            err = "cannot read " + name + ": " + strerror(errno);
            return false;
        }
        if (n == 0) {
            return true;
        }
        // Checked before the append, so text does not grow past the limit. Exactly 16 MiB (16 <<
        // 20 = 16777216 bytes) is accepted and one byte more is refused. The shift by 20 in the
        // message turns the limit back into MiB.
        if (text.size() + (size_t)n > prompt_limit) {
            err = name + " holds more than " + std::to_string(prompt_limit >> 20) + " MiB of prompt";
            return false;
        }
        text.append(buf, (size_t)n);
    }
}

// ---------------------------------------------------------------- Ctrl-C

// In interactive mode SIGINT is blocked in every thread (the engine's
// workers inherit the mask) and taken only by the main thread: while it
// waits for a line (where it interrupts the wait) and between two tokens
// (where it ends the answer).
volatile sig_atomic_t got_interrupt = 0;

// Setting a volatile sig_atomic_t is one of the few things a signal handler may do; the work is
// left to interrupted(), which reads the flag in ordinary code.
extern "C" void on_interrupt(int) { got_interrupt = 1; }

// The one-signal set used both to block SIGINT and to take it while it is pending, so the two
// cannot drift apart.
sigset_t interrupt_set() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    return s;
}

// Must run before the first worker thread is created: a new thread copies its creator's mask, and
// a worker left with SIGINT open could receive the signal in place of the main thread. After this
// call Ctrl-C no longer ends the program by itself; it stays pending until interrupted() or the
// wait in line_reader picks it up.
void take_interrupts() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt; // no SA_RESTART: the wait for a line returns
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    const sigset_t s = interrupt_set();
    sigprocmask(SIG_BLOCK, &s, nullptr);
}

// Whether Ctrl-C was pressed since the last call (the signal is consumed).
bool interrupted() {
    // Ctrl-C can show up in two ways. Pressed during a computation, it is blocked and stays
    // pending; pressed during the wait for a line, the handler has already set the flag. Both are
    // folded into the flag, which is then cleared. Several presses while the signal is blocked
    // count as one, as standard signals do not queue.
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGINT)) {
        const sigset_t s = interrupt_set();
        const struct timespec none = {0, 0};
        // Removes the pending signal without running the handler. The zero timeout makes the call
        // return at once.
        sigtimedwait(&s, nullptr, &none);
        got_interrupt = 1;
    }
    const bool was = got_interrupt != 0;
    got_interrupt = 0;
    return was;
}

// Lines of standard input, the wait interrupted by Ctrl-C.
struct line_reader {
    std::string buf;
    bool eof = false;

    enum result { LINE, END, INTERRUPTED, FAILED };

    // Hands out one line per call, with its line end, from what is buffered, and reads more only
    // when no full line is there. If "a\nb" arrives followed by the end of input, the calls give
    // "a\n", then "b", then END. A LINE result is therefore not empty, which callers rely on when
    // they look at its first or last character.
    result next(std::string &line, std::string &err) {
        for (;;) {
            const size_t nl = buf.find('\n');
            if (nl != std::string::npos) {
                line = buf.substr(0, nl + 1);
                buf.erase(0, nl + 1);
                return LINE;
            }
            // Reached once the full lines are used up: a last line without a line end is still
            // delivered, and the call after it reports the end.
            if (eof) {
                line.swap(buf);
                buf.clear();
                return line.empty() ? END : LINE;
            }
            // The present mask with SIGINT opened, for the length of the wait only. ppoll swaps
            // the mask and starts waiting as one atomic step. Unblocking first and calling poll
            // afterwards would leave a gap in which a Ctrl-C could be handled just before the
            // wait, which would then go on until the next input.
            sigset_t open_mask;
            sigprocmask(SIG_SETMASK, nullptr, &open_mask);
            sigdelset(&open_mask, SIGINT);
            struct pollfd p = {0, POLLIN, 0};
            if (ppoll(&p, 1, nullptr, &open_mask) < 0) {
                if (errno != EINTR) {
                    err = std::string("cannot read standard input: ") + strerror(errno);
                    return FAILED;
                }
                if (interrupted()) {
                    buf.clear(); // the terminal dropped the line typed so far
                    return INTERRUPTED;
                }
                // Some other signal ended the wait, so it is simply started again, with the
                // buffered text kept.
                continue;
            }
            char tmp[4096];
            const ssize_t n = read(0, tmp, sizeof tmp);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (n < 0) {
                err = std::string("cannot read standard input: ") + strerror(errno);
                return FAILED;
            }
            // The end is only noted here. The next pass through the loop decides between a last
            // unfinished line and END.
            if (n == 0) {
                eof = true;
            } else {
                buf.append(tmp, (size_t)n);
            }
        }
    }
};

// ---------------------------------------------------------------- output

// Standard output, flushed at every token; remembers whether the text ends
// a line.
struct text_out {
    // When set, the output consists of token ids, which put passes on without the UTF-8 check.
    bool ids = false;
    bool raw = false;      // invalid UTF-8 as it is, not as U+FFFD
    bool any = false;      // something written
    bool line_end = true;  // the last byte written was a line end
    // True while the next id starts a line and so needs no space before it. The ids 5 and 17 are
    // written as "5" and " 17"; end_line sets the flag again for the next turn.
    bool first_id = true;

    bool put(const std::string &bytes) {
        if (bytes.empty()) {
            return true;
        }
        // Each piece is checked by itself, so a character must arrive whole in one call: split
        // over two, its halves would each count as invalid and be replaced unless raw is set.
        const std::string text = raw || ids ? bytes : utf8_replace_invalid(bytes);
        any = true;
        line_end = text.back() == '\n';
        // False means the output can no longer be written, and the callers then stop generating
        // rather than compute text that goes nowhere.
        return fwrite(text.data(), 1, text.size(), stdout) == text.size() && gpt_output_ok(prog);
    }
    bool put_id(int32_t id) {
        const std::string s = (first_id ? "" : " ") + std::to_string(id);
        first_id = false;
        return put(s);
    }
    // On a terminal, the text ends its line before anything else is shown.
    bool end_line(bool terminal) {
        // A line of ids gets its line end wherever it goes. Text gets one only on a terminal and
        // only if it lacks it, so that a file or pipe receives just the bytes of the text.
        if ((ids && !first_id) || (terminal && any && !line_end)) {
            first_id = true;
            return put("\n");
        }
        return true;
    }
};

// The outcome of writing a turn, not the reason it ended: that is kept in the end field of
// text_run.
enum turn_result { TURN_OK, TURN_FAILED };

// Runs the current turn to its end, writing its text as it comes; a chat
// keeps the ids drawn and the text shown.
turn_result run_turn(text_run &s, text_out &out, bool interactive, std::vector<int32_t> *drawn = nullptr,
                     std::string *shown = nullptr) {
    std::string text;
    int32_t id;
    for (;;) {
        // Looked at between two steps, so a Ctrl-C takes effect once the step in progress is done.
        // The text returned by the interrupt call still belongs to the answer, so it is added to
        // shown and written like the rest.
        if (interactive && interrupted()) {
            text = text_run_interrupt(s);
            if (shown) {
                *shown += text;
            }
            return out.put(text) ? TURN_OK : TURN_FAILED;
        }
        const text_event ev = text_run_step(s, text, id);
        // A negative id marks a step that brought no token to report, so it is neither recorded
        // nor printed. The text of such a step may still be non-empty and is handled separately.
        if (drawn && id >= 0) {
            drawn->push_back(id);
        }
        if (shown) {
            *shown += text;
        }
        if (ev == TEXT_FAILED) {
            fprintf(stderr, "%s: the evaluation failed\n", prog);
            return TURN_FAILED;
        }
        // In ids mode the step's text is not printed, though shown still collects it for the chat.
        const bool ok = out.ids ? (id < 0 || out.put_id(id)) : out.put(text);
        if (!ok) {
            return TURN_FAILED;
        }
        // Tested after the output, because the last step can carry text of its own.
        if (ev == TEXT_DONE) {
            return TURN_OK;
        }
    }
}

// Completes the phrase "ended by ..." in the timing lines. A turn still going falls out of the
// switch and gives "nothing".
const char *end_text(turn_end end) {
    switch (end) {
    case TURN_END_OF_TEXT: return "the model's end of text";
    case TURN_STOP: return "a stop string";
    case TURN_LENGTH: return "the number of tokens asked for";
    case TURN_CONTEXT: return "the end of the context";
    case TURN_INTERRUPTED: return "Ctrl-C";
    case TURN_GOING: break;
    }
    return "nothing";
}

// Written to stderr, so it stays out of captured text. Times are kept in microseconds: 50 tokens
// in 2000000 us give 50 * 1e6 / 2000000 = 25 tokens/s. A time of zero gives a rate of 0 instead of
// a division by zero.
void timing(const text_run &s, int64_t t_load_us) {
    auto rate = [](int64_t n, int64_t us) { return us > 0 ? n * 1e6 / (double)us : 0.0; };
    fprintf(stderr, "%s: load time  = %10.2f ms\n", prog, t_load_us / 1000.0);
    fprintf(stderr, "%s: prompt     = %10.2f ms for %5lld tokens (%.2f tokens/s)\n", prog,
            s.t_prompt_us / 1000.0, (long long)s.n_prompt, rate(s.n_prompt, s.t_prompt_us));
    fprintf(stderr, "%s: generation = %10.2f ms for %5lld tokens (%.2f tokens/s), ended by %s\n", prog,
            s.t_generate_us / 1000.0, (long long)s.n_generated, rate(s.n_generated, s.t_generate_us),
            end_text(s.end));
}

// The ids of a prompt: its text through the tokenizer, or with --ids-in the
// ids written out.
bool prompt_ids_of(const options &o, const text_tokenizer &tok, const std::string &text,
                   std::vector<int32_t> &ids, std::string &err) {
    if (!o.ids_in) {
        return text_encode(tok, text, ids, err);
    }
    // Commas count as spaces, so "1,2 3" is read as the three ids 1, 2 and 3. The ids are then
    // checked against tok.n_vocab, which must therefore be set even when no tokenizer was loaded.
    std::string spaced = text;
    std::replace(spaced.begin(), spaced.end(), ',', ' ');
    // an empty prompt is the caller's to judge
    return gpt_prompt_ids(spaced, ids, err) && (ids.empty() || text_prompt_check(ids, tok.n_vocab, err));
}

// The conversation: a line at a time, each answered. Returns the exit status.
int converse(text_run &s, const options &o, const text_tokenizer &tok, text_out &out, chat_conversation *chat) {
    const bool quiet = o.quiet;
    const bool terminal_in = isatty(0) != 0, terminal_out = isatty(1) != 0;
    struct stat st_out;
    // A pipe is singled out because its text may well end up on the same terminal, which isatty on
    // stdout cannot tell.
    const bool stdout_is_pipe = fstat(1, &st_out) == 0 && S_ISFIFO(st_out.st_mode);
    line_reader lines;
    std::string line, err;
    // Asks whether to drop everything held so far and returns true if that was done. The memory
    // and the chat's record must be emptied together, or the next turn would be rendered as a
    // continuation of text the memory no longer holds. Anything but a line starting with y or Y,
    // including the end of input, means no.
    auto ask_restart = [&]() {
        fprintf(stderr, "%s: the context of %d tokens is full. Start over with an empty context? [y/N] ",
                prog, text_run_context(s));
        std::string answer;
        line_reader::result r;
        // Ctrl-C does not answer the question; the loop just waits for the next line.
        while ((r = lines.next(answer, err)) == line_reader::INTERRUPTED) {
        }
        if (r == line_reader::LINE && (answer[0] == 'y' || answer[0] == 'Y')) {
            text_run_reset(s);
            if (chat) {
                chat->clear();
            }
            fprintf(stderr, "%s: started over\n", prog);
            return true;
        }
        if (r != line_reader::LINE) {
            fprintf(stderr, "\n");
        }
        return false;
    };
    if (!quiet && terminal_in) {
        fprintf(stderr, "%s: type a line and press Enter; an empty line lets the model go on, Ctrl-C stops "
                        "an answer, Ctrl-D ends\n",
                prog);
    }
    // Each round closes the previous output, deals with a full context, reads a line, turns it
    // into ids, feeds them and runs the answer. A line that cannot be used is reported and
    // skipped, while failed reading, output or evaluation ends the conversation with status 1.
    for (;;) {
        if (!out.end_line(terminal_out)) {
            return 1;
        }
        // what the user is shown starts a line of its own, also when the
        // text goes through a pipe (| tee) to the same terminal and did not
        // end its line
        if (terminal_in && out.any && !out.line_end && stdout_is_pipe && isatty(2)) {
            fputs("\n", stderr);
            // The line end went to stderr, not through out, so the flag is set by hand; otherwise
            // the next round would print another one.
            out.line_end = true;
        }
        // The last turn filled the context. Asking before a line is read spares the user typing
        // one that could not be answered; declining ends the conversation normally.
        if (s.end == TURN_CONTEXT && !ask_restart()) {
            return 0;
        }
        if (terminal_in) {
            fprintf(stderr, "> ");
        }
        const line_reader::result r = lines.next(line, err);
        if (r == line_reader::FAILED) {
            fprintf(stderr, "%s: %s\n", prog, err.c_str());
            return 1;
        }
        if (r == line_reader::END) {
            if (terminal_in) {
                fprintf(stderr, "\n");
            }
            return 0;
        }
        if (r == line_reader::INTERRUPTED) {
            fprintf(stderr, "\n");
            // Ctrl-C at the prompt only abandons the line being typed. Ctrl-D is the way out.
            continue;
        }
        std::vector<int32_t> ids;
        if (chat) {
            // the user's turn: the conversation rendered, what the memory
            // does not hold yet
            std::string turn = line;
            // The line end belongs to the typing, not to the message. An empty line is then
            // skipped, as a chat has no turn without words.
            if (!turn.empty() && turn.back() == '\n') {
                turn.pop_back();
            }
            bool restart = false;
            if (turn.empty()) {
                continue;
            }
            if (!chat->user_turn(turn, ids, restart, err)) {
                fprintf(stderr, "%s: %s\n", prog, err.c_str());
                continue;
            }
            // The chat can ask for the memory to be emptied when its ids do not continue what is
            // held; the reset has to come before they are fed.
            if (restart) {
                text_run_reset(s);
            }
            if (!text_run_feed(s, ids, err)) {
                if (!ask_restart()) {
                    return 0;
                }
                // The turn is rendered again because ask_restart cleared the conversation, so the
                // ids made for the old one no longer apply. If it does not fit even an empty
                // context, chat and memory are both cleared, to keep them in step, and the user
                // may try a shorter line.
                if (!chat->user_turn(turn, ids, restart, err) || !text_run_feed(s, ids, err)) {
                    fprintf(stderr, "%s: the line does not fit the context of %d tokens\n", prog,
                            text_run_context(s));
                    chat->clear();
                    text_run_reset(s);
                    continue;
                }
            }
            std::vector<int32_t> drawn;
            std::string shown;
            if (run_turn(s, out, true, &drawn, &shown) != TURN_OK) {
                return 1;
            }
            // The answer joins the record after it is complete or was interrupted, as ids and as
            // text, so the next user turn is rendered with it in place.
            chat->answered(drawn, shown);
            // an answer is a line of its own, on a terminal or not
            if (!out.end_line(true)) {
                return 1;
            }
            continue;
        }
        // a line typed, between the prefix and the suffix in place of its line end
        if (line != "\n") {
            std::string turn = line;
            // With the prefix "User: " and the suffix "\nAssistant:", the line "Hi\n" becomes
            // "User: Hi\nAssistant:". Without a suffix it keeps its line end and becomes "User:
            // Hi\n". The last character is tested because a final line before the end of input may
            // have no line end.
            if (o.has_suffix && turn.back() == '\n') {
                turn.pop_back();
            }
            // Prefix and suffix are text, which would not parse among ids, so --ids-in leaves them
            // out.
            if (!o.ids_in) {
                turn = o.in_prefix + turn + o.in_suffix;
            }
            if (!prompt_ids_of(o, tok, turn, ids, err)) {
                fprintf(stderr, "%s: %s\n", prog, err.c_str());
                continue;
            }
        }
        // An empty line leaves ids empty, which means "go on". That needs something in the memory
        // already, so with nothing held the line is ignored.
        if (ids.empty() && text_run_held(s) == 0) {
            continue; // nothing to go on from
        }
        if (!text_run_feed(s, ids, err)) {
            if (!ask_restart()) {
                return 0;
            }
            // The same ids can be fed again here: outside a chat they depend on the typed line
            // alone, not on the conversation before it.
            if (!text_run_feed(s, ids, err)) {
                fprintf(stderr, "%s: the line does not fit the context of %d tokens\n", prog,
                        text_run_context(s));
                continue;
            }
        }
        if (run_turn(s, out, true) != TURN_OK) {
            return 1;
        }
    }
}

// Runs in three stages: the options, files and sizes are checked first, then the threads and the
// model are set up, and last the prompt and any conversation are run. Loading is the costly part,
// so a new check that needs only the header or the tokenizer belongs before it.
int run(int argc, char **argv) {
    options o;
    const int parsed = parse(argc, argv, o);
    if (parsed != 0) {
        return parsed == 2 ? 0 : 1;
    }
    gpt_params &params = o.params;
    std::string err;

    // everything that can fail fast, before the weights are read
    std::string prompt;
    if (!o.prompts.empty()) {
        if (o.from_file[0]) {
            if (!read_prompt(o.prompts[0], prompt, err)) {
                fprintf(stderr, "%s: %s\n", prog, err.c_str());
                return 1;
            }
        } else {
            prompt = o.prompts[0];
        }
    }
    // the model is checked once and read through that descriptor throughout
    file_descriptor model_fd;
    uint64_t model_size = 0;
    if (!open_regular_file(params.model, model_fd, model_size, err)) {
        fprintf(stderr, "%s: %s\n", prog, err.c_str());
        return 1;
    }
    // The open descriptor is passed along here, to model_read and to the loader. Opening the path
    // anew each time could pick up a different file if it were replaced in between.
    const family *fam = gpt_model_family(params.model, err, model_fd.fd);
    if (fam == nullptr) {
        fprintf(stderr, "%s: %s\n", prog, err.c_str());
        return 1;
    }
    model_info info;
    if (!model_read(params.model, *fam, info, err, model_fd.fd)) {
        fprintf(stderr, "%s: %s\n", prog, err.c_str());
        return 1;
    }
    // ids in need no tokenizer: without one the model's own vocabulary
    // gives the text of each id once it is loaded
    text_tokenizer tok;
    // True only when ids come in, no --tokenizer was given and no sidecar can be found. The
    // vocabulary size is then taken from the model's header, so that the ids can be checked before
    // loading; the tokenizer itself is filled in from the loaded model.
    const bool own_vocab = o.ids_in && o.tokenizer.empty() && access(sidecar_path(params.model).c_str(), F_OK) != 0;
    if (own_vocab) {
        tok.n_vocab = info.hp.n_vocab;
    } else if (!text_tokenizer_for_model(params.model, info.hp.n_vocab, o.tokenizer, tok, err)) {
        fprintf(stderr, "%s: %s\n", prog, err.c_str());
        return 1;
    }
    // a chat's prompt is its system message
    chat_format chat_fmt;
    // A chat template that cannot be used is found here, before the load. Without --chat, chat_fmt
    // stays as constructed.
    if (o.chat && !chat_format_load(tok, o.chat_template, chat_fmt, err)) {
        fprintf(stderr, "%s: %s\n", prog, err.c_str());
        return 1;
    }
    std::vector<int32_t> prompt_ids;
    // A chat's prompt is not encoded at this point: it goes into the conversation as plain text,
    // and prompt_ids stays empty, so no answer is generated before the user's first turn.
    if (!o.chat && !prompt_ids_of(o, tok, prompt, prompt_ids, err)) {
        fprintf(stderr, "%s: %s\n", prog, err.c_str());
        return 1;
    }
    // In interactive mode an empty prompt is fine, as the first typed line can start the text.
    if (!o.prompts.empty() && prompt_ids.empty() && !o.interactive) {
        fprintf(stderr, "%s: the prompt is empty\n", prog);
        return 1;
    }
    std::string warning;
    const int n_ctx = text_context_length(tok, o.n_ctx, model_context_limit(*fam, info.hp), warning);
    if (!warning.empty()) {
        fprintf(stderr, "%s: warning: %s\n", prog, warning.c_str());
    }
    if (n_ctx > model_context_limit(*fam, info.hp)) {
        fprintf(stderr, "%s: a context of %d tokens is more than a model of this size can hold (at most %d)\n",
                prog, n_ctx, model_context_limit(*fam, info.hp));
        return 1;
    }
    // At least one place must be left for an answer: with a context of 512 tokens a prompt of 511
    // passes and one of 512 is refused.
    if (prompt_ids.size() >= (size_t)n_ctx) {
        fprintf(stderr, "%s: the prompt of %zu tokens leaves no room for an answer in the context of %d tokens\n",
                prog, prompt_ids.size(), n_ctx);
        return 1;
    }
    if (params.n_predict == -1) {
        params.n_predict = n_ctx; // lowered to what the context leaves
    }

    // A negative seed asks for a random one. It is printed so that the run can be repeated, except
    // with --greedy, where the draw has a single candidate and the seed makes no difference.
    if (params.seed < 0) {
        params.seed = text_random_seed();
        if (!o.quiet && !o.greedy) {
            fprintf(stderr, "%s: seed = %d\n", prog, params.seed);
        }
    }
    if (o.interactive) {
        take_interrupts(); // before any thread starts
    }
    // Comes after the signal mask is set, so the threads started here inherit it. A failure is
    // reported before time is spent on the weights.
    if (!ggml_threads_reserve(params.n_threads)) {
        fprintf(stderr, "%s: cannot start %d threads\n", prog,
                params.n_threads > 0 ? params.n_threads : GGML_DEFAULT_N_THREADS);
        return 1;
    }

    // the model's own lines would mix with the text
    model_set_lines(nullptr);
    ggml_time_init();
    gpt_model model;
    const int64_t t_load_start_us = ggml_time_us();
    {
        // The inner block ends the bar's life before anything else is printed. With --quiet it is
        // given no stream.
        progress_bar bar(o.quiet ? nullptr : stderr, "loading");
        if (!gpt_model_load(model, *fam, params.model, n_ctx, bar.callback(), model_fd.fd,
                            o.kv_type)) {
            return 1; // the loader said why
        }
    }
    if (own_vocab) {
        text_tokenizer_of_vocab(model, params.model, tok);
    }
    const int64_t t_load_us = ggml_time_us() - t_load_start_us;
    if (o.interactive && interrupted()) {
        // SIGINT was blocked during the load, so a press is noticed only now. 130 is the shell's
        // convention for a program ended by it: 128 plus signal number 2.
        return 130; // Ctrl-C while loading
    }

    text_options topt;
    topt.stops = o.stops;
    topt.ignore_eos = o.ignore_eos;
    // In a chat the ids that close a turn end the answer, in addition to the stop strings.
    topt.end_ids = chat_fmt.end_of_turn;
    text_run s;
    text_run_start(s, model, tok, params, topt, prompt_ids);
    text_out out;
    out.ids = o.ids;
    out.raw = o.raw;
    int status = 0;
    // The prompt's own turn comes first and the conversation follows only if it succeeded. With no
    // prompt ids this step is passed over.
    if (!prompt_ids.empty() && run_turn(s, out, o.interactive) != TURN_OK) {
        status = 1;
    } else if (o.interactive) {
        // Left null outside a chat; converse takes that as the sign to treat lines as plain text.
        std::unique_ptr<chat_conversation> chat;
        if (o.chat) {
            chat = std::make_unique<chat_conversation>(chat_fmt, tok, prompt);
        }
        status = converse(s, o, tok, out, chat.get());
    } else if (!out.end_line(isatty(1) != 0)) {
        status = 1;
    }
    // Printed after a failed turn as well, without changing the status.
    if (!o.quiet) {
        timing(s, t_load_us);
    }
    return status;
}

} // namespace

// The SIMD setting in the environment is judged first; a refused one ends the program before the
// command line is read.
int main(int argc, char **argv) {
    if (gpt_simd_env_refused(prog)) {
        return 1;
    }
    return tool_main(prog, run, argc, argv);
}
