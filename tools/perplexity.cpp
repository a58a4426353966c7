// perplexity: how well a model predicts a text, by fixed-length sliding
// windows. The text's tokens are cut into windows of CTX tokens that start
// STRIDE tokens apart (the last one ends with the text); each window is a
// fresh sequence, and only its new tokens (those after the end of the window
// before it) are scored, each from the tokens before it in its window. Every
// token but the first is scored once; the perplexity is exp of their mean
// negative log-likelihood.
#include "cli.h"
#include "driver.h"
#include "ggml.h"
#include "text/text_run.h"
#include "text/text_tokenizer.h"
#include "utils/file_io.h"
#include "utils/parse_number.h"
#include "utils/tool_main.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Scores a text in a single call of run: parse fills the options, the text and the facts about the
// model are checked before the weights are loaded, and the ids are then evaluated window by
// window. The logits of a window are gathered from passes of at most batch tokens into one buffer,
// and token_nll scores each token with the row of the position before it. nll_sum and n_scored
// carry over from window to window and give the mean at the end. A step that fails ends run with
// status 1.
const char *const prog = "perplexity";

// A text (or list of ids) holds at most this much.
constexpr uint64_t text_limit = 256u << 20;

// The window and thread defaults are filled in from the code, but the batch default of 512 is
// written out in the text: it has to change together with options::batch.
void usage(FILE *out, const char *argv0) {
    fprintf(out,
            "usage: %s -m MODEL -f TEXT [options]\n"
            "\n"
            "The perplexity of the text in TEXT under the model, by sliding windows of CTX\n"
            "tokens that start STRIDE tokens apart; in each window only the tokens after\n"
            "the previous window are scored.\n"
            "\n"
            "options:\n"
            "  -h, --help            show this help message and exit\n"
            "  --version             the version and the kernel level\n"
            "  -m FNAME, --model FNAME\n"
            "                        model file (required)\n"
            "  -f FILE               the text (required)\n"
            "  -c N, --ctx-size N    window length in tokens (default: the context the\n"
            "                        model was trained with, else %d)\n"
            "  --stride N            tokens between window starts, 1 ... CTX (default: CTX / 2)\n"
            "  -t N, --threads N     number of threads to use during computation (default: %d)\n"
            "  -b N, --batch_size N  tokens evaluated in one pass, at most (default: 512)\n"
            "  --kv-type T           key/value memory type: f32 (default) or f16, half the\n"
            "                        memory and its reads; f16's figures differ slightly\n"
            "  --tokenizer PATH      a checkpoint directory, tokenizer.json or sidecar to use\n"
            "                        instead of MODEL.tokenizer.json\n"
            "  --ids                 FILE holds token ids (decimal, separated by white space)\n"
            "                        instead of text; no tokenizer is needed\n"
            "  --logits OUT          also write the logits of every position of the first\n"
            "                        window to OUT: float32, one row of n_vocab per position\n"
            "  --json                print one JSON object instead of the lines\n",
            argv0, text_default_n_ctx, gpt_default_n_threads());
}

// Zero in ctx and stride means that the option was not given; parse_count refuses 0 for both, so
// run can tell a default from a choice. An empty string means the same for the four names.
struct options {
    std::string model, text, tokenizer, logits;
    int ctx = 0, stride = 0, threads = gpt_default_n_threads(), batch = 512;
    ggml_type kv_type = GGML_TYPE_F32;
    bool ids = false, json = false;
};

// out is written only on success, and lo and hi are themselves allowed. For --stride, with the
// range 1 to 1048576, "0" is a number but falls to v < lo.
bool parse_count(const std::string &opt, const std::string &text, int lo, int hi, int &out) {
    int32_t v = 0;
    if (gpt_parse_int32(text, v) != gpt_number_status::ok || v < lo || v > hi) {
        fprintf(stderr, "%s: %s must be a whole number from %d to %d, not %s\n", prog, opt.c_str(),
                lo, hi, gpt_quote_text(text).c_str());
        return false;
    }
    out = v;
    return true;
}

