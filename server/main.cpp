// server: the completions API over HTTP, every running request decoded
// together on one engine thread.
//
//   server -m MODEL [--host 127.0.0.1] [--port 8080] [--slots N] [-t THREADS] [--queue N] ...
//
// SIGTERM (or SIGINT) stops accepting connections; requests already taken
// go on for the grace period and then end with finish_reason "length"; the
// exit status is 0. A second signal ends them at once.
#include "engine.h"
#include "http.h"
#include "options.h"
#include "text.h"

#include "cli.h"
#include "driver.h"
#include "utils/file_io.h"
#include "ggml.h"
#include "models/model_file.h"
#include "utils/parse_number.h"
#include "utils/tool_main.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

// cpp-httplib comes as a compiled library without the thread sanitizer's
// instrumentation: its own synchronisation (the guards of its static
// initialisers, its atomics) is invisible to the sanitizer, so the accesses
// it makes through intercepted functions (memcpy, send) are left out. The
// server's own code is checked all the same.
#if defined(__SANITIZE_THREAD__)
#define SERVER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SERVER_TSAN 1
#endif
#endif
#ifdef SERVER_TSAN
extern "C" const char *__tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace {

std::string file_name(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int run(int argc, char **argv) {
    server_options o;
    std::string err;
    switch (server_options_parse(argc, argv, o, err)) {
    case SERVER_PARSE_HELP:
        fputs(server_usage(argv[0]).c_str(), stdout);
        return 0;
    case SERVER_PARSE_VERSION:
        return tool_print_version("server");
    case SERVER_PARSE_ERROR:
        fprintf(stderr, "server: %s\n", err.c_str());
        return 1;
    case SERVER_PARSE_OK:
        break;
    }

    // the signals that stop the server are taken by a thread of their own;
    // every thread started from here on has them blocked
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!ggml_threads_reserve(o.threads)) {
        fprintf(stderr, "server: cannot start %d threads\n", o.threads);
        return 1;
    }
    ggml_time_init();

    // the model is checked once and read through that descriptor throughout
    std::string why;
    file_descriptor model_fd;
    uint64_t model_size = 0;
    if (!open_regular_file(o.model, model_fd, model_size, why)) {
        fprintf(stderr, "server: %s\n", why.c_str());
        return 1;
    }
    const family *fam = gpt_model_family(o.model, why, model_fd.fd);
    if (fam == nullptr) {
        fprintf(stderr, "server: %s\n", why.c_str());
        return 1;
    }
    // the tokenizer first: it tells the context the model was trained with
    model_info info;
    if (!model_read(o.model, *fam, info, why, model_fd.fd)) {
        fprintf(stderr, "server: %s\n", why.c_str());
        return 1;
    }
    server_text_model text;
    std::string note;
    if (!server_text_load(text, info.hp.n_vocab, o.model, o.tokenizer, note, err)) {
        fprintf(stderr, "server: %s\n", err.c_str());
        return 1;
    }
    if (!note.empty()) {
        fprintf(stderr, "server: %s\n", note.c_str());
    }
    std::string warning;
    const int n_ctx = text_context_length(text.tok, o.n_ctx, warning);
    if (!warning.empty()) {
        fprintf(stderr, "server: warning: %s\n", warning.c_str());
    }

    // the loader's lines join the log; the passes' own lines would repeat at
    // every step
    model_set_lines(stderr);
    gpt_model model;
    if (!gpt_model_load(model, *fam, o.model, n_ctx, nullptr, model_fd.fd)) {
        fprintf(stderr, "server: failed to load model from '%s'\n", gpt_quote_text(o.model).c_str());
        return 1;
    }
    model_set_lines(nullptr);
    server_text_of_vocab(text, model, o.model);

    server_metrics metrics;
    engine_config ec;
    ec.slots = o.slots;
    ec.queue = o.queue;
    ec.n_threads = o.threads;
    engine eng(model, ec, metrics);
    if (!eng.start(err)) {
        fprintf(stderr, "server: %s\n", err.c_str());
        return 1;
    }

    http_server svr;
    const std::string model_name = o.model_name.empty() ? file_name(o.model) : o.model_name;
    completions_service completions{model, text, eng, o.threads, o.n_batch, model_name,
                                    [&model_name](const std::string &name, api_error &e) {
                                        if (name == model_name) {
                                            return true;
                                        }
                                        e.status = 404;
                                        e.message = "the model '" + name + "' does not exist";
                                        e.param = "model";
                                        e.code = "model_not_found";
                                        return false;
                                    }};
    server_state st{o, model, text, eng, metrics, model_name, (int64_t)time(nullptr), completions};
    http_setup(svr, st);
    errno = 0;
    const int port = o.port == 0 ? svr.bind_to_any_port(o.host)
                                 : (svr.bind_to_port(o.host, o.port) ? o.port : -1);
    if (port < 0) {
        fprintf(stderr, "server: cannot listen on %s port %d%s%s\n", gpt_quote_text(o.host).c_str(),
                o.port, errno != 0 ? ": " : "", errno != 0 ? strerror(errno) : "");
        return 1;
    }
    svr.set_backlog(512);
    const int per_pass = engine::sequences_per_pass(model);
    fprintf(stderr, "server: model '%s' (%s), %d slots (%d in one forward pass), %d threads\n",
            st.model_name.c_str(), fam->name, o.slots, std::min(o.slots, per_pass), o.threads);
    fprintf(stderr, "server: listening on http://%s:%d\n", o.host.c_str(), port);
    fflush(stderr);

    std::atomic<bool> listening_over{false};
    std::thread signals([&] {
        int received = 0;
        bool stopped = false;
        while (!listening_over) {
            timespec wait = {0, 50 * 1000 * 1000};
            const int sig = sigtimedwait(&stop_signals, nullptr, &wait);
            if (sig > 0 && ++received == 1) {
                fprintf(stderr, "server: %s: no new connections; running requests have %d s\n",
                        strsignal(sig), o.grace_s);
                eng.drain(server_now_us() + (int64_t)o.grace_s * 1000000);
            } else if (sig > 0) {
                fprintf(stderr, "server: %s again: ending every request now\n", strsignal(sig));
                eng.drain(0);
            }
            // the listener stops once it runs (a signal may come before)
            if (received > 0 && !stopped && svr.is_running()) {
                svr.stop();
                stopped = true;
            }
        }
    });

    // returns once the listener is stopped and every connection is done
    const bool ok = svr.listen_after_bind();
    listening_over = true;
    signals.join();
    eng.stop();
    if (!ok) {
        fprintf(stderr, "server: the listener failed: %s\n", strerror(errno));
        return 1;
    }
    fprintf(stderr, "server: stopped\n");
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (gpt_simd_env_refused("server")) {
        return 1;
    }
    return run(argc, argv);
}
