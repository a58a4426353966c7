// The server's HTTP layer against hostile and careless clients: slow ones,
// crafted framing, pipelining, half-closes, and the options a service is
// run with.
#include "http_server.h"
#include "server_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

using json = nlohmann::json;
using namespace server_test;

namespace {

// Each test that starts a server loads this same model. Its vocabulary of 300 covers the token ids
// 1 and 2 that completion_body sends as a prompt.
std::string tiny_model() {
    return make_model("gptneox", "gptneox-tiny.bin",
                      {"--n_vocab", "300", "--n_embd", "64", "--n_head", "4", "--n_layer", "2",
                       "--seed", "3"});
}

// Ties a server process to a test's scope. The constructor returns only with a started server, and
// the destructor stops it, so a test that leaves early through ASSERT still cleans up. Start-up
// failure is thrown because gtest's ASSERT macros return from the enclosing function and cannot be
// used in a constructor.
struct server_under_test : server_process {
    explicit server_under_test(std::vector<std::string> args) {
        // The common options go in front, so those of the test come last on the command line.
        // "tiny" is the name that completion_body asks for; without it the completions here would
        // name another model.
        args.insert(args.begin(), {"-m", tiny_model(), "-t", "2", "--model-name", "tiny"});
        if (!start(args)) {
            throw std::runtime_error("the server did not start:\n" + log());
        }
    }
    // Checks the exit status as well, so every test that uses this type also requires the server
    // to end with 0 after whatever was done to it. EXPECT is used because a destructor has no
    // caller to hand a failure to.
    ~server_under_test() {
        if (pid() > 0) {
            EXPECT_EQ(stop(), 0) << log();
        }
    }
};

// The numbers here are expected again further down: two prompt ids give prompt_tokens 2, and
// max_tokens 3 gives completion_tokens 3. The fixed seed keeps the request the same each time.
const std::string completion_body = R"({"model": "tiny", "prompt": [1, 2], "max_tokens": 3, "seed": 1})";

// Asks for /metrics and returns the value of one sample. A labelled sample must be given with its
// labels, exactly as the server writes them. The result is -1 when no line matches, which tests
// use to tell "never counted" from a count of 0.
double metric(int port, const std::string &name) {
    std::istringstream lines(request(port, "GET", "/metrics").body);
    for (std::string line; std::getline(lines, line);) {
        // The space after the name is part of the match, so a name that is only the beginning of a
        // longer one does not match: "a" finds "a 3" but not "a_total 3".
        if (line.compare(0, name.size() + 1, name + " ") == 0) {
            return atof(line.c_str() + name.size() + 1);
        }
    }
    return -1;
}

// Uses the steady clock, so a change of the system time during a test cannot distort a measured
// wait.
int64_t ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
        .count();
}

// Takes one whole response off the front of buf, reading more from fd as
// needed (each wait at most limit_ms); false at the end of the stream.
bool next_response(int fd, std::string &buf, response &r, int limit_ms = 10000) {
    // Parses buf again from its start after each read and removes bytes only once a response is
    // whole. Bytes beyond it stay in buf, so a caller reading several responses must pass the same
    // buf each time.
    for (;;) {
        std::string rest;
        // A head parsed in an earlier round may have been followed by an incomplete body, so each
        // round starts from an empty response.
        r = response();
        if (parse_head(buf, r, rest)) {
            // rest is what follows the head, so the difference is the head's length. With 120
            // bytes in buf and 40 in rest the head is 80; a Content-Length of 15 then removes 95
            // and leaves 25 for the next call.
            const size_t head = buf.size() - rest.size();
            if (r.header("transfer-encoding") == "chunked") {
                // Decodes a copy, since buf must stay as it was if the last chunk has not come
                // yet. On success raw holds only what follows the chunked body, and everything
                // before that is dropped from buf.
                std::string raw = rest;
                if (dechunk(raw, r.body)) {
                    buf.erase(0, buf.size() - raw.size());
                    return true;
                }
            } else {
                // A response without a Content-Length is taken to end with its head.
                const size_t n = std::stoul(r.header("content-length").empty() ? "0" : r.header("content-length"));
                if (rest.size() >= n) {
                    r.body = rest.substr(0, n);
                    buf.erase(0, head + n);
                    return true;
                }
            }
        }
        if (!recv_some(fd, buf, limit_ms)) {
            return false;
        }
    }
}

