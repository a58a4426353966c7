// The program's entry logic: argument echo, options, seed, model-type dispatch.
#include "cli.h"

#include "driver.h"
#include "ggml/cpu_features.h"
#include "models/family.h"
#include "utils.h"
#include "utils/parse_number.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <string>

namespace {

// Ends a run that raised: what was printed so far stays in order before the
// one-line message.
int report_failure(const std::string &message) {
    fflush(stdout);
    fprintf(stderr, "error: %s\n", message.c_str());
    return 1;
}

} // namespace

bool gpt_simd_env_refused(const char *program) {
    const char *level = ggml_simd_env_rejected();
    if (level != nullptr) {
        fprintf(stderr, "%s: unknown GGML_SIMD value '%s' (expected plain, avx2 or avx512)\n",
                program, gpt_quote_text(level).c_str());
    }
    return level != nullptr;
}

int gpt_main(int argc, char **argv) {
    gpt_params params;

    if (gpt_simd_env_refused("main")) {
        return 1;
    }

    for (int i = 0; i < argc; i++) {
        printf("argv[%d] = %s\n", i, argv[i]);
    }

    try {
        if (!gpt_params_parse(argc, argv, params)) {
            return 1;
        }
    } catch (const std::exception &e) {
        return report_failure(gpt_exception_message(e));
    }
    if (params.model.empty() || params.prompt.empty()) {
        return 1;
    }

    if (params.seed < 0) {
        params.seed = (int32_t)time(nullptr);
    }
    printf("%s: seed = %d\n", "main", params.seed);

    // A prompt can only have been given from argument 2 on, so the model type
    // argument exists here.
    const std::string model_type = argv[1];
    printf("model_type: %s\n", model_type.c_str());

    // keep the echo ahead of anything a driver writes to standard error; an
    // output that cannot be written fails here, before the model is read
    if (!gpt_output_ok("main")) {
        return 1;
    }
    const family *f = family_find(model_type);
    if (f != nullptr && family_in_main(*f)) {
        int status;
        try {
            status = family_main(*f, params);
        } catch (const std::exception &e) {
            return report_failure(gpt_exception_message(e));
        } catch (...) {
            return report_failure("the run failed with an unknown error");
        }
        // every id must have reached the output: its last flush and its close
        // can still fail
        if (status == 0 && !gpt_output_ok("main", true)) {
            return 1;
        }
        return status;
    }

    printf("Unknown model type: %s\n", model_type.c_str());
    return 1;
}
