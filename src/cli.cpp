// Placeholder entry logic.
#include "cli.h"

#include <cstdio>

int gpt_main(int argc, char **argv) {
    for (int i = 0; i < argc; i++) {
        printf("argv[%d] = %s\n", i, argv[i]);
    }
    return 1;
}
