#include "utils/tool_main.h"

#include "utils/stdout_check.h"

#include <cstdio>
#include <new>
#include <string>

int tool_main(const char *name, int (*body)(int argc, char **argv), int argc, char **argv) {
    int status;
    try {
        status = body(argc, argv);
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "%s: out of memory\n", name);
        return 1;
    }
    // (a run that failed has said why already)
    std::string err;
    if (status == 0 && !gpt_close_stdout(err)) {
        fprintf(stderr, "%s: %s\n", name, err.c_str());
        return 1;
    }
    return status;
}
