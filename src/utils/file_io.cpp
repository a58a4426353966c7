#include "utils/file_io.h"

#include "utils/parse_number.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string in_quotes(const std::string &text) { return "'" + gpt_quote_text(text) + "'"; }

file_descriptor &file_descriptor::operator=(file_descriptor &&o) noexcept {
    if (this != &o) {
        if (fd >= 0) {
            close(fd);
        }
        fd = o.fd;
        o.fd = -1;
    }
    return *this;
}

file_descriptor::~file_descriptor() {
    if (fd >= 0) {
        close(fd);
    }
}

namespace {

std::string reason(int e) { return e != 0 ? std::strerror(e) : "an input/output error"; }

std::string size_text(uint64_t bytes) {
    if (bytes % (1u << 20) == 0) {
        return std::to_string(bytes >> 20) + " MiB";
    }
    return std::to_string(bytes) + " bytes";
}

} // namespace

bool open_regular_file(const std::string &path, file_descriptor &file, uint64_t &size,
                       std::string &err) {
    file = file_descriptor();
    struct stat st;
    // the kind is checked before the open (a FIFO's open would wait for a
    // writer, a device's may act) and again on what was opened
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        err = in_quotes(path) + (S_ISDIR(st.st_mode) ? " is a directory" : " is not a regular file");
        return false;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        err = "cannot open " + in_quotes(path) + ": " + reason(errno);
        return false;
    }
    file_descriptor f(fd);
    if (fstat(fd, &st) != 0) {
        err = "cannot read " + in_quotes(path) + ": " + reason(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        err = in_quotes(path) + (S_ISDIR(st.st_mode) ? " is a directory" : " is not a regular file");
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    size = (uint64_t)st.st_size;
    file = std::move(f);
    return true;
}

bool read_regular_file(const std::string &path, uint64_t limit, std::string &out, std::string &err) {
    file_descriptor f;
    uint64_t size = 0;
    if (!open_regular_file(path, f, size, err)) {
        return false;
    }
    const std::string too_large = in_quotes(path) + " is larger than " + size_text(limit);
    if (size > limit) {
        err = too_large;
        return false;
    }
    out.clear();
    out.reserve((size_t)size);
    char buf[65536];
    for (;;) {
        const ssize_t n = read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            err = "cannot read " + in_quotes(path) + ": " + reason(errno);
            return false;
        }
        if (n == 0) {
            return true;
        }
        if ((uint64_t)n > limit - out.size()) { // it grew while it was read
            err = too_large;
            return false;
        }
        out.append(buf, (size_t)n);
    }
}

bool read_at(int fd, uint64_t offset, void *dst, size_t n) {
    char *p = (char *)dst;
    while (n > 0) {
        const ssize_t got = pread(fd, p, n, (off_t)offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        p += got;
        offset += (uint64_t)got;
        n -= (size_t)got;
    }
    return true;
}

// ---------------------------------------------------------------- output files

namespace {

// Temporaries that a signal handler removes, and the directories made for
// them (removed when empty). The paths are written before a slot is marked
// used, with the signals blocked.
constexpr int max_temporaries = 8;
char temporary_path[max_temporaries][4096];
char temporary_dir[max_temporaries][4096]; // "" when the directory was there
volatile sig_atomic_t temporary_used[max_temporaries];

const int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};

extern "C" void remove_temporaries(int sig) {
    for (int i = 0; i < max_temporaries; i++) {
        if (temporary_used[i]) {
            unlink(temporary_path[i]);
        }
    }
    // (once every temporary is gone: two outputs may share a directory made)
    for (int i = 0; i < max_temporaries; i++) {
        if (temporary_used[i] && temporary_dir[i][0] != '\0') {
            rmdir(temporary_dir[i]);
        }
    }
    // end the process as the signal would have: it is blocked in here and
    // arrives with the default action once the handler returns
    signal(sig, SIG_DFL);
    raise(sig);
}

sigset_t cleanup_set() {
    sigset_t s;
    sigemptyset(&s);
    for (int sig : cleanup_signals) {
        sigaddset(&s, sig);
    }
    return s;
}

void install_handlers() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    for (int sig : cleanup_signals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL ||
            (old.sa_flags & SA_SIGINFO) != 0) {
            continue; // ignored or handled by the program: left as it is
        }
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = remove_temporaries;
        sa.sa_mask = cleanup_set();
        sigaction(sig, &sa, nullptr);
    }
}

