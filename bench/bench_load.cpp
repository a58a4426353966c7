// Loading benchmark: the time the loader takes for a model file that is
// already in the page cache, and the rate in GB/s of file bytes. The file is
// read once beforehand so that every timed load finds it cached; the loader's
// lines go to /dev/null. This program is not a test and is not run by ctest.
//
//   bench_load FILE [FAMILY] [--reps N]
//
// FAMILY is told from the file's tensor names when it is not given.
#include "driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string first_line_of(const char *path, const char *key) {
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        if (key == nullptr || line.compare(0, strlen(key), key) == 0) {
            const size_t colon = line.find(':');
            return key == nullptr || colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "unknown";
}

// Reads the whole file, so that the timed loads find it in the page cache.
bool warm(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    std::vector<char> buf(1 << 24);
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    close(fd);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    std::string path, family_name;
    int reps = 5;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--reps" && i + 1 < argc) {
            reps = std::max(1, atoi(argv[++i]));
        } else if (path.empty()) {
            path = a;
        } else if (family_name.empty()) {
            family_name = a;
        } else {
            path.clear();
            break;
        }
    }
    if (path.empty()) {
        fprintf(stderr, "usage: %s FILE [FAMILY] [--reps N]\n", argv[0]);
        return 1;
    }
    std::string why;
    const family *fam =
        family_name.empty() ? gpt_model_family(path, why) : family_find(family_name);
    if (fam == nullptr) {
        fprintf(stderr, "bench_load: %s\n", why.empty() ? "unknown family" : why.c_str());
        return 1;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !warm(path)) {
        fprintf(stderr, "bench_load: cannot read '%s'\n", path.c_str());
        return 1;
    }
    const double gb = (double)st.st_size / 1e9;

    // the loader's lines go to /dev/null while it runs
    fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    std::vector<double> ms;
    bool ok = true;
    for (int r = 0; r < reps && ok; r++) {
        dup2(null, 1);
        const auto t0 = std::chrono::steady_clock::now();
        {
            gpt_model m;
            ok = gpt_model_load(m, *fam, path, gpt_n_ctx);
            const auto t1 = std::chrono::steady_clock::now();
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
        fflush(stdout);
        dup2(saved, 1);
    }
    close(null);
    close(saved);
    if (!ok) {
        fprintf(stderr, "bench_load: cannot load '%s'\n", path.c_str());
        return 1;
    }
    std::sort(ms.begin(), ms.end());
    printf("%s (%s, %.3f GB), %d loads: best %.1f ms (%.2f GB/s), median %.1f ms (%.2f GB/s)\n",
           path.c_str(), fam->name, gb, reps, ms.front(), gb / (ms.front() / 1000.0),
           ms[ms.size() / 2], gb / (ms[ms.size() / 2] / 1000.0));
    printf("cpu: %s; load average: %s\n", first_line_of("/proc/cpuinfo", "model name").c_str(),
           first_line_of("/proc/loadavg", nullptr).c_str());
    return 0;
}