// 0: go on, 1: a bad command line, 2: help was shown.
int parse(int argc, char **argv, options &o) {
    // Arguments are handled in order, and help or version ends the scan at once: in "--help
    // --bogus" the unknown option is never looked at, in "--bogus --help" it is refused first.
    // When an option is repeated, the last value stays.
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (tool_help_option(a)) {
            usage(stdout, argv[0]);
            return 2;
        }
        if (tool_version_option(a)) {
            tool_print_version(prog);
            return 2;
        }
        if (a == "--ids") {
            o.ids = true;
            continue;
        }
        if (a == "--json") {
            o.json = true;
            continue;
        }
        // Tested before the value is, so an unknown option at the end of the line is reported as
        // unknown and not as lacking a value. A name added here needs a branch of its own below,
        // because the final else reads whatever is left as the batch size.
        const bool known = a == "-m" || a == "--model" || a == "-f" || a == "-c" ||
                           a == "--ctx-size" || a == "--stride" || a == "-t" || a == "--threads" ||
                           a == "-b" || a == "--batch_size" || a == "--tokenizer" || a == "--logits" ||
                           a == "--kv-type";
        if (!known) {
            fprintf(stderr, "%s: %s\n", prog, tool_unknown_option(a).c_str());
            return 1;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "%s: %s needs a value\n", prog, a.c_str());
            return 1;
        }
        // The value is taken as it stands, even with a dash in front: "-m --json" makes "--json"
        // the model's name. The ++i keeps the loop from reading it again as an option.
        const std::string v = argv[++i];
        bool ok = true;
        if (a == "-m" || a == "--model") {
            o.model = v;
        } else if (a == "-f") {
            o.text = v;
        } else if (a == "--tokenizer") {
            o.tokenizer = v;
        } else if (a == "--logits") {
            o.logits = v;
        } else if (a == "--kv-type") {
            std::string why;
            ok = model_memory_type(v, o.kv_type, why);
            if (!ok) {
                fprintf(stderr, "%s: %s\n", prog, why.c_str());
            }
        } else if (a == "-c" || a == "--ctx-size") {
            // The least window is 2 because a window's first token has nothing before it: with 1
            // token, first would be begin + 1 = end and nothing would be scored.
            ok = parse_count(a, v, 2, 1 << 20, o.ctx);
        } else if (a == "--stride") {
            // Whether the stride fits the window is left to run, as the window's length is not
            // known until the model has been looked at.
            ok = parse_count(a, v, 1, 1 << 20, o.stride);
        } else if (a == "-t" || a == "--threads") {
            ok = parse_count(a, v, 1, gpt_max_threads, o.threads);
        } else {
            ok = parse_count(a, v, 1, 1 << 16, o.batch);
        }
        if (!ok) {
            return 1;
        }
    }
    // Checked after the loop, so the order of the options does not matter. An empty value counts
    // as missing, and when both are missing only the model is named.
    if (o.model.empty() || o.text.empty()) {
        fprintf(stderr, "%s: %s is required (see --help)\n", prog, o.model.empty() ? "-m MODEL" : "-f TEXT");
        return 1;
    }
    return 0;
}

// Ids written as decimal digits separated by white space, each below n_vocab.
bool parse_ids(const std::string &text, const std::string &path, int32_t n_vocab,
               std::vector<int32_t> &ids, std::string &err) {
    // i stands at white space or at the start of a word, and j runs to the word's end: "12 7"
    // gives the words [0, 2) and [3, 4), so the ids 12 and 7. A text without words succeeds with
    // no ids, which run then refuses.
    size_t i = 0;
    while (i < text.size()) {
        // The cast is needed where char is signed: a byte above 127 would be negative, and isspace
        // is undefined for negative values other than EOF.
        if (isspace((unsigned char)text[i])) {
            i++;
            continue;
        }
        size_t j = i;
        while (j < text.size() && !isspace((unsigned char)text[j])) {
            j++;
        }
        const std::string word = text.substr(i, j - i);
        int32_t id = 0;
        // Refusing everything but digits also refuses a sign, so the upper bound is the only range
        // test needed. With n_vocab = 100, "99" passes while "100" and "-1" do not.
        const bool digits = word.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || gpt_parse_int32(word, id) != gpt_number_status::ok || id >= n_vocab) {
            err = in_quotes(path) + " holds " + gpt_quote_text(word) + ", which is no id of the model (0 ... " +
                  std::to_string(n_vocab - 1) + ")";
            return false;
        }
        ids.push_back(id);
        i = j;
    }
    return true;
}

