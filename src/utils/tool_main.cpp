/*
 * Wraps a tool's body so that its exit status also reflects memory exhaustion and undelivered
 * output, and supplies the shared option tests and messages.
 */
#include "utils/tool_main.h"

#include "ggml/cpu_features.h"
#include "utils/file_io.h"
#include "utils/stdout_check.h"

#include <csignal>
#include <cstdio>
#include <new>

#ifndef ENGINE_VERSION
#define ENGINE_VERSION "unknown"
#endif

int tool_main(const char *name, int (*body)(int argc, char **argv), int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    int status;
    try {
        // Only bad_alloc is caught here; other exceptions pass through to the caller.
        status = body(argc, argv);
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "%s: out of memory\n", name);
        return 1;
    }
    // (a run that failed has said why already)
    std::string err;
    // Closing comes last, since buffered output may fail only when flushed; a nonzero status from
    // the body is returned unchanged.
    if (status == 0 && !gpt_close_stdout(err)) {
        fprintf(stderr, "%s: %s\n", name, err.c_str());
        return 1;
    }
    return status;
}

bool tool_help_option(const std::string &arg) { return arg == "-h" || arg == "--help"; }

bool tool_version_option(const std::string &arg) { return arg == "--version"; }

int tool_print_version(const char *name) {
    printf("%s %s (kernel level %s)\n", name, ENGINE_VERSION, ggml_simd_level_name(ggml_simd_active()));
    return 0;
}

std::string tool_unknown_option(const std::string &arg) {
    return "unknown option " + in_quotes(arg) + " (see --help)";
}
