// Writes a model file of any family, size and weight type with deterministic
// random weights and a synthetic vocabulary.
//
//   gen_model FAMILY OUTPUT [--n_vocab N] [--n_embd N] [--n_head N] [--n_layer N]
//             [--n_rot N] [--n_mult N] [--par N] [--type f32|f16|q4_0|q4_1] [--seed N]
#include "cli.h"
#include "utils/file_io.h"
#include "models/model_file.h"
#include "utils/tool_main.h"
#include "utils/parse_number.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Goes to stdout when help was asked for and to stderr when the family or the output is not given.
void usage(FILE *out, const char *prog) {
    fprintf(out,
            "usage: %s FAMILY OUTPUT [options]\n"
            "\n"
            "FAMILY is gptj, gptneox, bloom, gpt2 or llama. A tokenizer that stood beside an older\n"
            "model at OUTPUT (OUTPUT.tokenizer.json) is removed: it is not this model's.\n"
            "A missing last directory of OUTPUT is created.\n"
            "\n"
            "options:\n"
            "  --n_vocab N   tokens (default 300)\n"
            "  --n_embd N    hidden width (default 64)\n"
            "  --n_head N    attention heads (default 4)\n"
            "  --n_layer N   blocks (default 2)\n"
            "  --n_rot N     rotated dimensions per head, gptj and gptneox (default 8)\n"
            "  --n_mult N    feed-forward rounding multiple, bloom (default 32)\n"
            "  --par N       use_parallel_residual, gptneox (default 1)\n"
            "  --type T      weight type: f32, f16, q4_0 or q4_1 (default f32)\n"
            "  --seed N      seed of the weights (default 1)\n"
            "  -h, --help    this text\n"
            "  --version     the version and the kernel level\n",
            prog);
}

// Accepts a whole decimal number within lo..hi. errno is cleared first because strtoll sets it on
// overflow but does not reset it on success. An empty string leaves end at s and is refused, and
// so is "12x", where end stops at the x. v is written even when the result is false, so callers
// must look at the result first.
bool parse_int(const char *s, long long lo, long long hi, long long &v) {
    char *end = nullptr;
    errno = 0;
    v = strtoll(s, &end, 10);
    return errno == 0 && end != s && *end == '\0' && v >= lo && v <= hi;
}

