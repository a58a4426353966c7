// The program's entry point logic: argument echo, option parsing, seed and
// model-type dispatch. Returns the process exit status.
#pragma once

int gpt_main(int argc, char **argv);
