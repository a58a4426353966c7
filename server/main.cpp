// server: the completions API over HTTP, every running request decoded
// together on one engine thread.
//
//   server -m MODEL [--host 127.0.0.1] [--port 8080] [--slots N] [-t THREADS] [--queue N] ...
//
// SIGTERM (or SIGINT) drains: new requests get 503, those already taken go
// on for the grace period and then end with finish_reason "length"; the
// exit status is 0 once none is left. A second signal ends them at once.
#include "chat.h"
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
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

namespace {

bool loopback(const std::string &host) {
    return host == "localhost" || host.compare(0, 4, "127.") == 0 || host == "::1";
}

// Room for every connection besides the model and the standard streams.
bool enough_descriptors(int connections, std::string &err) {
    const rlim_t need = (rlim_t)connections + 64;
    rlimit l;
    if (getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur >= need) {
        return true;
    }
    if (l.rlim_max != RLIM_INFINITY && l.rlim_max < need) {
        err = "--max-connections " + std::to_string(connections) + " needs " + std::to_string(need) +
              " open files; the limit is " + std::to_string(l.rlim_max);
        return false;
    }
    l.rlim_cur = need;
    setrlimit(RLIMIT_NOFILE, &l);
    return true;
}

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

    if (!loopback(o.host) && o.api_key.empty()) {
        fprintf(stderr, "server: warning: listening on %s without --api-key: anyone who can reach "
                        "it may use it\n",
                gpt_quote_text(o.host).c_str());
    }
    if (!enough_descriptors(o.max_connections, err)) {
        fprintf(stderr, "server: %s\n", err.c_str());
        return 1;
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
    chat_service chat;
    if (!chat_service_load(chat, text.tok, o.chat_template, err)) {
        fprintf(stderr, "server: %s\n", err.c_str());
        return 1;
    }
    std::string warning;
    const int n_ctx = text_context_length(text.tok, o.n_ctx, model_context_limit(*fam, info.hp), warning);
    if (!warning.empty()) {
        fprintf(stderr, "server: warning: %s\n", warning.c_str());
    }
    if (n_ctx > model_context_limit(*fam, info.hp)) {
        fprintf(stderr, "server: a context of %d tokens is more than a model of this size can hold (at most %d)\n",
                n_ctx, model_context_limit(*fam, info.hp));
        return 1;
    }

    // the loader's lines join the log; the passes' own lines would repeat at
    // every step
    model_set_lines(stderr);
    gpt_model model;
    ggml_type kv_type = GGML_TYPE_F32;
    std::string kv_why;
    model_memory_type(o.kv_type, kv_type, kv_why); // the options took f32 or f16
    if (!gpt_model_load(model, *fam, o.model, n_ctx, nullptr, model_fd.fd, kv_type)) {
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
    ec.n_batch = o.n_batch;
    engine eng(model, ec, metrics);
    if (!eng.start(err)) {
        fprintf(stderr, "server: %s\n", err.c_str());
        return 1;
    }

    const std::string model_name = o.model_name.empty() ? file_name(o.model) : o.model_name;
    completions_service completions{model, text, eng, o.threads, o.n_batch, model_name,
                                    [&o, &model_name](const std::string &name, api_error &e) {
                                        return server_model_served(o, model_name, name, e);
                                    }};
    completions.chat = &chat;
    server_state st{o, model, text, eng, metrics, model_name, (int64_t)time(nullptr), completions};
    http_server svr(http_limits_of(o), http_routes(st));
    st.server = &svr;
    const int port = svr.listen(o.host, o.port, err);
    if (port < 0) {
        fprintf(stderr, "server: %s\n", err.c_str());
        return 1;
    }
    if (!svr.start(err)) {
        fprintf(stderr, "server: %s\n", err.c_str());
        return 1;
    }
    const int per_pass = engine::sequences_per_pass(model);
    fprintf(stderr, "server: model '%s' (%s), %d slots (%d in one forward pass), %d threads\n",
            st.model_name.c_str(), fam->name, o.slots, std::min(o.slots, per_pass), o.threads);
    fprintf(stderr, "server: listening on http://%s:%d\n", o.host.c_str(), port);
    fflush(stderr);

    std::atomic<bool> listening_over{false};
    std::thread signals([&] {
        int received = 0;
        while (!listening_over) {
            timespec wait = {0, 50 * 1000 * 1000};
            const int sig = sigtimedwait(&stop_signals, nullptr, &wait);
            if (sig > 0 && ++received == 1) {
                fprintf(stderr, "server: %s: new requests get 503; running requests have %d s\n",
                        strsignal(sig), o.grace_s);
                eng.drain(server_now_us() + (int64_t)o.grace_s * 1000000);
                svr.drain();
            } else if (sig > 0) {
                fprintf(stderr, "server: %s again: ending every request now\n", strsignal(sig));
                eng.drain(0);
            }
        }
    });

    // returns once draining and every answer is written
    const bool ok = svr.run();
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
