// The frame of every tool's main: the body's exit status, except that an
// allocation failure ends the tool with one line, and that a body that
// succeeded must also have delivered all of its standard output.
#pragma once

int tool_main(const char *name, int (*body)(int argc, char **argv), int argc, char **argv);
