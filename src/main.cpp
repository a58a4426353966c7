#include "cli.h"

#include <csignal>

// a pipe whose reader has gone is a write error with its line, not a silent
// end by SIGPIPE
int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    return gpt_main(argc, argv);
}