int run(int argc, char **argv) {
    // (no value of an option is spelt like these)
    for (int i = 1; i < argc; i++) {
        // Help and version are looked for among all the arguments before any other check, so they
        // work even when the rest of the command line is wrong or incomplete.
        if (tool_help_option(argv[i])) {
            usage(stdout, argv[0]);
            return 0;
        }
        if (tool_version_option(argv[i])) {
            return tool_print_version("gen_model");
        }
    }
    // The first two places belong to FAMILY and OUTPUT, so an option found there is reported by
    // name. This runs before the count is checked: a lone "--seed" is named as an option instead
    // of getting the whole usage text.
    for (int i = 1; i < argc && i < 3; i++) {
        if (argv[i][0] == '-' && argv[i][1] != '\0') {
            fprintf(stderr, "%s: %s\n", argv[0], tool_unknown_option(argv[i]).c_str());
            return 1;
        }
    }
    if (argc < 3) {
        usage(stderr, argv[0]);
        return 1;
    }

    model_spec spec;
    spec.fam = family_find(argv[1]);
    if (spec.fam == nullptr) {
        fprintf(stderr, "%s: unknown family %s (%s)\n", argv[0], in_quotes(argv[1]).c_str(),
                family_names_text().c_str());
        return 1;
    }
    // the family's own values (GPT-2's positions, LLaMA's rotary base and
    // norm epsilon, ...) from its tiny header; then the options' defaults
    model_hparams &hp = spec.hp;
    // The whole header is copied first and the defaults are laid over it; in the opposite order
    // the copy would wipe them out.
    hp = spec.fam->tiny;
    hp.n_vocab = 300;
    hp.n_embd = 64;
    hp.n_head = 4;
    hp.n_layer = 2;
    hp.n_rot = 8;
    hp.n_mult = 32;
    hp.use_parallel_residual = 1;
    hp.f16 = MODEL_F32;
    const std::string out = argv[2];
    // Each row ties an option to the header field it sets, through a pointer to member. For
    // "--n_embd 128" the search below leaves value pointing at n_embd, and the assignment at the
    // end of the loop stores 128 there. A new int32_t field needs one more row and a line in the
    // usage text.
    const struct {
        const char *option;
        int32_t model_hparams::*value;
    } fields[] = {{"--n_vocab", &model_hparams::n_vocab}, {"--n_embd", &model_hparams::n_embd},
                  {"--n_head", &model_hparams::n_head},   {"--n_layer", &model_hparams::n_layer},
                  {"--n_rot", &model_hparams::n_rot},     {"--n_mult", &model_hparams::n_mult},
                  {"--par", &model_hparams::use_parallel_residual}};

    // Options come in pairs, a name and its value, hence the step of two. A repeated option
    // overwrites the earlier value, so the last one counts.
    for (int i = 3; i < argc; i += 2) {
        const std::string opt = argv[i];
        int32_t model_hparams::*value = nullptr;
        for (const auto &f : fields) {
            if (opt == f.option) {
                value = f.value;
            }
        }
        const bool is_seed = opt == "--seed", is_type = opt == "--type";
        if (value == nullptr && !is_seed && !is_type) {
            fprintf(stderr, "%s: %s\n", argv[0], tool_unknown_option(opt).c_str());
            return 1;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "%s: option %s needs a value\n", argv[0], gpt_quote_text(opt).c_str());
            return 1;
        }
        const char *val = argv[i + 1];
        if (is_type) {
            if (!model_type_from_name(val, hp.f16)) {
                fprintf(stderr, "%s: unknown weight type %s\n", argv[0], in_quotes(val).c_str());
                return 1;
            }
            // A type is a word, so it must not reach the number parser below.
            continue;
        }
        long long v = 0;
        // The seed may span the unsigned 32-bit range, 0 to 4294967295, while the header fields
        // are int32_t. The bounds make both casts below lossless: 2147483648 is taken as a seed
        // but refused for --n_vocab. Whether a size makes sense for the family is left to
        // model_spec_valid.
        if (!parse_int(val, is_seed ? 0 : INT32_MIN, is_seed ? (long long)UINT32_MAX : INT32_MAX,
                       v)) {
            fprintf(stderr, "%s: bad value %s for %s\n", argv[0], in_quotes(val).c_str(),
                    gpt_quote_text(opt).c_str());
            return 1;
        }
        if (is_seed) {
            spec.seed = (uint64_t)v;
        } else {
            hp.*value = (int32_t)v;
        }
    }

    // every size is checked before one is formed
    std::string why;
    if (!model_spec_valid(spec, why)) {
        fprintf(stderr, "%s: %s\n", argv[0], gpt_quote_text(why).c_str());
        return 1;
    }
    // the file appears under its name only once it is complete
    output_file file;
    if (!file.open(out, {}, why)) {
        fprintf(stderr, "%s: %s\n", argv[0], why.c_str());
        return 1;
    }
    model_sink sink;
    sink.f = file.stream();
    model_write_spec(sink, spec);
    // Write errors are gathered in the sink and looked at once, after the whole model. Returning
    // here skips commit, so an incomplete file does not take the output's name.
    if (!sink.ok) {
        fprintf(stderr, "%s: %s\n", argv[0], file.write_error().c_str());
        return 1;
    }
    if (!file.commit(why)) {
        fprintf(stderr, "%s: %s\n", argv[0], why.c_str());
        return 1;
    }
    // a tokenizer beside an older model at the output is not this model's
    const std::string stale = sidecar_path(out);
    // This comes after the commit, so a failed run leaves an older model together with its
    // tokenizer. Finding no such file is the ordinary case and passes silently; another error
    // fails the run, because a tokenizer left there would be paired with the new model.
    if (unlink(stale.c_str()) == 0) {
        fprintf(stderr, "%s: note: removed %s, the tokenizer of the model that was at %s\n", argv[0],
                in_quotes(stale).c_str(), in_quotes(out).c_str());
    } else if (errno != ENOENT) {
        fprintf(stderr, "%s: cannot remove %s, the tokenizer of the model that was at %s: %s\n", argv[0],
                in_quotes(stale).c_str(), in_quotes(out).c_str(), strerror(errno));
        return 1;
    }
    return 0;
}

} // namespace

// The environment's SIMD setting is judged before anything else, so a refused one ends the program
// before an argument is read.
int main(int argc, char **argv) {
    if (gpt_simd_env_refused(argv[0])) {
        return 1;
    }
    return tool_main(argv[0], run, argc, argv);
}