// The cleanup signals held back for the object's lifetime.
struct signals_blocked {
    sigset_t old;
    signals_blocked() {
        const sigset_t s = cleanup_set();
        sigprocmask(SIG_BLOCK, &s, &old);
    }
    ~signals_blocked() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

std::string directory_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

std::string sidecar_path(const std::string &model_path) { return model_path + ".tokenizer.json"; }

output_file::~output_file() { discard(); }

void output_file::discard() {
    if (f_) {
        fclose(f_);
        f_ = nullptr;
    }
    synced_ = false;
    if (slot_ >= 0) {
        signals_blocked hold;
        unlink(tmp_.c_str());
        if (!made_dir_.empty()) {
            rmdir(made_dir_.c_str()); // (only while nothing else was put there)
        }
        temporary_used[slot_] = 0;
        slot_ = -1;
    }
    made_dir_.clear();
}

bool output_file::open(const std::string &path, const std::vector<std::string> &inputs,
                       std::string &err) {
    discard();
    path_ = path;
    struct stat st;
    bool replaces = false;
    struct stat old {};
    if (path.empty()) {
        err = "the output file name is empty";
        return false;
    }
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            err = "the output " + in_quotes(path) + " is a directory";
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            err = "the output " + in_quotes(path) + " exists and is not a regular file";
            return false;
        }
        for (const std::string &in : inputs) {
            struct stat is;
            if (stat(in.c_str(), &is) == 0 && same_file(st, is)) {
                err = "the output " + in_quotes(path) + " is the input " + in_quotes(in);
                return false;
            }
        }
        replaces = true;
        old = st;
    } else if (errno != ENOENT) {
        err = "cannot create " + in_quotes(path) + ": " + reason(errno);
        return false;
    }
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) {
        err = "the output " + in_quotes(path) + " names a directory";
        return false;
    }
    // the name stays within the 255 bytes a directory entry may have
    const std::string dir = directory_of(path);
    std::string templ = dir + "/" + base.substr(0, 200) + ".XXXXXX.tmp";
    if (templ.size() >= sizeof temporary_path[0]) {
        err = "cannot create " + in_quotes(path) + ": " + reason(ENAMETOOLONG);
        return false;
    }
    install_handlers();
    signals_blocked hold;
    int slot = 0;
    while (slot < max_temporaries && temporary_used[slot]) {
        slot++;
    }
    if (slot == max_temporaries) {
        err = "cannot create " + in_quotes(path) + ": too many outputs open at once";
        return false;
    }
    // the last level of the output's directory is made when it is missing
    // (a deeper one is not: that is more likely a misspelt path)
    struct stat ds;
    std::string made;
    if (stat(dir.c_str(), &ds) != 0 && errno == ENOENT) {
        if (mkdir(dir.c_str(), 0777) == 0) {
            made = dir;
        } else if (errno != EEXIST) {
            err = "cannot create " + in_quotes(path) + ": " + reason(errno);
            return false;
        }
    }
    const int fd = mkostemps(&templ[0], 4, O_CLOEXEC);
    if (fd < 0) {
        err = "cannot create " + in_quotes(path) + ": " + reason(errno);
        if (!made.empty()) {
            rmdir(made.c_str());
        }
        return false;
    }
    std::memcpy(temporary_path[slot], templ.c_str(), templ.size() + 1);
    std::memcpy(temporary_dir[slot], made.c_str(), made.size() + 1);
    temporary_used[slot] = 1;
    slot_ = slot;
    tmp_ = templ;
    made_dir_ = made;
    // mkostemps creates the file for its owner only: a new output gets the
    // permissions of any new file, a replaced one keeps those it had
    mode_t mode;
    if (replaces) {
        if (fchown(fd, old.st_uid, old.st_gid) != 0) {
            // (only the owner and group the process may give: it stays the process's)
        }
        mode = old.st_mode & 0777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fchmod(fd, mode);
    f_ = fdopen(fd, "wb");
    if (!f_) {
        const int e = errno;
        close(fd);
        discard();
        err = "cannot create " + in_quotes(path) + ": " + reason(e);
        return false;
    }
    return true;
}

std::string output_file::write_error() const {
    return "cannot write " + in_quotes(path_) + ": " + reason(errno);
}

bool output_file::sync(std::string &err) {
    if (synced_) {
        return true;
    }
    if (!f_) {
        err = "cannot write " + in_quotes(path_) + ": it is not open";
        return false;
    }
    if (fflush(f_) != 0 || ferror(f_) || fsync(fileno(f_)) != 0) {
        err = write_error();
        discard();
        return false;
    }
    const int rc = fclose(f_);
    f_ = nullptr;
    if (rc != 0) {
        err = write_error();
        discard();
        return false;
    }
    synced_ = true;
    return true;
}

bool output_file::commit(std::string &err) {
    if (!sync(err)) {
        return false;
    }
    {
        signals_blocked hold;
        if (rename(tmp_.c_str(), path_.c_str()) != 0) {
            err = "cannot replace " + in_quotes(path_) + ": " + reason(errno);
            discard();
            return false;
        }
        temporary_used[slot_] = 0;
        slot_ = -1;
        synced_ = false;
        made_dir_.clear(); // it holds the output now
    }
    // the rename itself reaches the disk with the directory
    const int d = ::open(directory_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        fsync(d);
        close(d);
    }
    return true;
}
