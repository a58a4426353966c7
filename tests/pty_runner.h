// Running a program of the build on a pseudo-terminal, as a user at a
// terminal would: what it shows (standard output and standard error, with the
// terminal's line ends), keys typed to it (Ctrl-C and Ctrl-D among them), and
// how it ended.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <poll.h>
#include <vector>

namespace pty_runner {

struct session {
    pid_t pid = -1;
    int fd = -1;
    std::string shown; // everything the terminal received

    session() = default;
    session(const session &) = delete;
    session &operator=(const session &) = delete;
    ~session() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (fd >= 0) {
            close(fd);
        }
    }

    // Starts exe with args on a new terminal of 100 columns.
    bool start(const std::string &exe, const std::vector<std::string> &args) {
        struct winsize ws = {};
        ws.ws_row = 40;
        ws.ws_col = 100;
        pid = forkpty(&fd, nullptr, nullptr, &ws);
        if (pid < 0) {
            return false;
        }
        if (pid == 0) {
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(exe.c_str()));
            for (const std::string &a : args) {
                argv.push_back(const_cast<char *>(a.c_str()));
            }
            argv.push_back(nullptr);
            for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
                signal(s, SIG_DFL);
            }
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            setenv("TERM", "xterm", 1);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        return true;
    }

    // Reads what is shown for up to ms milliseconds; false at the terminal's end.
    bool read_some(int ms) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) {
            return true;
        }
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        shown.append(buf, (size_t)n);
        return true;
    }

    // Waits until the text has been shown count times in all, for up to
    // limit_s seconds.
    bool wait_for(const std::string &text, int count = 1, int limit_s = 60) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
        while (std::chrono::steady_clock::now() < end) {
            int seen = 0;
            for (size_t at = shown.find(text); at != std::string::npos; at = shown.find(text, at + 1)) {
                seen++;
            }
            if (seen >= count) {
                return true;
            }
            if (!read_some(100)) {
                return false;
            }
        }
        return false;
    }

    void type(const std::string &keys) { ASSERT_EQ(write(fd, keys.data(), keys.size()), (ssize_t)keys.size()); }

    // The exit status once the program ends (reading what it still shows),
    // or -1 when it did not end by itself within limit_s seconds.
    int wait_exit(int limit_s = 60) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            read_some(50);
            const pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                pid = -1;
                while (read_some(50) && poll_ready()) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return -1;
    }

  private:
    bool poll_ready() {
        struct pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
};

} // namespace pty_runner
