// The server as its tests see it: a process of the build started on a free
// port, and a plain socket client that speaks just enough HTTP/1.1 to send
// a request and read a whole response or a stream of server-sent events.
#pragma once

#include "program_runner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace server_test {

inline std::string bin(const std::string &name) { return std::string(ENGINE_BIN_DIR) + "/" + name; }

// The generated models of the server tests, kept in the build tree for
// every test process (each written to a name of its own, then renamed).
inline std::string make_model(const std::string &family, const std::string &name,
                              const std::vector<std::string> &options) {
    const std::string dir = std::string(ENGINE_BIN_DIR) + "/../server_test_models";
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/" + name;
    if (access(path.c_str(), R_OK) != 0) {
        const std::string tmp = path + "." + std::to_string(getpid()) + ".tmp";
        std::vector<std::string> args = {family, tmp};
        args.insert(args.end(), options.begin(), options.end());
        const program_runner::Outcome r = program_runner::run_program(bin("gen_model"), args);
        EXPECT_EQ(r.status, 0) << r.err;
        rename(tmp.c_str(), path.c_str());
    }
    return path;
}

// The server as a child process with both streams in files.
class server_process {
  public:
    server_process() = default;
    server_process(const server_process &) = delete;
    server_process &operator=(const server_process &) = delete;
    ~server_process() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        unlink(out_path_.c_str());
        unlink(err_path_.c_str());
    }

    // Starts `server args... --port 0` and waits for it to listen.
    bool start(const std::vector<std::string> &args) {
        static int count = 0;
        const std::string base = testing::TempDir() + "server_" + std::to_string(getpid()) + "_" +
                                 std::to_string(count++);
        out_path_ = base + ".out";
        err_path_ = base + ".err";
        std::vector<std::string> argv_s = {bin("server")};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        argv_s.push_back("--port");
        argv_s.push_back("0");
        pid_ = fork();
        if (pid_ == 0) {
            const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            std::vector<char *> argv;
            for (std::string &a : argv_s) {
                argv.push_back(&a[0]);
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // sanitizer builds take their time
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < until) {
            const std::string log = this->log();
            const size_t at = log.find("listening on http://");
            if (at != std::string::npos && log.find('\n', at) != std::string::npos) {
                port_ = atoi(log.c_str() + log.find(':', at + 20) + 1);
                return port_ > 0;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string log() const { return program_runner::slurp(err_path_); }

    void signal(int sig) const { kill(pid_, sig); }

    // Waits for the process to end by itself: its exit status, or -1 when
    // a signal ended it or it was still running after limit_s seconds.
    int wait(int limit_s = 120) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    // SIGTERM and the exit status.
    int stop(int limit_s = 120) {
        signal(SIGTERM);
        return wait(limit_s);
    }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string out_path_, err_path_;
};

// ---------------------------------------------------------------- client

inline int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool send_all(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += (size_t)n;
    }
    return true;
}

// Reads what arrives within limit_ms; false at the end of the stream or
// when nothing came.
inline bool recv_some(int fd, std::string &buf, int limit_ms = 60000) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, limit_ms) <= 0) {
        return false;
    }
    char tmp[65536];
    const ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) {
        return false;
    }
    buf.append(tmp, (size_t)n);
    return true;
}

inline std::string request_text(const std::string &method, const std::string &path,
                                const std::string &body,
                                const std::vector<std::string> &headers = {}) {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    for (const std::string &h : headers) {
        r += h + "\r\n";
    }
    if (!body.empty() || method == "POST") {
        r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n";
    }
    return r + "\r\n" + body;
}

struct response {
    int status = 0; // 0: no response
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;                            // chunked bodies joined

    std::string header(const std::string &name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

// Splits the status line and headers off raw; the rest is the body as sent.
inline bool parse_head(const std::string &raw, response &r, std::string &rest) {
    const size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) {
        return false;
    }
    r.status = atoi(raw.c_str() + 9);
    size_t line = raw.find("\r\n") + 2;
    while (line < end) {
        const size_t eol = raw.find("\r\n", line);
        const std::string h = raw.substr(line, eol - line);
        const size_t colon = h.find(':');
        std::string name = h.substr(0, colon);
        for (char &c : name) {
            c = (char)tolower((unsigned char)c);
        }
        r.headers[name] = h.substr(h.find_first_not_of(' ', colon + 1));
        line = eol + 2;
    }
    rest = raw.substr(end + 4);
    return true;
}

// Takes whole chunks off the front of raw into out; true once the last
// (empty) chunk was read.
inline bool dechunk(std::string &raw, std::string &out) {
    for (;;) {
        const size_t eol = raw.find("\r\n");
        if (eol == std::string::npos) {
            return false;
        }
        const size_t n = strtoul(raw.c_str(), nullptr, 16);
        if (raw.size() < eol + 2 + n + 2) {
            return false;
        }
        out += raw.substr(eol + 2, n);
        raw.erase(0, eol + 2 + n + 2);
        if (n == 0) {
            return true;
        }
    }
}

// One request on a connection of its own, the whole response read.
inline response request(int port, const std::string &method, const std::string &path,
                        const std::string &body = "",
                        const std::vector<std::string> &headers = {}) {
    response r;
    const int fd = connect_to(port);
    if (fd < 0) {
        return r;
    }
    std::string raw;
    if (send_all(fd, request_text(method, path, body, headers))) {
        while (recv_some(fd, raw)) {
        }
    }
    close(fd);
    std::string rest;
    if (!parse_head(raw, r, rest)) {
        r.status = 0;
        return r;
    }
    if (r.headers["transfer-encoding"] == "chunked") {
        dechunk(rest, r.body);
    } else {
        r.body = rest;
    }
    return r;
}

inline response post(int port, const std::string &body, const std::vector<std::string> &headers = {}) {
    return request(port, "POST", "/v1/completions", body, headers);
}

// A stream of server-sent events on a connection of its own.
class event_stream {
  public:
    event_stream(int port, const std::string &body, const std::vector<std::string> &headers = {},
                 const std::string &path = "/v1/completions") {
        fd_ = connect_to(port);
        if (fd_ >= 0 && send_all(fd_, request_text("POST", path, body, headers))) {
            std::string rest;
            while (!parse_head(raw_, head_, rest) && recv_some(fd_, raw_)) {
            }
            raw_ = rest;
        }
    }
    ~event_stream() { close_now(); }

    const response &head() const { return head_; }

    // The data of the next event; false at the end of the stream.
    bool next(std::string &data) {
        for (;;) {
            const size_t end = text_.find("\n\n");
            if (end != std::string::npos) {
                const std::string event = text_.substr(0, end);
                text_.erase(0, end + 2);
                if (event.compare(0, 6, "data: ") == 0) {
                    data = event.substr(6);
                    return true;
                }
                continue; // a comment
            }
            if (ended_ || fd_ < 0) {
                return false;
            }
            ended_ = dechunk(raw_, text_);
            if (!ended_ && text_.find("\n\n") == std::string::npos && !recv_some(fd_, raw_)) {
                return false;
            }
        }
    }

    // Goes away mid-stream.
    void close_now() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_ = -1;
    response head_;
    std::string raw_, text_;
    bool ended_ = false;
};

} // namespace server_test
