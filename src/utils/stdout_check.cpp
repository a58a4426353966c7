#include "utils/stdout_check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

bool gpt_flush_stdout(std::string &error) {
    const bool failed_before = ferror(stdout) != 0;
    errno = 0;
    if (fflush(stdout) != 0 || failed_before) {
        const int e = errno;
        error = std::string("cannot write standard output: ") +
                (e != 0 ? std::strerror(e) : "a write failed");
        return false;
    }
    return true;
}

bool gpt_close_stdout(std::string &error) {
    if (!gpt_flush_stdout(error)) {
        fclose(stdout);
        return false;
    }
    if (fclose(stdout) != 0 && errno != EBADF) {
        // (a descriptor that was never open lost nothing: the flush above
        // would have failed on any byte written to it)
        error = std::string("cannot write standard output: ") + std::strerror(errno);
        return false;
    }
    return true;
}
