/*
 * Passes the command line to gpt_main, whose result becomes the exit status.
 */
#include "cli.h"

int main(int argc, char **argv) { return gpt_main(argc, argv); }
