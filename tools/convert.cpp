// convert: a published checkpoint directory -> the engine's model file.
#include "checkpoint/checkpoint.h"
#include "utils/file_io.h"
#include "utils/progress.h"
#include "utils/tool_main.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The stream is a parameter because the same text answers a request for help on stdout, with exit
// status 0, and a wrong number of arguments on stderr, with status 1.
static void usage(FILE *out, const char *prog) {
    fprintf(out,
            "usage: %s CHECKPOINT_DIR OUTPUT_FILE [f32|f16]\n"
            "       %s --family CHECKPOINT_DIR\n"
            "\n"
            "Converts a GPT-J, GPT-NeoX or BLOOM checkpoint (config.json, *.safetensors,\n"
            "tokenizer.json or vocab.json + merges.txt) into a model file; the weight\n"
            "matrices are stored as f16 (default) or f32. The tokenizer and the end-of-text\n"
            "id go beside it, into OUTPUT_FILE.tokenizer.json, for generate. A missing\n"
            "last directory of OUTPUT_FILE is created. --family prints the model type\n"
            "word to run the converted file with.\n"
            "\n"
            "  -h, --help   this text\n"
            "  --version    the version and the kernel level\n",
            prog, prog);
}

// Options may stand anywhere among the arguments; what is left over is collected in order and its
// count decides the action. One argument with --family prints a word, two or three without it
// convert, and the rest gets the usage text.
static int run(int argc, char **argv) {
    bool family_only = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (tool_help_option(a)) {
            usage(stdout, argv[0]);
            return 0;
        }
        if (tool_version_option(a)) {
            return tool_print_version("convert");
        }
        if (a == "--family") {
            family_only = true;
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" does not come here: it has one character, so it is kept as an ordinary
            // argument.
            fprintf(stderr, "convert: %s\n", tool_unknown_option(a).c_str());
            return 1;
        } else {
            args.push_back(a);
        }
    }
    std::string err;
    if (family_only && args.size() == 1) {
        const family *f = nullptr;
        if (!checkpoint_family(args[0], f, err)) {
            fprintf(stderr, "convert: %s\n", err.c_str());
            return 1;
        }
        // Only the bare word goes to stdout, so a script can capture it; errors go to stderr.
        printf("%s\n", f->name);
        return 0;
    }
    if (family_only || (args.size() != 2 && args.size() != 3)) {
        usage(stderr, argv[0]);
        return 1;
    }
    int32_t ftype = MODEL_F16;
    if (args.size() == 3) {
        if (args[2] == "f32") {
            ftype = MODEL_F32;
        } else if (args[2] != "f16") {
            fprintf(stderr, "convert: unknown weight type %s (f32 or f16)\n", in_quotes(args[2]).c_str());
            return 1;
        }
    }
    progress_bar bar(stderr, "convert");
    if (!convert_checkpoint(args[0], args[1], ftype, stdout, err, bar.callback())) {
        // The bar draws on stderr too, so it is finished before the message is written there.
        bar.finish();
        fprintf(stderr, "convert: %s\n", err.c_str());
        return 1;
    }
    return 0;
}

int main(int argc, char **argv) { return tool_main("convert", run, argc, argv); }