// The negative log-likelihood of target under the scores of one position,
// in double precision: log(sum(exp(x - max))) + max - x[target].
double token_nll(const float *x, int n_vocab, int32_t target) {
    // Taking the largest score off first keeps exp in range: for finite scores every exponent is 0
    // or less and the sum is at least 1, while exp of a raw score of 800 would overflow a double.
    // Two equal scores of 0 give top = 0, sum = 2 and a result of log 2, about 0.693, which is a
    // perplexity of 2. n_vocab must be at least 1 and target within 0 ... n_vocab - 1.
    double top = x[0];
    for (int i = 1; i < n_vocab; i++) {
        top = std::max(top, (double)x[i]);
    }
    double sum = 0.0;
    for (int i = 0; i < n_vocab; i++) {
        sum += std::exp((double)x[i] - top);
    }
    return std::log(sum) + top - (double)x[target];
}

int run(int argc, char **argv) {
    options o;
    const int parsed = parse(argc, argv, o);
    if (parsed != 0) {
        return parsed == 2 ? 0 : 1;
    }
    std::string err;

    // everything that can fail fast, before the weights are read
    std::string text;
    if (!read_regular_file(o.text, text_limit, text, err)) {
        fprintf(stderr, "%s: %s\n", prog, err.c_str());
        return 1;
    }
    // The one descriptor is handed to gpt_model_family, model_read and gpt_model_load, which lets
    // them work on the same open file even if the path comes to name another one meanwhile. It has
    // to stay open until the load is done.
    file_descriptor model_fd;
    uint64_t model_size = 0;
    if (!open_regular_file(o.model, model_fd, model_size, err)) {
        fprintf(stderr, "%s: %s\n", prog, err.c_str());
        return 1;
    }
    const family *fam = gpt_model_family(o.model, err, model_fd.fd);
    if (fam == nullptr) {
        fprintf(stderr, "%s: %s\n", prog, err.c_str());
        return 1;
    }
    model_info info;
    if (!model_read(o.model, *fam, info, err, model_fd.fd)) {
        fprintf(stderr, "%s: %s\n", prog, err.c_str());
        return 1;
    }
    // The length of a row in the logits buffers below, and the bound for the ids that parse_ids
    // accepts.
    const int n_vocab = info.hp.n_vocab;
    // ids need no tokenizer, but the model's sidecar still tells its context
    std::vector<int32_t> ids;
    text_tokenizer tok;
    // A failure is not yet an error: it counts only when the input is text. With --ids the message
    // left in err is dropped, or replaced by that of parse_ids.
    const bool have_tok = text_tokenizer_for_model(o.model, n_vocab, o.tokenizer, tok, err);
    // True on failure, whichever source is used. For text, !have_tok is tested first, so
    // text_encode does not run on a tokenizer that failed to load and err still tells why it did.
    if (o.ids ? !parse_ids(text, o.text, n_vocab, ids, err) : !have_tok || !text_encode(tok, text, ids, err)) {
        fprintf(stderr, "%s: %s\n", prog, err.c_str());
        return 1;
    }
    // A single token has no token before it to be scored from: n_scored would stay 0 and the mean
    // would be 0 / 0.
    if (ids.size() < 2) {
        fprintf(stderr, "%s: %s holds %zu token%s: at least 2 are needed to score one\n", prog,
                in_quotes(o.text).c_str(), ids.size(), ids.size() == 1 ? "" : "s");
        return 1;
    }
    // the window, chosen as generate chooses its context; a sidecar that is
    // not the model's tells no trained length
    if (!have_tok) {
        // Reached only with --ids, as text without a tokenizer was refused above. The fresh object
        // keeps whatever the failed load left in tok out of the choice of the window.
        tok = text_tokenizer();
    }
    const int limit = model_context_limit(*fam, info.hp);
    std::string warning;
    const int ctx = text_context_length(tok, o.ctx, limit, warning);
    if (!warning.empty()) {
        fprintf(stderr, "%s: warning: %s\n", prog, warning.c_str());
    }
    if (ctx > limit) {
        fprintf(stderr, "%s: a context of %d tokens is more than a model of this size can hold (at most %d)\n",
                prog, ctx, limit);
        return 1;
    }
    // With ctx = 8 the default stride is 4: the second window holds tokens 4 ... 11 and scores 8
    // ... 11, with 4 ... 7 as context. The max keeps the stride at 1 or more, without which begin
    // would not move on.
    const int stride = o.stride > 0 ? o.stride : std::max(1, ctx / 2);
    // Compared with ctx and not with the shortened n_ctx. When the text is shorter than ctx, the
    // first window already reaches its end, so a stride longer than the text does no harm.
    if (stride > ctx) {
        fprintf(stderr, "%s: --stride %d is longer than the window of %d tokens: tokens between windows would go unscored\n",
                prog, stride, ctx);
        return 1;
    }
    // a context longer than the text is only as long as the text
    const int n = (int)std::min<size_t>(ids.size(), (size_t)INT32_MAX);
    // With 100 tokens and a context of 2048, n_ctx is 100 and there is one window.
    const int n_ctx = std::min(ctx, n);

    output_file logits_out;
    // Opened ahead of the load so that an OUT that cannot be opened is refused before the slow
    // steps. It is written and committed after the first window.
    if (!o.logits.empty() && !logits_out.open(o.logits, {o.model, o.text}, err)) {
        fprintf(stderr, "%s: %s\n", prog, err.c_str());
        return 1;
    }
    if (!ggml_threads_reserve(o.threads)) {
        fprintf(stderr, "%s: cannot start %d threads\n", prog, o.threads);
        return 1;
    }

    // the model's own lines would mix with the figures
    model_set_lines(nullptr);
    // ggml's clock has to be set up before ggml_time_us is used for the speed figures.
    ggml_time_init();
    gpt_model model;
    // No window below is longer than the n_ctx given here: n_past plus the tokens of a pass comes
    // to at most end - begin.
    if (!gpt_model_load(model, *fam, o.model, n_ctx, nullptr, model_fd.fd, o.kv_type)) {
        return 1; // the loader said why
    }

    // the windows: [begin, end), scoring the tokens from max(prev_end, begin + 1)
    int n_windows = 0;
    int64_t n_evaluated = 0;
    // Steps through the windows without evaluating them, to have the totals for the progress line
    // and the speed. With n = 10, n_ctx = 4 and stride = 2 they are [0, 4), [2, 6), [4, 8) and [6,
    // 10): 4 windows, 16 tokens evaluated, 9 scored. The scoring loop has to step in the same way
    // or the totals will not fit it.
    for (int begin = 0, end = 0; end < n; begin += stride) {
        end = std::min(begin + n_ctx, n);
        n_windows++;
        n_evaluated += end - begin;
    }

    const bool progress = !o.json && isatty(2) != 0;
    const int64_t t_start_us = ggml_time_us();
    double nll_sum = 0.0;
    int64_t n_scored = 0, done = 0;
    size_t mem_per_token = 0;
    std::vector<float> window_logits, chunk_logits;
    int window = 0;
    // The condition looks at prev_end, which is set at the end of the body, so the window that
    // reaches n is still scored before the loop stops.
    for (int begin = 0, prev_end = 0; prev_end < n; begin += stride, window++) {
        const int end = std::min(begin + n_ctx, n);
        // For the window [2, 6) after one that ended at 4 this is max(4, 3) = 4: tokens 4 and 5
        // are scored, 2 and 3 are context. In the first window begin + 1 is the larger, since
        // token 0 has nothing before it.
        const int first = std::max(prev_end, begin + 1); // the first token scored
        // logits of the positions begin ... end - 1 as a fresh sequence, in
        // passes of at most o.batch tokens; kept: the rows that score a token
        // (every row of the first window when they are written out)
        const int keep_from = window == 0 && !o.logits.empty() ? begin : first - 1;
        // Token t is scored from row t - 1, which is why the kept rows begin one before first:
        // first = 4 and end = 6 keep the rows 3, 4 and 5. The size is worked out in size_t, as
        // rows times n_vocab could overflow an int.
        window_logits.assign((size_t)(end - keep_from) * n_vocab, 0.0f);
        // A window of 1200 tokens with a batch of 512 takes passes that start at 0, 512 and 1024,
        // the last with 176 tokens. They must run in this order, because each continues the
        // sequence of the passes before it.
        for (int at = begin; at < end; at += o.batch) {
            const int stop = std::min(at + o.batch, end);
            const std::vector<gpt_vocab::id> part(ids.begin() + at, ids.begin() + stop);
            std::vector<eval_input> seqs(1);
            // seqs holds pointers to part and chunk_logits, so both have to live until the
            // evaluation returns.
            seqs[0].ids = &part;
            // Counted from the window's start, not the text's: 0 in the first pass starts the
            // sequence afresh.
            seqs[0].n_past = at - begin;
            seqs[0].every_position = &chunk_logits;
            std::vector<std::vector<float>> last;
            if (!gpt_model_eval(model, o.threads, seqs, last, mem_per_token)) {
                return 1; // the pass said why
            }
            // Row p lies at p - at in the pass and at p - keep_from in the window. A pass that
            // ends before keep_from copies nothing, but it is still evaluated as context for the
            // later ones.
            for (int p = std::max(at, keep_from); p < stop; p++) {
                memcpy(window_logits.data() + (size_t)(p - keep_from) * n_vocab,
                       chunk_logits.data() + (size_t)(p - at) * n_vocab, sizeof(float) * n_vocab);
            }
        }
        for (int t = first; t < end; t++) {
            // t - 1 is never below keep_from, since t starts at first and keep_from is at most
            // first - 1.
            nll_sum += token_nll(window_logits.data() + (size_t)(t - 1 - keep_from) * n_vocab, n_vocab, ids[t]);
        }
        n_scored += end - first;
        done += end - begin;
        if (window == 0 && !o.logits.empty()) {
            // keep_from was begin for this window, so the buffer holds exactly this many floats: 4
            // positions with n_vocab = 1000 make 4000 floats, or 16000 bytes.
            const size_t count = (size_t)(end - begin) * n_vocab;
            if (fwrite(window_logits.data(), sizeof(float), count, logits_out.stream()) != count) {
                fprintf(stderr, "%s: %s\n", prog, logits_out.write_error().c_str());
                return 1;
            }
            // Does not wait for the later windows: if one of them fails, OUT has already been
            // committed.
            if (!logits_out.commit(err)) {
                fprintf(stderr, "%s: %s\n", prog, err.c_str());
                return 1;
            }
        }
        if (progress) {
            // The \r returns to the start of the line and \033[K clears what is left of a longer
            // line before.
            fprintf(stderr, "\r%s: window %d/%d, %lld/%lld tokens, perplexity so far %.4f\033[K", prog,
                    window + 1, n_windows, (long long)done, (long long)n_evaluated,
                    std::exp(nll_sum / (double)n_scored));
        }
        prev_end = end;
    }
    const double seconds = (double)(ggml_time_us() - t_start_us) / 1e6;
    if (progress) {
        fprintf(stderr, "\r\033[K");
    }

    // The mean is over the scored tokens, not over n: a sum of 18 over 9 tokens gives 2, and a
    // perplexity of about 7.389.
    const double nll = nll_sum / (double)n_scored;
    const double ppl = std::exp(nll);
    // Tokens count as often as they were evaluated, so the overlap of the windows is part of the
    // rate; loading the model is not part of the time.
    const double rate = seconds > 0.0 ? (double)n_evaluated / seconds : 0.0;
    if (o.json) {
        // ctx is the length used, already cut to that of the text, which may be less than the -c
        // given. nlohmann::json writes a number that is not finite as null.
        nlohmann::json j = {
            {"perplexity", ppl},     {"nll", nll},          {"tokens", n},
            {"scored", n_scored},    {"windows", n_windows}, {"ctx", n_ctx},
            {"stride", stride},      {"evaluated", n_evaluated},
            {"seconds", seconds},    {"tokens_per_second", rate},
        };
        printf("%s\n", j.dump().c_str());
    } else {
        printf("perplexity: %.4f over %lld scored tokens (%d windows of %d tokens, stride %d)\n", ppl,
               (long long)n_scored, n_windows, n_ctx, stride);
        printf("speed: %.1f tokens/s (%lld tokens evaluated in %.2f s on %d threads)\n", rate,
               (long long)n_evaluated, seconds, o.threads);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (gpt_simd_env_refused(prog)) {
        return 1;
    }
    return tool_main(prog, run, argc, argv);
}
