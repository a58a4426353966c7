// quantize: an f32 or f16 model file -> the same model with 4-bit weight matrices.
#include "cli.h"
#include "utils/file_io.h"
#include "utils/progress.h"
#include "checkpoint/quantize_model.h"
#include "utils/tool_main.h"

#include <cstdio>
#include <cstring>
#include <string>

static void usage(const char *prog) {
    fprintf(stderr,
            "usage: %s MODEL_TYPE INPUT_FILE OUTPUT_FILE q4_0|q4_1\n"
            "\n"
            "MODEL_TYPE is gptj, gptneox or bloom, as for main. The weight matrices are\n"
            "quantized (their rows must be multiples of 32 elements), vectors stay f32.\n"
            "The tokenizer beside the input (INPUT_FILE.tokenizer.json) is copied beside\n"
            "the output.\n",
            prog);
}

static int run(int argc, char **argv) {
    if (argc == 2 && (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help"))) {
        usage(argv[0]);
        return 0;
    }
    if (argc != 5) {
        usage(argv[0]);
        return 1;
    }
    const family *fam = family_find(argv[1]);
    if (fam == nullptr) {
        fprintf(stderr, "quantize: unknown model type %s (%s)\n", in_quotes(argv[1]).c_str(),
                family_names_text().c_str());
        return 1;
    }
    int32_t qtype;
    if (!strcmp(argv[4], "q4_0") || !strcmp(argv[4], "2")) {
        qtype = MODEL_Q4_0;
    } else if (!strcmp(argv[4], "q4_1") || !strcmp(argv[4], "3")) {
        qtype = MODEL_Q4_1;
    } else {
        fprintf(stderr, "quantize: unknown type %s (q4_0 or q4_1)\n", in_quotes(argv[4]).c_str());
        return 1;
    }
    std::string err;
    progress_bar bar(stderr, "quantize");
    if (!quantize_model(argv[2], argv[3], *fam, qtype, stdout, err, bar.callback())) {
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
