// Placeholder drivers until the model families exist.
#include "driver.h"

#include <cstdio>

static int not_available(const char *name) {
    fprintf(stderr, "%s: not available\n", name);
    return 1;
}

int main_gptj(gpt_params) { return not_available("main_gptj"); }
int main_gptneox(gpt_params) { return not_available("main_gptneox"); }
int main_bloom(gpt_params) { return not_available("main_bloom"); }
