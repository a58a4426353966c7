// The frame of every tool's main: the body's exit status, except that an
// allocation failure ends the tool with one line, and that a body that
// succeeded must also have delivered all of its standard output. SIGPIPE is
// ignored: output to a pipe whose reader has gone is a write error, which the
// tool reports with one line and status 1, not a silent end by the signal.
#pragma once

#include <string>

int tool_main(const char *name, int (*body)(int argc, char **argv), int argc, char **argv);

// The options every tool takes, wherever its options may stand: -h and
// --help print its usage on standard output (status 0), --version the
// version line.
bool tool_help_option(const std::string &arg);
bool tool_version_option(const std::string &arg);

// Prints "NAME VERSION (kernel level LEVEL)" on standard output, LEVEL the
// kernel level the library runs on here; returns the exit status, 0.
int tool_print_version(const char *name);

// The line for an option the tool does not know: "unknown option '--x' (see
// --help)".
std::string tool_unknown_option(const std::string &arg);
