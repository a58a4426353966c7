// convert: a published checkpoint directory -> the engine's model file.
#include "checkpoint/checkpoint.h"
#include "utils/file_io.h"
#include "utils/progress.h"
#include "utils/tool_main.h"

#include <cstdio>
#include <cstring>
#include <string>

static void usage(const char *prog) {
    fprintf(stderr,
            "usage: %s CHECKPOINT_DIR OUTPUT_FILE [f32|f16]\n"
            "       %s --family CHECKPOINT_DIR\n"
            "\n"
            "Converts a GPT-J, GPT-NeoX or BLOOM checkpoint (config.json, *.safetensors,\n"
            "tokenizer.json or vocab.json + merges.txt) into a model file; the weight\n"
            "matrices are stored as f16 (default) or f32. The tokenizer and the end-of-text\n"
            "id go beside it, into OUTPUT_FILE.tokenizer.json, for generate. --family prints\n"
            "the model type word to run the converted file with.\n",
            prog, prog);
}

static int run(int argc, char **argv) {
    if (argc == 2 && (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help"))) {
        usage(argv[0]);
        return 0;
    }
    std::string err;
    if (argc == 3 && !strcmp(argv[1], "--family")) {
        const family *f = nullptr;
        if (!checkpoint_family(argv[2], f, err)) {
            fprintf(stderr, "convert: %s\n", err.c_str());
            return 1;
        }
        printf("%s\n", f->name);
        return 0;
    }
    if (argc != 3 && argc != 4) {
        usage(argv[0]);
        return 1;
    }
    int32_t ftype = MODEL_F16;
    if (argc == 4) {
        if (!strcmp(argv[3], "f32")) {
            ftype = MODEL_F32;
        } else if (strcmp(argv[3], "f16") != 0) {
            fprintf(stderr, "convert: unknown weight type %s (f32 or f16)\n", in_quotes(argv[3]).c_str());
            return 1;
        }
    }
    progress_bar bar(stderr, "convert");
    if (!convert_checkpoint(argv[1], argv[2], ftype, stdout, err, bar.callback())) {
        bar.finish();
        fprintf(stderr, "convert: %s\n", err.c_str());
        return 1;
    }
    return 0;
}

int main(int argc, char **argv) { return tool_main("convert", run, argc, argv); }
