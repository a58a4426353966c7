// The generation drivers, one per model family; each returns the exit status.
#pragma once

#include "utils.h"

int main_gptj(gpt_params params);
int main_gptneox(gpt_params params);
int main_bloom(gpt_params params);
