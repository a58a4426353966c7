// A small HTTP/1.1 server over poll(2). One thread reads every connection:
// requests bounded in size and in time (the head and the body each within
// the timeout, however slowly they trickle), answered in order on a
// connection, one at a time. Answers that wait (a completion) are made on
// worker threads started as they are needed, which write them themselves;
// the quick ones are written by the reading thread without blocking it.
//
// A connection is closed after any answer that leaves bytes of its request
// unread, so that they are never taken for a request of their own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using http_headers = std::vector<std::pair<std::string, std::string>>;

struct http_request {
    std::string method;
    std::string target;  // as sent
    std::string path;    // the target before '?', %XX decoded
    std::string version; // "HTTP/1.1" or "HTTP/1.0"
    http_headers headers; // names in lower case, values trimmed
    std::string body;     // whole, de-chunked
    std::string remote_addr;
    int remote_port = 0;
    int64_t t_start_us = 0; // the first byte's arrival
    int route = -1;         // the handlers' own mark, from head to handle
    // While a worker makes the answer: whether the client has gone away (its
    // connection closed or reset), to be asked now and then by a handler
    // that waits long. Unset on the reading thread.
    std::function<bool()> client_gone;

    // The value of the first header of this (lower-case) name; "" if none.
    std::string header(const std::string &name) const;
    bool has_header(const std::string &name) const;
};

struct http_response {
    int status = 200;
    http_headers headers;
    std::string body;
    // A stream (written chunked): each call appends what there is to write,
    // waiting a little for it, and sets done with the last of it.
    std::function<void(std::string &out, bool &done)> stream;
    // The stream ended before done: the client went away or stopped reading.
    std::function<void()> abandoned;
    // The request's prompt and generated tokens for the access log (-1: none).
    std::function<void(int &prompt, int &generated)> tokens;

    void set_header(const std::string &name, const std::string &value);
    void set_content(std::string text, const std::string &type);
};

struct http_limits {
    size_t max_body = 1 << 20;      // bytes of a body, also chunked
    size_t max_head = 16 << 10;     // bytes of the request line and headers
    int timeout_s = 10;             // the head, the body, each write's progress, an idle wait
    int max_connections = 512;      // open at once
    int max_client_connections = 0; // open at once from one address; 0: no limit
    int workers = 4;                // worker threads started up front
    http_headers extra_headers;     // on every answer (CORS)
};

// Reads one request after another from a connection's bytes: the head, then
// the body (a length, or chunks), each bounded by the limits. No sockets and
// no clock: the server feeds it and keeps the time.
class http_request_reader {
  public:
    explicit http_request_reader(const http_limits &limits);

    enum step {
        MORE,    // the bytes so far are not a whole head or body
        HEAD,    // req holds the head; next() goes on to the body
        WHOLE,   // and its body; next() begins the request after it
        REFUSED, // error_*: the request cannot be read (the connection is over)
    };
    step next();

    std::string in; // bytes not taken yet: append what arrives
    http_request req;
    bool keep_alive = true;        // the request lets the connection go on
    bool expects_continue = false; // "Expect: 100-continue" with a body to come
    int error_status = 0;
    std::string error_message;
    const char *error_code = "";

    bool body_expected() const { return chunked_ || content_left_ > 0; }
    // After HEAD, for a request answered from its head alone and without a
    // body: next() begins the request after it.
    void skip_empty_body() {
        if (!body_expected()) {
            state_ = BETWEEN;
        }
    }
    // Whether a request began since the last call (its first byte came).
    bool take_begun() {
        const bool b = begun_;
        begun_ = false;
        return b;
    }

  private:
    step parse_head();
    step read_body();
    step refuse(int status, const std::string &message, const char *code);

    const http_limits limits_;
    enum { BETWEEN, HEAD_STATE, BODY, REFUSED_STATE } state_ = BETWEEN;
    bool begun_ = false;
    size_t scanned_ = 0; // bytes of in known to hold no end of the head
    bool chunked_ = false;
    uint64_t content_left_ = 0;
    enum { SIZE, DATA, DATA_END, TRAILER } chunk_ = SIZE;
    uint64_t chunk_left_ = 0;
    size_t trailer_bytes_ = 0;
};

// What the server asks of the application.
struct http_handlers {
    // The request's head is whole: false when res is the answer already (its
    // body, if any, is then not read). waits: handle runs on a worker.
    std::function<bool(http_request &req, http_response &res, bool &waits)> head;
    // The body is whole too.
    std::function<void(http_request &req, http_response &res)> handle;
    // An answer of the server's own (a malformed, late or oversized request,
    // too many connections): its body, from status, message and code.
    std::function<void(http_response &res, const std::string &message, const char *code)> error;
    // An answer was written (whole: every byte of it), or abandoned part way.
    std::function<void(const http_request &req, const http_response &res, bool whole,
                       int64_t latency_us)>
        answered;
};

class http_server {
  public:
    http_server(const http_limits &limits, http_handlers handlers);
    ~http_server();
    http_server(const http_server &) = delete;
    http_server &operator=(const http_server &) = delete;

    // Binds and listens (no port sharing): the port (port 0 takes a free
    // one), or -1 with err ("cannot listen on HOST port P: why").
    int listen(const std::string &host, int port, std::string &err);

    // Starts the workers; false with err when they cannot be had.
    bool start(std::string &err);

    // Serves until drain() was called and no answer is under way; false
    // when the listener failed (errno tells).
    bool run();

    // From any thread: every answer from now on closes its connection, and
    // run() returns once none is under way.
    void drain();

    int open_connections() const { return open_.load(); }

  private:
    struct connection;
    class workers;

    void accept_all();
    void refuse(int fd, const std::string &addr, int port, const std::string &message);
    void on_readable(connection &c);
    void advance(connection &c);
    void dispatch(connection &c);
    void fail(connection &c, int status, const std::string &message, const char *code);
    void queue_answer(connection &c, http_response res, bool close);
    void on_writable(connection &c);
    void finish_answer(connection &c, bool whole);
    void close_connection(connection &c);
    void linger(connection &c);
    void take_back();
    void serve_on_worker(connection *c);

    std::string head_text(const http_request &req, const http_response &res, bool close,
                          bool chunked) const;

    const http_limits limits_;
    const http_handlers handlers_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::vector<std::unique_ptr<connection>> connections_;
    std::unique_ptr<workers> workers_;
    std::atomic<bool> draining_{false};
    std::atomic<int> open_{0};
    int64_t accept_pause_until_us_ = 0; // out of descriptors: accept later

    // connections handed back by the workers
    std::mutex back_mutex_;
    std::vector<connection *> back_;
};
