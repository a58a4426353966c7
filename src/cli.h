// The program's entry point logic: argument echo, option parsing, seed and
// model-type dispatch. Returns the process exit status.
#pragma once

int gpt_main(int argc, char **argv);

// For every program that runs the library's kernels, before anything else: a
// GGML_SIMD value that names no kernel level is refused rather than run on
// another level, with one line "PROGRAM: unknown GGML_SIMD value ..." on
// standard error. True when the program must stop (status 1).
bool gpt_simd_env_refused(const char *program);
