// quantize: an f32 or f16 model file -> the same model with 4-bit weight matrices.
#include "cli.h"
#include "utils/file_io.h"
#include "utils/progress.h"
#include "checkpoint/quantize_model.h"
#include "utils/tool_main.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Turns the command line into one call of quantize_model, which does the work on the files. run
// gathers the operands, takes off a leading model type when there are four, maps the format's name
// to its constant and passes a progress bar's callback along. Without a model type the family
// stays null, and finding it is left to quantize_model. The operands' number, the type and the
// format are checked before that call.
static void usage(FILE *out, const char *prog) {
    fprintf(out,
            "usage: %s [MODEL_TYPE] INPUT_FILE OUTPUT_FILE q4_0|q4_1\n"
            "\n"
            "The weight matrices are quantized (their rows must be multiples of 32\n"
            "elements), vectors stay f32. The model type (gptj, gptneox, bloom, gpt2 or llama, as for\n"
            "main) is found from the file's tensors; one that is given must be the\n"
            "file's. The tokenizer beside the input (INPUT_FILE.tokenizer.json) is copied\n"
            "beside the output. A missing last directory of OUTPUT_FILE is created.\n"
            "\n"
            "  -h, --help   this text\n"
            "  --version    the version and the kernel level\n",
            prog);
}

static int run(int argc, char **argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (tool_help_option(a)) {
            usage(stdout, argv[0]);
            return 0;
        }
        if (tool_version_option(a)) {
            return tool_print_version("quantize");
        }
        // A lone "-" is kept as an operand. A file whose name begins with a dash has to be given
        // with a path, such as ./-name.
        if (a.size() > 1 && a[0] == '-') {
            fprintf(stderr, "quantize: %s\n", tool_unknown_option(a).c_str());
            return 1;
        }
        args.push_back(a);
    }
    if (args.size() != 3 && args.size() != 4) {
        usage(stderr, argv[0]);
        return 1;
    }
    const family *fam = nullptr;
    if (args.size() == 4) {
        fam = family_find(args[0]);
        if (fam == nullptr) {
            fprintf(stderr, "quantize: unknown model type %s (%s)\n", in_quotes(args[0]).c_str(),
                    family_names_text().c_str());
            return 1;
        }
        // Moves the other operands up, so input, output and format are args[0], args[1] and
        // args[2] with or without a type.
        args.erase(args.begin());
    }
    int32_t qtype;
    // The digits 2 and 3 are accepted as second spellings of q4_0 and q4_1.
    if (args[2] == "q4_0" || args[2] == "2") {
        qtype = MODEL_Q4_0;
    } else if (args[2] == "q4_1" || args[2] == "3") {
        qtype = MODEL_Q4_1;
    } else {
        fprintf(stderr, "quantize: unknown type %s (q4_0 or q4_1)\n", in_quotes(args[2]).c_str());
        return 1;
    }
    std::string err;
    progress_bar bar(stderr, "quantize");
    if (!quantize_model(args[0], args[1], fam, qtype, stdout, err, bar.callback())) {
        // The bar and the message share stderr, so the bar is finished before the message is
        // printed.
        bar.finish();
        fprintf(stderr, "quantize: %s\n", err.c_str());
        return 1;
    }
    return 0;
}

int main(int argc, char **argv) {
    if (gpt_simd_env_refused("quantize")) {
        return 1;
    }
    return tool_main("quantize", run, argc, argv);
}