// Everything the server writes on a connection until it closes it.
std::string read_to_end(int fd, int limit_ms = 10000) {
    // Suited to connections the server will close, such as those refused or half-closed; on one
    // kept alive the last read would wait for bytes that do not come.
    std::string raw;
    while (recv_some(fd, raw, limit_ms)) {
    }
    return raw;
}

// Goes on one character after each match, so overlapping occurrences count separately.
int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

// ---------------------------------------------------------------- slow clients

// A hundred connections that trickle their heads or bodies a byte at a time
// never keep /health waiting; each is answered 408 once its deadline passes,
// however steadily it trickles.
TEST(ServerHttpSlow, TricklersNeitherStallOthersNorOutstayTheirDeadline) {
    server_under_test s({"--timeout", "2"});
    const std::string post = request_text("POST", "/v1/completions", completion_body);
    // The 4 is the length of the blank-line mark, which makes this the offset of the body's first
    // byte.
    const size_t head_end = post.find("\r\n\r\n") + 4;
    struct trickler {
        int fd;
        std::string text;
        size_t sent;
    };
    std::vector<trickler> tricklers;
    for (int i = 0; i < 100; i++) {
        const int fd = connect_to(s.port());
        ASSERT_GE(fd, 0);
        // half of them trickle the head, half the body
        const size_t sent = i % 2 == 0 ? 0 : head_end;
        ASSERT_TRUE(send_all(fd, post.substr(0, sent)));
        tricklers.push_back({fd, post, sent});
    }
    const auto t0 = std::chrono::steady_clock::now();
    int64_t slowest_health = 0;
    // The loop ends before the 2 second deadline. With a pause of 100 ms in each round it runs at
    // most 15 times, so a body trickler sends at most 15 of the body's 63 bytes and no request
    // becomes whole.
    while (ms_since(t0) < 1500) {
        for (trickler &t : tricklers) {
            send_all(t.fd, t.text.substr(t.sent++, 1));
        }
        const auto h0 = std::chrono::steady_clock::now();
        EXPECT_EQ(request(s.port(), "GET", "/health").status, 200);
        // Keeps the worst wait rather than an average, so a single stalled /health answer is
        // enough to fail the check below.
        slowest_health = std::max(slowest_health, ms_since(h0));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LT(slowest_health, 1000);
    // the deadline counts from the request's first byte, not from the last
    for (trickler &t : tricklers) {
        response r;
        std::string buf;
        ASSERT_TRUE(next_response(t.fd, buf, r, 5000)) << buf;
        EXPECT_EQ(r.status, 408);
        EXPECT_EQ(json::parse(r.body)["error"]["code"], "request_timeout");
        EXPECT_EQ(r.header("connection"), "close");
        close(t.fd);
    }
    // One limit for all the clients together: each read above may wait up to 5 seconds by itself,
    // but the hundred answers must all be in within 5 seconds of t0.
    EXPECT_LT(ms_since(t0), 5000);
}

// Connections beyond the caps are answered 503 at once; a freed place is
// taken again.
TEST(ServerHttpSlow, ConnectionCaps) {
    // All connections come from this one test process, so the cap on the total and the cap per
    // client are reached at the same count and can share the steps below.
    const struct {
        const char *option;
    } cases[] = {{"--max-connections"}, {"--max-client-connections"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        server_under_test s({c.option, "4"});
        std::vector<int> idle;
        // These sockets send nothing; being open is what takes up the four places.
        for (int i = 0; i < 4; i++) {
            idle.push_back(connect_to(s.port()));
        }
        // all four are taken before the next is looked at
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // This needs a connection of its own, the fifth, and so meets the cap of 4.
        const response refused = request(s.port(), "GET", "/health");
        EXPECT_EQ(refused.status, 503);
        EXPECT_EQ(json::parse(refused.body)["error"]["code"], "too_many_connections");
        close(idle.back());
        idle.pop_back();
        // The server may notice the close only some time later, so a 503 is tolerated at first: up
        // to 100 tries with 20 ms before each, about 2 seconds of pauses.
        int status = 0;
        for (int i = 0; i < 100 && status != 200; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            status = request(s.port(), "GET", "/health").status;
        }
        EXPECT_EQ(status, 200);
        for (int fd : idle) {
            close(fd);
        }
    }
}

// ---------------------------------------------------------------- framing

// A chunked body is held to --max-body as it comes: 413 once the chunks pass
// it, without taking the rest in.
TEST(ServerHttpFraming, ChunkedBodyBeyondTheLimitIs413AtOnce) {
    // 65536 bytes are exactly four of the chunks sent below, so the fifth is the one that passes
    // the limit.
    server_under_test s({"--max-body", "65536"});
    const double rss_before = metric(s.port(), "process_resident_memory_bytes");
    // Guards the comparison further down: metric returns -1 for a missing sample, which would make
    // the difference meaningless.
    ASSERT_GT(rss_before, 0);

    const int fd = connect_to(s.port());
    ASSERT_TRUE(send_all(fd, "POST /v1/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n"));
    // Chunk sizes are hexadecimal: "4000" announces 0x4000, or 16384, bytes of spaces.
    const std::string chunk = "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
    size_t sent = 0;
    // Offers up to 64 MiB, a thousand times the limit, so a server that kept reading would be seen
    // to do so by the amount sent.
    while (sent < (64u << 20)) {
        pollfd p = {fd, POLLIN, 0};
        // A poll with timeout 0 only looks whether an answer is waiting and never delays the
        // sending. A failed send also ends the loop, as the server may have closed its side
        // already.
        if (poll(&p, 1, 0) > 0 || !send_all(fd, chunk)) {
            break; // answered, or closed
        }
        sent += 0x4000;
    }
    // The bound is far above 64 KiB because socket buffers accept data the server has not read,
    // and sending goes on until the answer is noticed.
    EXPECT_LT(sent, 16u << 20);
    std::string buf;
    response r;
    ASSERT_TRUE(next_response(fd, buf, r)) << buf;
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(json::parse(r.body)["error"]["code"], "body_too_large");
    EXPECT_EQ(r.header("connection"), "close");
    close(fd);
    EXPECT_LT(metric(s.port(), "process_resident_memory_bytes") - rss_before, 16 << 20);

    // within the limit, chunks (with an extension and a trailer) make the body
    const std::string body = completion_body;
    // "Connection: close" makes the server end the stream after its answer, which read_to_end
    // below depends on.
    const std::string chunked = "POST /v1/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n" +
                                [&] {
                                    std::ostringstream o;
                                    // std::hex stays in force for later numbers, so both sizes
                                    // come out in hexadecimal: the first 10 bytes are announced as
                                    // "a" and the remaining 53 of the body's 63 as "35".
                                    o << std::hex << 10 << ";ext=1\r\n" << body.substr(0, 10) << "\r\n"
                                      << (body.size() - 10) << "\r\n" << body.substr(10) << "\r\n"
                                      << "0\r\nX-Trailer: t\r\n\r\n";
                                    return o.str();
                                }();
    const int ok = connect_to(s.port());
    ASSERT_TRUE(send_all(ok, chunked));
    buf = read_to_end(ok);
    close(ok);
    ASSERT_TRUE(parse_head(buf, r, buf)) << buf;
    EXPECT_EQ(r.status, 200) << buf;
}

// A request whose body is not read (refused from its head, or framed two
// ways) is the connection's last: what follows it is never taken for a
// request of its own.
TEST(ServerHttpFraming, AnswersThatLeaveBytesUnreadCloseTheConnection) {
    const std::string key = "sk-frame";
    // The limit of 400 lies between the two lengths used below: a declared 300 passes it and can
    // be refused only for another reason, while 500 is refused for its size.
    server_under_test s({"--api-key", key, "--max-body", "400"});
    const std::string auth = "Authorization: Bearer " + key + "\r\n";
    const std::string hidden = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    // Filled with spaces to exactly 300 bytes, so "Content-Length: 300" is true and the body
    // itself begins with a well-formed request. A server that answered without reading the body
    // and kept the connection would take that request up next.
    const std::string padded = hidden + std::string(300 - hidden.size(), ' ');
    // The framing cases can be read in two ways. In "two lengths", 2 ends the body after "{}" and
    // leaves the 33 bytes of hidden as a new request, while 35 makes them part of the body. "wrong
    // method" sends no key and still expects 405, not 401.
    const struct {
        const char *what;
        std::string request;
        int status;
    } cases[] = {
        {"two lengths", "POST /v1/completions HTTP/1.1\r\n" + auth + "Content-Length: 2\r\nContent-Length: " +
                            std::to_string(2 + hidden.size()) + "\r\n\r\n{}" + hidden, 400},
        {"a length and chunks", "POST /v1/completions HTTP/1.1\r\n" + auth + "Content-Length: " +
                                    std::to_string(5 + hidden.size()) + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
                                    hidden, 400},
        {"another coding", "POST /v1/completions HTTP/1.1\r\n" + auth + "Transfer-Encoding: gzip\r\n\r\n" + hidden, 501},
        {"a broken chunk", "POST /v1/completions HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + hidden, 400},
        {"a folded header", "POST /v1/completions HTTP/1.1\r\n" + auth + "X-A: 1\r\n folded\r\nContent-Length: 0\r\n\r\n" + hidden, 400},
        {"too long", "POST /v1/completions HTTP/1.1\r\n" + auth + "Content-Length: 500\r\n\r\n" + padded, 413},
        {"no key", "POST /v1/completions HTTP/1.1\r\nContent-Length: 300\r\n\r\n" + padded, 401},
        {"unknown path", "POST /v2/x HTTP/1.1\r\n" + auth + "Content-Length: 300\r\n\r\n" + padded, 404},
        {"wrong method", "PUT /health HTTP/1.1\r\nContent-Length: 300\r\n\r\n" + padded, 405},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = connect_to(s.port());
        ASSERT_TRUE(send_all(fd, c.request));
        const std::string raw = read_to_end(fd, 5000);
        close(fd);
        response r;
        std::string rest;
        ASSERT_TRUE(parse_head(raw, r, rest)) << raw;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("connection"), "close");
        // The space after the version matters: a status line such as "HTTP/1.1 400" has it, while
        // a request line ends right after the version.
        EXPECT_EQ(count_of(raw, "HTTP/1.1 "), 1) << raw; // the hidden request has no answer
    }
}

// Requests written in one packet are answered in order, however many
// (keep-alive has no count), and a completion among them too.
TEST(ServerHttpFraming, PipelinedRequestsAreAnsweredInOrder) {
    server_under_test s({});
    const std::string post = "POST /v1/completions HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             std::to_string(completion_body.size()) + "\r\n\r\n" + completion_body;
    // Successes and errors are mixed on purpose of the order check: neighbouring entries mostly
    // differ in status, so a swapped or lost answer shows as a wrong status.
    const std::vector<std::pair<std::string, int>> requests = {
        {"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {post, 200},
        {"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"GET /v1/models HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"DELETE /health HTTP/1.1\r\nHost: x\r\n\r\n", 405},
    };
    std::string packet;
    std::vector<int> expected;
    // Three rounds of five requests make 15 answers expected on a single connection.
    for (int round = 0; round < 3; round++) {
        for (const auto &rq : requests) {
            packet += rq.first;
            expected.push_back(rq.second);
        }
    }
    const int fd = connect_to(s.port());
    ASSERT_TRUE(send_all(fd, packet));
    // Declared outside the loop because one read may bring several answers; what next_response
    // leaves here is the start of the next one.
    std::string buf;
    for (size_t i = 0; i < expected.size(); i++) {
        SCOPED_TRACE("answer " + std::to_string(i));
        response r;
        ASSERT_TRUE(next_response(fd, buf, r));
        EXPECT_EQ(r.status, expected[i]);
        // The 404 and 405 answers keep the connection open too: these requests have no body, so
        // nothing is left unread, unlike the refusals in the test before.
        EXPECT_NE(r.header("connection"), "close");
        // The completion is the second of five, so this holds for answers 1, 6 and 11.
        if (i % requests.size() == 1) {
            EXPECT_EQ(json::parse(r.body)["usage"]["completion_tokens"], 3);
        }
    }
    // the connection is still open for more
    ASSERT_TRUE(send_all(fd, requests[0].first));
    response r;
    ASSERT_TRUE(next_response(fd, buf, r));
    EXPECT_EQ(r.status, 200);
    close(fd);
}

// A client that half-closes after its request is answered (it can still
// read; an interim "100 Continue" may come first, which tells it from a
// client that closed), and counted once; connections that close before
// their head is whole are no answers at all.
TEST(ServerHttpFraming, HalfClosedAndVanishedClients) {
    server_under_test s({});
    for (bool stream : {false, true}) {
        json body = json::parse(completion_body);
        body["stream"] = stream;
        const int fd = connect_to(s.port());
        ASSERT_TRUE(send_all(fd, request_text("POST", "/v1/completions", body.dump())));
        // Ends only the sending direction; the server sees the end of the stream while the answer
        // can still be read from this socket.
        shutdown(fd, SHUT_WR);
        std::string raw = read_to_end(fd);
        close(fd);
        const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
        if (raw.compare(0, interim.size(), interim) == 0) {
            raw.erase(0, interim.size());
        }
        response r;
        std::string rest;
        ASSERT_TRUE(parse_head(raw, r, rest)) << raw;
        EXPECT_EQ(r.status, 200);
        // Looks for a marker of a complete answer in the undecoded body: the closing event when
        // streaming, the token count otherwise.
        EXPECT_NE(rest.find(stream ? "data: [DONE]" : "\"completion_tokens\":3"), std::string::npos) << rest;
    }
    for (int i = 0; i < 10; i++) {
        const int fd = connect_to(s.port());
        send_all(fd, "GET /hea");
        close(fd);
    }
    // Gives the server time to notice the ten closed connections before its counters and log are
    // looked at.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The 2 are the completions of the loop above, one whole and one streamed.
    EXPECT_EQ(metric(s.port(), R"(server_requests_total{status="200"})"), 2);
    // -1 means that no sample with this label exists: the cut-off heads were not counted as bad
    // requests.
    EXPECT_EQ(metric(s.port(), R"(server_requests_total{status="400"})"), -1);
    // A half-close must not be mistaken for a client that gave up, which would count the
    // completions as cancelled.
    EXPECT_EQ(metric(s.port(), "server_requests_cancelled_total"), 0);
    EXPECT_EQ(count_of(s.log(), "\"GET /hea"), 0);
}

// The reader reads the same requests whether their bytes come at once or
// split anywhere, and each refusal has its status.
TEST(ServerHttpFraming, TheReaderReadsAlikeHoweverTheBytesAreSplit) {
    // Small limits let short inputs reach them. Chunks of hexadecimal 20 and 21 are 32 and 33
    // bytes, 65 together, so the 413 is due from the second size line, before any of its data.
    http_limits limits;
    limits.max_body = 64;
    limits.max_head = 256;
    const std::string big_head = "GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n";
    const struct {
        std::string bytes;
        // The path is stored decoded and without its query, so "/a%20b?q" is expected as "/a b".
        // An empty body leaves the space at the end, as in "GET /n ".
        std::vector<std::string> reads; // "METHOD PATH BODY" per request, or the refusal's status
    } cases[] = {
        {"\r\nGET /a%20b?q HTTP/1.1\r\nHost: x\r\n\r\nPOST /p HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc",
         {"GET /a b ", "POST /p abc"}},
        {"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;e=1\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\nGET /n HTTP/1.1\r\n\r\n",
         {"POST /c abcde", "GET /n "}},
        {"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'x') + "\r\n21\r\n", {"413"}},
        {"POST /c HTTP/1.1\r\nContent-Length: 65\r\n\r\n", {"413"}},
        {"POST /c HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", {"400"}},
        {"POST /c HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\na", {"POST /c a"}},
        {"POST /c HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {"400"}},
        {"POST /c HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", {"501"}},
        {"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n", {"400"}},
        {"POST /c HTTP/1.1\r\nContent-Length: +1\r\n\r\na", {"400"}},
        {"GET /c HTTP/1.1\r\nX : y\r\n\r\n", {"400"}},
        {"GET /c HTTP/1.1\r\nX: y\nZ: w\r\n\r\n", {"400"}},
        {"GET /c HTTP/2.0\r\n\r\n", {"505"}},
        {"GET  /c HTTP/1.1\r\n\r\n", {"400"}},
        {"GET c HTTP/1.1\r\n\r\n", {"400"}},
        {"GET /%zz HTTP/1.1\r\n\r\n", {"400"}},
        {"GET / HTTP/1.1\r\nExpect: magic\r\n\r\n", {"417"}},
        {big_head, {"431"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 80));
        // Whole, single bytes and sevens: the small pieces cut through line ends, chunk sizes and
        // bodies. The last append may ask for more than is left; string::append takes what there
        // is.
        for (size_t piece : {c.bytes.size(), (size_t)1, (size_t)7}) {
            http_request_reader r(limits);
            std::vector<std::string> reads;
            bool refused = false;
            // Feeding stops at a refusal, so a refused case must have the status as its last
            // entry.
            for (size_t at = 0; at < c.bytes.size() && !refused; at += piece) {
                r.in.append(c.bytes, at, piece);
                // One piece may complete more than one request, so next() is called until it asks
                // for MORE; stopping after the first would lose a pipelined request.
                for (;;) {
                    const http_request_reader::step s = r.next();
                    if (s == http_request_reader::MORE) {
                        break;
                    }
                    if (s == http_request_reader::REFUSED) {
                        reads.push_back(std::to_string(r.error_status));
                        refused = true;
                        break;
                    }
                    if (s == http_request_reader::WHOLE) {
                        reads.push_back(r.req.method + " " + r.req.path + " " + r.req.body);
                    }
                }
            }
            // Comparing whole lists also catches a request too many or too few.
            EXPECT_EQ(reads, c.reads) << "in pieces of " << piece;
        }
    }
}

// ---------------------------------------------------------------- starting

TEST(ServerHttpStart, APortInUseIsRefused) {
    server_under_test first({});
    // run_program gives back the exit status and error output of the finished process, so this
    // depends on the second server giving up rather than serving.
    const program_runner::Outcome second = program_runner::run_program(
        bin("server"), {"-m", tiny_model(), "--port", std::to_string(first.port())});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("server: cannot listen on 127.0.0.1 port " + std::to_string(first.port()) +
                              ": Address already in use\n"),
              std::string::npos)
        << second.err;
    // The failed start must leave the server that holds the port working.
    EXPECT_EQ(request(first.port(), "GET", "/health").status, 200);
}

// Queue places cost no threads: the largest queue starts at once.
TEST(ServerHttpStart, ALargeQueueCostsNoThreads) {
    // 1048576 is the largest value --queue accepts; OptionsAndWarnings below has 1048577 refused.
    server_under_test s({"--queue", "1048576", "--slots", "2"});
    int threads = 0;
    std::error_code ec;
    // Linux lists one entry per thread in /proc/<pid>/task. The error_code forms are used so that
    // a failed listing ends the loop instead of throwing.
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(s.pid()) + "/task", ec), end;
         !ec && it != end; it.increment(ec)) {
        threads++;
    }
    // Leaves room for the server's working threads without fixing their number; a thread for each
    // queue place would be over a million.
    EXPECT_LT(threads, 32);
    EXPECT_EQ(post(s.port(), completion_body).status, 200);
}

TEST(ServerHttpStart, OptionsAndWarnings) {
    const std::string model = tiny_model();
    // Every case must make the server exit by itself, through a refused option or an address it
    // cannot bind, because run_program is used here and nothing stops the process.
    const struct {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> lines; // in this order
    } cases[] = {
        // an address other than loopback, without a key: warned (the
        // address is not this machine's, so nothing listens)
        {{"--host", "192.0.2.1", "--port", "0"}, 1,
         {"server: warning: listening on 192.0.2.1 without --api-key",
          "server: cannot listen on 192.0.2.1 port 0: Cannot assign requested address"}},
        {{"--log-format", "xml"}, 1, {"server: option --log-format takes one of text|json, not 'xml'"}},
        {{"--queue", "1048577"}, 1, {"server: option --queue takes a whole number from 0 to 1048576, not '1048577'"}},
        {{"--max-connections", "0"}, 1, {"server: option --max-connections takes a whole number from 1 to 65536"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"-m", model};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.back());
        const program_runner::Outcome r = program_runner::run_program(bin("server"), args);
        EXPECT_EQ(r.status, c.status);
        size_t at = 0;
        for (const std::string &line : c.lines) {
            // Each search begins where the previous line was found, which is what enforces the
            // order. After a miss at is npos, so the lines that follow it fail as well.
            at = r.err.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << "\n" << r.err;
        }
    }
    // with a key: no warning
    const program_runner::Outcome keyed = program_runner::run_program(
        bin("server"), {"-m", model, "--host", "192.0.2.1", "--port", "0", "--api-key", "k"});
    EXPECT_EQ(keyed.err.find("warning"), std::string::npos) << keyed.err;
}

// ---------------------------------------------------------------- what a service needs

TEST(ServerHttpService, CorsAnswersPreflightsAndMarksAnswers) {
    server_under_test s({"--cors", "https://app.example", "--api-key", "k"});
    // a preflight carries no key
    const response pre = request(s.port(), "OPTIONS", "/v1/completions", "",
                                 {"Origin: https://app.example", "Access-Control-Request-Method: POST"});
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.header("access-control-allow-origin"), "https://app.example");
    EXPECT_NE(pre.header("access-control-allow-methods").find("POST"), std::string::npos);
    // Browsers send an Authorization header across origins only if the preflight answer allows it
    // by name, so without this a page could not present its key.
    EXPECT_NE(pre.header("access-control-allow-headers").find("Authorization"), std::string::npos);
    // Runs once with the key and once without. The 401 needs the origin header as well, since a
    // browser otherwise keeps the answer's status from the page's script.
    for (const auto &auth : std::vector<std::vector<std::string>>{{"Authorization: Bearer k"}, {}}) {
        const response r = post(s.port(), completion_body, auth);
        EXPECT_EQ(r.status, auth.empty() ? 401 : 200);
        EXPECT_EQ(r.header("access-control-allow-origin"), "https://app.example");
    }
}

// One line per request with its time, method, path, status, latency and
// tokens, as text or JSON; none with --quiet.
TEST(ServerHttpService, AccessLog) {
    // "quiet" is not a log format; the loop replaces the arguments with --quiet for that entry.
    const struct {
        const char *format;
    } cases[] = {{"text"}, {"json"}, {"quiet"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        std::vector<std::string> args = {"--log-format", c.format};
        if (std::string(c.format) == "quiet") {
            args = {"--quiet"};
        }
        server_under_test s(args);
        ASSERT_EQ(post(s.port(), completion_body).status, 200);
        EXPECT_EQ(request(s.port(), "GET", "/nothing").status, 404);
        const std::string log = s.log();
        std::vector<std::string> lines;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);) {
            // The log may hold other lines, such as start-up messages, so only those naming the
            // two paths requested here are kept.
            if (line.find("/v1/completions") != std::string::npos || line.find("/nothing") != std::string::npos) {
                lines.push_back(line);
            }
        }
        if (std::string(c.format) == "quiet") {
            EXPECT_TRUE(lines.empty()) << log;
            continue;
        }
        // Must be an ASSERT, since the checks below index both lines.
        ASSERT_EQ(lines.size(), 2u) << log;
        if (std::string(c.format) == "json") {
            const json a = json::parse(lines[0]);
            EXPECT_EQ(a["method"], "POST");
            EXPECT_EQ(a["path"], "/v1/completions");
            EXPECT_EQ(a["status"], 200);
            EXPECT_EQ(a["prompt_tokens"], 2);
            EXPECT_EQ(a["completion_tokens"], 3);
            EXPECT_TRUE(a["latency_ms"].is_number());
            EXPECT_EQ(a["time"].get<std::string>().size(), 24u); // 2027-01-04T13:07:30.123Z
            const json b = json::parse(lines[1]);
            EXPECT_EQ(b["status"], 404);
            // The 404 never ran a prompt, and its count is expected to be null rather than 0.
            EXPECT_TRUE(b["prompt_tokens"].is_null());
        } else {
            EXPECT_NE(lines[0].find("\"POST /v1/completions\" 200 "), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find(" ms 2 prompt, 3 generated tokens"), std::string::npos) << lines[0];
            EXPECT_NE(lines[1].find("\"GET /nothing\" 404 "), std::string::npos) << lines[1];
        }
    }
}

// Aliases are served names too; an unknown model's 404 names what is served.
TEST(ServerHttpService, ModelAliases) {
    server_under_test s({"--model-alias", "gpt-3.5-turbo-instruct", "--model-alias", "davinci"});
    json body = json::parse(completion_body);
    body["model"] = "davinci";
    EXPECT_EQ(post(s.port(), body.dump()).status, 200);
    body["model"] = "gpt-4";
    const response unknown = post(s.port(), body.dump());
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(json::parse(unknown.body)["error"]["message"],
              "the model 'gpt-4' does not exist: this server serves 'tiny' (also as "
              "'gpt-3.5-turbo-instruct', 'davinci')");
    const json models = json::parse(request(s.port(), "GET", "/v1/models").body);
    // The served name and its two aliases make three entries; the checks below expect the name
    // first and the aliases in command-line order.
    ASSERT_EQ(models["data"].size(), 3u);
    EXPECT_EQ(models["data"][0]["id"], "tiny");
    EXPECT_EQ(models["data"][2]["id"], "davinci");
    EXPECT_EQ(request(s.port(), "GET", "/v1/models/gpt-3.5-turbo-instruct").status, 200);
}

} // namespace
