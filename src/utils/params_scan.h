// The option parser without its exits: gpt_params_parse is this scan plus the
// messages and process ends of its help, unknown-option and missing-value
// outcomes.
#pragma once

#include "utils.h"

enum class gpt_params_stop {
    done,          // every option was read
    help,          // "-h" or "--help" at index
    unknown,       // an unrecognised option name at index
    missing_value, // the option at index is the last argument
};

struct gpt_params_scan_result {
    gpt_params_stop stop;
    int index; // the argument the scan stopped at; argc when done
};

// Reads the options from argv[2] on into params, up to the first argument it
// cannot take. Raises the conversion errors of the numeric values.
gpt_params_scan_result gpt_params_scan(int argc, char **argv, gpt_params &params);
