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

// One of main's options by name, for programs that take the same options
// among others of their own: none (not one of them), help, or value (it
// takes the following argument).
enum class gpt_option_kind { none, help, value };
gpt_option_kind gpt_params_option(const char *name);

// Sets the parameter of a value option from its text as main's parser does,
// raising the same conversion errors.
void gpt_params_set(const char *name, const char *value, gpt_params &params);
