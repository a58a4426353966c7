/*
 * Runs an HTTP/1.x server on one thread that polls the sockets, reads requests and writes the
 * answers that are ready at once, while answers that wait are made and written by a pool of
 * threads. Bytes from a socket go into the connection's reader, which cuts them into a head and a
 * body; the handlers then judge the head and make the answer. A connection has one owner at a
 * time: the polling thread, or a worker while its state is BUSY. A worker gives it back through a
 * locked list and a byte in a pipe that wakes the poll. The calls go in order: listen, start, run;
 * drain makes run end once the answers under way are out.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <system_error>

namespace {

// The steady clock does not jump when the system's time is set, so deadlines and durations hold.
// Its values mean nothing as a time of day.
int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Checked before a header is added: the 100th is taken and the 101st refused.
constexpr int max_header_lines = 100;
// Counts a chunk's size line with its extensions, without the CRLF. Trailer lines are held to
// max_head instead.
constexpr size_t max_chunk_line = 1024;
// after an answer that closes: the client's unread bytes are taken and
// dropped for a while, so that closing does not reset the answer away
constexpr int64_t linger_us = 2000000;
// 8 << 20 is 8388608 bytes. Whichever of the two bounds is met first ends the wait.
constexpr size_t linger_bytes = 8 << 20;

// The cast matters: tolower of a negative char, such as a byte of UTF-8 where char is signed, is
// undefined.
std::string lower(std::string s) {
    for (char &c : s) {
        c = (char)tolower((unsigned char)c);
    }
    return s;
}

// Tests the characters of methods and header names. A space is not among them, so "Host : x" is
// malformed and not read as a header named "Host ".
bool is_tchar(char c) {
    return isalnum((unsigned char)c) || strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Takes off spaces and tabs only. For " a b " b is 1 and the last kept index is 3, so 3 characters
// stay: "a b". Text that is all blanks gives "".
std::string trim(const std::string &s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) {
        return "";
    }
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Whether the comma-separated list holds the token (in any case).
bool has_token(const std::string &list, const char *token) {
    // The items are compared whole after trimming, so "close" is found in "TE, Close" but not in
    // "closed". The bound is <= so that the item after a final comma is looked at too; at then
    // passes the size and ends the loop.
    size_t at = 0;
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) {
            comma = list.size();
        }
        if (strcasecmp(trim(list.substr(at, comma - at)).c_str(), token) == 0) {
            return true;
        }
        at = comma + 1;
    }
    return false;
}

// Gives -1 for a character that is not a hex digit; callers test the sign before they use the
// value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX decoded; false for a broken escape or a NUL.
bool percent_decode(const std::string &s, std::string &out) {
    // On false, out holds the part decoded so far and is not to be used. Decoding is done once:
    // "%2541" gives "%41", not "A". A "+" stays a "+".
    out.clear();
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Both digits must be there: "%41" has size 3, and 0 + 2 < 3 passes, while "%4" stops
        // here.
        if (i + 2 >= s.size()) {
            return false;
        }
        const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) {
            return false;
        }
        // For "%41" this is 4 * 16 + 1 = 65, the letter A.
        out += (char)(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// The text for the status line. A status used by a handler but not listed here goes out as
// "Unknown", so a new one needs its case.
const char *reason(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
    }
}

// Adds the flag to those already set, so that the socket's other flags are kept.
void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes all of data to a non-blocking socket, waiting for each bit of
// progress at most timeout_s; false when the client is gone or stalled.
bool write_all(int fd, const char *data, size_t n, int timeout_s) {
    // The timeout starts anew after each bit sent, so a slow client that keeps reading may take
    // far longer than timeout_s in all.
    while (n > 0) {
        // MSG_NOSIGNAL turns the SIGPIPE of a closed connection, which would by default end the
        // process, into an error returned here.
        const ssize_t k = send(fd, data, n, MSG_NOSIGNAL);
        if (k > 0) {
            data += k;
            n -= (size_t)k;
            continue;
        }
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p = {fd, POLLOUT, 0};
            const int r = poll(&p, 1, timeout_s * 1000);
            if (r <= 0 || (p.revents & (POLLERR | POLLHUP)) != 0) {
                return false;
            }
            continue;
        }
        return false;
    }
    return true;
}

// Whether the peer has reset the connection (or it failed otherwise).
bool broken(int fd) {
    // A timeout of 0 only looks and does not wait. POLLERR and POLLHUP are reported whether asked
    // for or not.
    pollfd p = {fd, POLLOUT, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

// Whether the client of an answer not yet begun has gone. A client that
// closed and one that only half-closed (it still reads) look alike until
// something is written to them, so a client of HTTP/1.1 that has sent its
// end gets an interim "100 Continue" (which every client of 1.1 skips) once:
// a closed socket answers it with a reset. A client of HTTP/1.0 may take no
// interim answer and is not watched. peer_eof is set at the client's end.
bool client_gone(int fd, bool http11, bool &probed, bool &peer_eof) {
    pollfd p = {fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0) {
        return false;
    }
    if ((p.revents & (POLLERR | POLLHUP)) != 0) {
        return true;
    }
    if ((p.revents & POLLRDHUP) == 0) {
        return false; // requests sent behind this one
    }
    peer_eof = true;
    // The probe itself seldom tells: the send succeeds into the socket's buffer, and the reset
    // that a closed socket answers with is seen as POLLERR or POLLHUP by a later call. So the
    // caller has to keep asking, with the same probed.
    if (http11 && !probed) {
        probed = true;
        const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
        const ssize_t k = send(fd, cont, sizeof cont - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        // A full send buffer or a signal says nothing about the client, so neither counts as gone.
        return k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
    return false;
}

// For a family other than IPv4 and IPv6 the text is "?" and port keeps the caller's value;
// listen() relies on that by passing in the port it asked for.
std::string address_text(const sockaddr_storage &a, int &port) {
    char buf[INET6_ADDRSTRLEN] = "?";
    if (a.ss_family == AF_INET) {
        const auto *v4 = (const sockaddr_in *)&a;
        inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
        port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto *v6 = (const sockaddr_in6 *)&a;
        inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
        port = ntohs(v6->sin6_port);
    }
    return buf;
}

} // namespace

// ---------------------------------------------------------------- requests and responses

std::string http_request::header(const std::string &name) const {
    // The comparison is exact and parse_head() stores names in lower case, so name must be in
    // lower case. The first of several equal headers wins; a missing one and an empty one both
    // give "", which has_header() tells apart.
    for (const auto &h : headers) {
        if (h.first == name) {
            return h.second;
        }
    }
    return "";
}

bool http_request::has_header(const std::string &name) const {
    for (const auto &h : headers) {
        if (h.first == name) {
            return true;
        }
    }
    return false;
}

// Appends and does not replace: a name set twice is sent twice.
void http_response::set_header(const std::string &name, const std::string &value) {
    headers.emplace_back(name, value);
}

// Content-Length is not set here; head_text() derives it from the body's size when the answer is
// sent.
void http_response::set_content(std::string text, const std::string &type) {
    body = std::move(text);
    set_header("Content-Type", type);
}

// ---------------------------------------------------------------- reading requests

http_request_reader::http_request_reader(const http_limits &limits) : limits_(limits) {}

// Refusal is final: the state stays REFUSED_STATE and next() repeats REFUSED, since after a
// malformed request the start of the next one cannot be known. The version is filled in because
// the answer's head is written by it.
http_request_reader::step http_request_reader::refuse(int status, const std::string &message,
                                                      const char *code) {
    error_status = status;
    error_message = message;
    error_code = code;
    if (req.version.empty()) {
        req.version = "HTTP/1.1";
    }
    state_ = REFUSED_STATE;
    return REFUSED;
}

// One step per call. A request gives HEAD, then WHOLE, with MORE whenever bytes are lacking; what
// follows the request stays in "in" and begins the next one.
http_request_reader::step http_request_reader::next() {
    switch (state_) {
    case BETWEEN: {
        // empty lines before a request are allowed
        size_t skip = 0;
        while (skip + 1 < in.size() && in[skip] == '\r' && in[skip + 1] == '\n') {
            skip += 2;
        }
        in.erase(0, skip);
        // A lone CR may be the first half of an empty line whose LF is still to come, so it does
        // not begin a request yet.
        if (in.empty() || in == "\r") {
            return MORE;
        }
        // The last request is kept until bytes of a new one are here, so that it can still be read
        // when its answer is logged. Every field of the parse must be reset here, or it would leak
        // into the next request on the connection.
        req = http_request();
        keep_alive = true;
        expects_continue = false;
        chunked_ = false;
        content_left_ = 0;
        chunk_ = SIZE;
        chunk_left_ = 0;
        trailer_bytes_ = 0;
        scanned_ = 0;
        state_ = HEAD_STATE;
        // Lets advance() learn, through take_begun(), that a new request has started, even if this
        // same call also completes or refuses its head.
        begun_ = true;
        return parse_head();
    }
    case HEAD_STATE:
        return parse_head();
    case BODY:
        return read_body();
    case REFUSED_STATE:
        return REFUSED;
    }
    return MORE;
}

// The head, once it is whole: parsed and checked.
http_request_reader::step http_request_reader::parse_head() {
    // The end mark may be split between two reads: up to 3 of its 4 bytes can be in what was
    // already searched. With 100 bytes searched, the search resumes at 97, so a head that comes in
    // small pieces is not searched from its start each time.
    const size_t from = scanned_ >= 3 ? scanned_ - 3 : 0;
    const size_t end = in.find("\r\n\r\n", from);
    // A head whose end is found beyond the limit is refused as well: "in" holds at least end + 4
    // bytes then, so the test below is true.
    if (end == std::string::npos || end + 4 > limits_.max_head) {
        if (in.size() > limits_.max_head) {
            return refuse(431, "the request's head exceeds " + std::to_string(limits_.max_head) + " bytes",
                          "headers_too_large");
        }
        scanned_ = in.size();
        return MORE;
    }
    // Keeps the last line's CRLF, so that each line, the last included, ends in one. "GET /
    // HTTP/1.1" with no headers gives end = 14 and a head of 16 bytes; at starts at 16 and the
    // header loop does not run.
    const std::string head = in.substr(0, end + 2);
    in.erase(0, end + 4);
    http_request &r = req;

    // the request line: METHOD SP TARGET SP VERSION
    size_t eol = head.find("\r\n");
    const std::string line = head.substr(0, eol);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    // Exactly two spaces are allowed, so "GET /a b HTTP/1.1" is refused instead of guessing where
    // the target ends.
    if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos) {
        return refuse(400, "the request line is malformed", "bad_request");
    }
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    r.version = line.substr(sp2 + 1);
    // Control characters and DEL are refused in the target. Bytes of 0x80 and above pass, because
    // the comparison is made unsigned.
    if (r.method.empty() || !std::all_of(r.method.begin(), r.method.end(), is_tchar) ||
        r.target.empty() ||
        std::any_of(r.target.begin(), r.target.end(), [](char ch) { return (unsigned char)ch <= ' ' || ch == 0x7f; })) {
        return refuse(400, "the request line is malformed", "bad_request");
    }
    // "HTTP/2.0" gets 505 and "FTP/1.0" gets 400. The version is overwritten in both cases, so
    // that the answer is framed for one that is spoken here.
    if (r.version != "HTTP/1.1" && r.version != "HTTP/1.0") {
        const bool http = r.version.compare(0, 5, "HTTP/") == 0;
        r.version = "HTTP/1.1";
        return refuse(http ? 505 : 400, http ? "only HTTP/1.1 and HTTP/1.0 are spoken here" : "the request line is malformed",
             http ? "http_version_not_supported" : "bad_request");
    }
    // The query is cut off before decoding, so an escaped question mark stays in the path:
    // "/a%3Fb?c" gives the path "/a?b". The target itself is kept as it came.
    if (r.target[0] == '/') {
        if (!percent_decode(r.target.substr(0, r.target.find('?')), r.path)) {
            return refuse(400, "the request's path holds a broken %-escape", "bad_request");
        }
    } else if (r.target == "*" && r.method == "OPTIONS") {
        r.path = "*";
    } else {
        return refuse(400, "the request's target is not a path", "bad_request");
    }

    // the header lines: NAME ":" VALUE
    size_t at = eol + 2;
    while (at < head.size()) {
        eol = head.find("\r\n", at);
        const std::string h = head.substr(at, eol - at);
        at = eol + 2;
        const size_t colon = h.find(':');
        // The name is checked up to the colon, so a line that begins with a blank, the old way to
        // continue the header above, is refused too. A CR, LF or NUL in the value is refused, as
        // it could be read differently elsewhere.
        if (colon == std::string::npos || colon == 0 ||
            !std::all_of(h.begin(), h.begin() + (long)colon, is_tchar) ||
            std::any_of(h.begin() + (long)colon, h.end(),
                        [](char ch) { return ch == '\r' || ch == '\n' || ch == '\0'; })) {
            return refuse(400, "a header line of the request is malformed", "bad_request");
        }
        if ((int)r.headers.size() >= max_header_lines) {
            return refuse(431, "the request has more than " + std::to_string(max_header_lines) + " headers",
                 "headers_too_large");
        }
        r.headers.emplace_back(lower(h.substr(0, colon)), trim(h.substr(colon + 1)));
    }

    // how the body is framed: one length, or chunks, never both
    std::string length;
    bool has_length = false, has_encoding = false;
    std::string encoding;
    for (const auto &h : r.headers) {
        if (h.first == "content-length") {
            // At most 18 digits, so the largest value, 999999999999999999, fits in 64 bits and
            // stoull below cannot overflow or throw. Repeated headers must match as text: "5" and
            // "05" count as different.
            if (h.second.empty() || h.second.size() > 18 ||
                !std::all_of(h.second.begin(), h.second.end(), [](char ch) { return isdigit((unsigned char)ch); }) ||
                (has_length && h.second != length)) {
                return refuse(400, has_length ? "the request has two different Content-Length headers"
                                        : "the request's Content-Length is not a number",
                     "bad_request");
            }
            has_length = true;
            length = h.second;
        } else if (h.first == "transfer-encoding") {
            // Several headers make one list in their order: "gzip" and "chunked" become
            // "gzip,chunked", which the test below refuses with 501.
            encoding += (has_encoding ? "," : "") + h.second;
            has_encoding = true;
        }
    }
    const bool http10 = r.version == "HTTP/1.0";
    const std::string connection_header = r.header("connection");
    // The defaults differ: HTTP/1.1 keeps the connection unless told "close", HTTP/1.0 closes it
    // unless told "keep-alive".
    keep_alive = http10 ? has_token(connection_header, "keep-alive") : !has_token(connection_header, "close");
    if (has_encoding) {
        // With both framings present, two readers could disagree on where the body ends and take
        // its rest for another request; so neither is preferred.
        if (has_length || http10) {
            return refuse(400, has_length ? "the request has both Content-Length and Transfer-Encoding"
                                    : "an HTTP/1.0 request cannot be chunked",
                 "bad_request");
        }
        if (strcasecmp(trim(encoding).c_str(), "chunked") != 0) {
            return refuse(501, "the only transfer coding taken is chunked", "not_implemented");
        }
        chunked_ = true;
    } else if (has_length) {
        content_left_ = std::stoull(length);
        // Judged from the announced length, before the body is waited for.
        if (content_left_ > limits_.max_body) {
            return refuse(413, "the request body exceeds " + std::to_string(limits_.max_body) + " bytes",
                 "body_too_large");
        }
    }
    const std::string expect = r.header("expect");
    if (!expect.empty() && strcasecmp(expect.c_str(), "100-continue") != 0) {
        return refuse(417, "the only expectation met is 100-continue", "expectation_failed");
    }

    // With no body to come there is nothing to invite, so the expectation is dropped.
    expects_continue = !expect.empty() && body_expected() && !http10;
    // A request without a body passes through BODY as well: read_body() finds 0 bytes left to take
    // and gives WHOLE at the next call.
    state_ = BODY;
    return HEAD;
}

// Takes the body's bytes: WHOLE once it is whole.
http_request_reader::step http_request_reader::read_body() {
    std::string &body = req.body;
    // A body with a length stays in "in" until all of it is there and is then moved at once; bytes
    // behind it are left for the next request.
    if (!chunked_) {
        if (in.size() < content_left_) {
            return MORE;
        }
        body = in.substr(0, content_left_);
        in.erase(0, content_left_);
        content_left_ = 0;
        state_ = BETWEEN;
        return WHOLE;
    }
    // at counts the bytes used up, and they are erased together at the end instead of chunk by
    // chunk. For "5\r\nhello\r\n0\r\n\r\n" the steps take 3 (SIZE), 5 (DATA), 2 (DATA_END), 3
    // (SIZE) and 2 (the empty TRAILER line): 15 bytes, and the body is "hello".
    size_t at = 0;
    bool whole = false;
    while (!whole) {
        if (chunk_ == DATA) {
            // A chunk may come in many reads: what is here is taken, and chunk_left_ carries the
            // rest over to the next call.
            const size_t n = (size_t)std::min<uint64_t>(chunk_left_, in.size() - at);
            body.append(in, at, n);
            at += n;
            chunk_left_ -= n;
            if (chunk_left_ > 0) {
                break;
            }
            chunk_ = DATA_END;
            continue;
        }
        if (chunk_ == DATA_END) {
            if (in.size() - at < 2) {
                break;
            }
            if (in.compare(at, 2, "\r\n") != 0) {
                return refuse(400, "a chunk of the request body does not end with CRLF", "bad_request");
            }
            at += 2;
            chunk_ = SIZE;
            continue;
        }
        // a line: a chunk's size, or a trailer
        const size_t eol = in.find("\r\n", at);
        // A line that has not ended is measured too, so that one without an end is refused at the
        // limit instead of growing "in" with each read.
        size_t length = (eol == std::string::npos ? in.size() : eol) - at;
        if (eol == std::string::npos && length > 0 && in.back() == '\r') {
            length--; // its line feed may be on the way
        }
        if (chunk_ == TRAILER) {
            // The limit is on all trailers together, with 2 bytes for each CRLF that has arrived.
            if (trailer_bytes_ + length + (eol == std::string::npos ? 0 : 2) > limits_.max_head) {
                return refuse(431, "the request's trailers exceed " + std::to_string(limits_.max_head) + " bytes",
                              "headers_too_large");
            }
        } else if (length > max_chunk_line) {
            return refuse(400, "a chunk line of the request body is too long", "bad_request");
        }
        if (eol == std::string::npos) {
            break;
        }
        const std::string line = in.substr(at, length);
        at = eol + 2;
        if (chunk_ == TRAILER) {
            // Trailers are counted and dropped; they do not reach the request's headers. The empty
            // line ends the body.
            trailer_bytes_ += length + 2;
            whole = line.empty();
            continue;
        }
        // SIZE [; extensions]
        size_t i = 0;
        uint64_t size = 0;
        // 16 hex digits fill 64 bits exactly, so size cannot overflow; a 17th digit is refused
        // below. "1a;x=1" stops at i = 2 with size 1 * 16 + 10 = 26, and rest finds the semicolon.
        while (i < line.size() && hex_value(line[i]) >= 0 && i < 16) {
            size = size * 16 + (uint64_t)hex_value(line[i]);
            i++;
        }
        const size_t rest = line.find_first_not_of(" \t", i);
        if (i == 0 || (i < line.size() && hex_value(line[i]) >= 0) ||
            (rest != std::string::npos && line[rest] != ';')) {
            return refuse(400, "a chunk size of the request body is malformed", "bad_request");
        }
        // Written as a subtraction because body.size() + size could wrap around. The difference
        // cannot: each chunk taken so far fitted, so the body is never above max_body. With a
        // limit of 100 and 90 bytes held, 10 more pass and 11 do not.
        if (size > limits_.max_body - body.size()) {
            return refuse(413, "the request body exceeds " + std::to_string(limits_.max_body) + " bytes",
                 "body_too_large");
        }
        chunk_left_ = size;
        chunk_ = size == 0 ? TRAILER : DATA;
    }
    // Done for MORE as well: chunk_ and chunk_left_ remember the place, so the used bytes are not
    // needed again.
    in.erase(0, at);
    if (!whole) {
        return MORE;
    }
    state_ = BETWEEN;
    return WHOLE;
}

// ---------------------------------------------------------------- connections

struct http_server::connection {
    // The usual round is IDLE, HEAD, BODY, then WRITE for an answer made on the polling thread or
    // BUSY for one on a worker, and IDLE again. LINGER and CLOSED are the ways out.
    enum state_t { IDLE, HEAD, BODY, BUSY, WRITE, LINGER, CLOSED };

    explicit connection(const http_limits &limits) : reader(limits) {}

    int fd = -1;
    std::string addr;
    int port = 0;
    state_t state = IDLE;
    // When the polling thread gives up on the present state. Not looked at while BUSY.
    int64_t deadline_us = 0;
    // The client has sent its end; it may still be reading. Set by the polling thread on an empty
    // read, or by the worker that holds the connection.
    bool peer_eof = false;
    http_request_reader reader; // the request being read, and what follows it
    bool waits = false;         // its answer is made on a worker

    // the answer the reading thread writes
    http_response res;
    std::string out;
    // How many bytes of out the socket has taken.
    size_t out_done = 0;
    bool close_after = false;

    // set by a worker before it hands the connection back
    bool worker_failed = false;
    // Bytes dropped since the linger began, compared with linger_bytes.
    size_t lingered = 0;
};

// Threads that make and write the answers that wait; started as needed, and
// kept (there are never more than connections).
class http_server::workers {
  public:
    explicit workers(std::function<void(connection *)> serve) : serve_(std::move(serve)) {}
    // Tasks already queued are still served, since a thread leaves its loop only when the queue is
    // empty. The lock must be released before the joins, as the threads need it to finish.
    ~workers() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        for (std::thread &t : threads_) {
            t.join();
        }
    }

    bool start(int n) {
        // The new threads wait for this lock until all n are made. If one cannot be started, those
        // before it stay and are joined by the destructor.
        std::lock_guard<std::mutex> lock(mutex_);
        for (int i = 0; i < n; i++) {
            if (!spawn()) {
                return false;
            }
        }
        return true;
    }

    // False when no thread can take c.
    bool post(connection *c) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A thread counts as idle until it takes its task, so the queue's length is set against
        // idle_: with 2 idle threads and 2 tasks queued, a third task needs a new thread. If that
        // cannot be had, the task waits for a thread that exists; only with none at all is it
        // turned down.
        if ((int)tasks_.size() >= idle_ && !spawn() && threads_.size() == 0) {
            return false;
        }
        tasks_.push_back(c);
        cv_.notify_one();
        return true;
    }

  private:
    // under mutex_
    bool spawn() {
        try {
            // If this throws, idle_ is left as it was. The new thread cannot run ahead of the
            // count, as its loop first needs the mutex held here.
            threads_.emplace_back([this] { loop(); });
            idle_++;
            return true;
        } catch (const std::system_error &) {
            return false;
        }
    }

    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) {
                return; // stopping
            }
            connection *c = tasks_.front();
            tasks_.pop_front();
            idle_--;
            lock.unlock();
            // Called without the lock, so that other threads can take tasks and post() does not
            // wait while an answer is made.
            serve_(c);
            lock.lock();
            idle_++;
        }
    }

    // Runs on several threads at once, each with its own connection.
    std::function<void(connection *)> serve_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<connection *> tasks_;
    std::vector<std::thread> threads_;
    // Threads not serving, including those woken but not yet at their task. Changed under mutex_
    // only.
    int idle_ = 0;
    bool stopping_ = false;
};

// ---------------------------------------------------------------- the server

http_server::http_server(const http_limits &limits, http_handlers handlers)
    : limits_(limits), handlers_(std::move(handlers)) {}

http_server::~http_server() {
    // First of all: this joins the workers, which still use the connections' sockets and the pipe
    // closed below. It therefore waits for answers still being made.
    workers_.reset();
    for (auto &c : connections_) {
        if (c->fd >= 0) {
            ::close(c->fd);
        }
    }
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
}

// Returns the port bound, or -1 with err set. err is filled in beforehand so that each failure
// only adds its cause.
int http_server::listen(const std::string &host, int port, std::string &err) {
    err = "cannot listen on " + host + " port " + std::to_string(port);
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_NUMERICHOST;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc == EAI_NONAME && std::any_of(host.begin(), host.end(), [](char c) { return isalpha((unsigned char)c); })) {
        hints.ai_flags &= ~AI_NUMERICHOST; // a name, such as localhost
        rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    }
    if (rc != 0) {
        err += std::string(": ") + gai_strerror(rc);
        return -1;
    }
    int e = 0;
    // The first address that can be bound is the only one listened on, even if a name has several.
    // e keeps the last failure for the message.
    for (addrinfo *a = found; a != nullptr && listen_fd_ < 0; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            e = errno;
            continue;
        }
        // a restarted server may take its port back at once; never shared
        // with a server that listens on it
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 512) != 0) {
            e = errno;
            ::close(fd);
            continue;
        }
        listen_fd_ = fd;
    }
    freeaddrinfo(found);
    if (listen_fd_ < 0) {
        err += std::string(": ") + strerror(e);
        return -1;
    }
    // accept_all() takes connections until none is left; on a blocking socket its last call would
    // hold up the loop.
    set_nonblocking(listen_fd_);
    sockaddr_storage bound = {};
    socklen_t len = sizeof bound;
    // Port 0 lets the system choose a port, so the real one is read back from the socket.
    getsockname(listen_fd_, (sockaddr *)&bound, &len);
    int bound_port = port;
    address_text(bound, bound_port);
    err.clear();
    return bound_port;
}

bool http_server::start(std::string &err) {
    // Neither end may block: a writer must not hang on a full pipe, and run() reads until the pipe
    // is empty. It is made before the workers, which write to it.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        err = std::string("cannot make a pipe: ") + strerror(errno);
        return false;
    }
    workers_.reset(new workers([this](connection *c) { serve_on_worker(c); }));
    if (!workers_->start(limits_.workers)) {
        err = "cannot start " + std::to_string(limits_.workers) + " threads";
        return false;
    }
    return true;
}

void http_server::drain() {
    // Set before the byte is written, so that the loop it wakes sees the flag.
    draining_ = true;
    const char b = 1;
    (void)!write(wake_[1], &b, 1);
}

bool http_server::run() {
    std::vector<pollfd> fds;
    std::vector<connection *> polled;
    for (;;) {
        // the end of a drain: nothing under way
        bool under_way = false;
        for (const auto &c : connections_) {
            // Only answers being made or written hold up a drain. Requests still being read, idle
            // connections and lingering ones are closed after the loop.
            under_way |= c->state == connection::BUSY || c->state == connection::WRITE;
        }
        if (draining_ && !under_way) {
            break;
        }

        const int64_t now = now_us();
        // The poll wakes at least once a second, or earlier for the nearest deadline.
        int64_t next = now + 1000000;
        fds.clear();
        polled.clear();
        fds.push_back({wake_[0], POLLIN, 0});
        // While accepting is paused the listening socket is left out of the poll; with connections
        // waiting on it, the poll would return at once each time.
        if (now >= accept_pause_until_us_) {
            fds.push_back({listen_fd_, POLLIN, 0});
        } else {
            next = std::min(next, accept_pause_until_us_);
        }
        // 1 or 2, by whether the listening socket is polled. The event of polled[i] is at
        // fds[first + i], so the two lists must grow together.
        const size_t first = fds.size();
        for (const auto &c : connections_) {
            // A BUSY connection belongs to its worker, which reads and writes the socket's state
            // itself.
            if (c->state == connection::BUSY || c->state == connection::CLOSED) {
                continue;
            }
            fds.push_back({c->fd, (short)(c->state == connection::WRITE ? POLLOUT : POLLIN), 0});
            polled.push_back(c.get());
            next = std::min(next, c->deadline_us);
        }
        // Rounded up to whole milliseconds: 1500 us left give 2 ms. Rounded down, the last part of
        // a wait would be 0 and the loop would spin until the deadline.
        const int wait_ms = (int)std::max<int64_t>(0, (next - now + 999) / 1000);
        const int n = poll(fds.data(), fds.size(), wait_ms);
        if (n < 0 && errno != EINTR) {
            return false;
        }

        if (fds[0].revents & POLLIN) {
            char buf[64];
            // Emptied whole: many bytes may stand for one look at the list, and a byte left behind
            // would wake the next poll for nothing.
            while (read(wake_[0], buf, sizeof buf) > 0) {
            }
        }
        take_back();
        if (first == 2 && (fds[1].revents & POLLIN)) {
            accept_all();
        }
        for (size_t i = 0; i < polled.size(); i++) {
            // The pointer is still good although accept_all() may have grown connections_: the
            // vector owns the objects by pointer, and closed ones are erased only at the end of
            // the pass.
            connection &c = *polled[i];
            const short ev = fds[first + i].revents;
            if (ev == 0 || c.state == connection::CLOSED) {
                continue;
            }
            if (c.state == connection::WRITE) {
                on_writable(c);
            } else {
                on_readable(c);
            }
        }

        // deadlines
        const int64_t t = now_us();
        for (const auto &p : connections_) {
            connection &c = *p;
            if (c.deadline_us > t || c.state == connection::BUSY || c.state == connection::CLOSED) {
                continue;
            }
            switch (c.state) {
            // No request has begun, or its answer is already out, so there is nothing to tell the
            // client.
            case connection::IDLE:
            case connection::LINGER:
                close_connection(c);
                break;
            case connection::HEAD:
                fail(c, 408, "the request's head did not arrive within " + std::to_string(limits_.timeout_s) + " s",
                     "request_timeout");
                break;
            case connection::BODY:
                fail(c, 408, "the request body did not arrive within " + std::to_string(limits_.timeout_s) + " s",
                     "request_timeout");
                break;
            case connection::WRITE:
                // This deadline moves on with every byte taken, so it is met only by a client that
                // has stopped reading. Half an answer is out, so no error can be sent.
                finish_answer(c, false);
                break;
            default:
                break;
            }
        }
        connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                          [](const std::unique_ptr<connection> &c) {
                                              return c->state == connection::CLOSED;
                                          }),
                           connections_.end());
    }
    // No worker holds any of these: the loop ends only when none is BUSY.
    for (auto &c : connections_) {
        close_connection(*c);
    }
    connections_.clear();
    ::close(listen_fd_);
    // Keeps the destructor from closing the descriptor a second time.
    listen_fd_ = -1;
    return true;
}

void http_server::accept_all() {
    for (;;) {
        sockaddr_storage a = {};
        socklen_t len = sizeof a;
        const int fd = accept4(listen_fd_, (sockaddr *)&a, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors or memory, the waiting connection stays in the queue and
                // would wake every poll. A pause of 100 ms gives others time to close.
                accept_pause_until_us_ = now_us() + 100000;
            }
            return;
        }
        const int one = 1;
        // Sends small writes at once, so that the pieces of a stream are not held back to be
        // joined.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int port = 0;
        const std::string addr = address_text(a, port);
        // Lingering connections count too, as they still hold a descriptor.
        if ((int)connections_.size() >= limits_.max_connections) {
            refuse(fd, addr, port, "the server has too many connections open; retry later");
            continue;
        }
        // A limit of 0 or less turns this check off. Connections are matched by address without
        // the port.
        if (limits_.max_client_connections > 0) {
            int from = 0;
            for (const auto &c : connections_) {
                from += c->addr == addr;
            }
            if (from >= limits_.max_client_connections) {
                refuse(fd, addr, port, "too many connections from " + addr + "; retry later");
                continue;
            }
        }
        auto c = std::make_unique<connection>(limits_);
        c->fd = fd;
        c->addr = addr;
        c->port = port;
        c->deadline_us = now_us() + (int64_t)limits_.timeout_s * 1000000;
        connections_.push_back(std::move(c));
        // Paired with the decrement in close_connection(); a refused connection is in neither.
        open_++;
    }
}

// A connection beyond the limits: told so at once (as far as the socket
// takes it without waiting) and closed.
void http_server::refuse(int fd, const std::string &addr, int port, const std::string &message) {
    // No request has been read, so one is made up with just the address and start time, for the
    // head and the access log.
    http_request req;
    req.remote_addr = addr;
    req.remote_port = port;
    req.t_start_us = now_us();
    http_response res;
    res.status = 503;
    res.set_header("Retry-After", "1");
    handlers_.error(res, message, "too_many_connections");
    const std::string text = head_text(req, res, true, false) + res.body;
    // One attempt only: waiting here would let a refused client hold up all the others. The log is
    // told whether the whole text was taken.
    const ssize_t sent = send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    handlers_.answered(req, res, sent == (ssize_t)text.size(), now_us() - req.t_start_us);
    shutdown(fd, SHUT_WR);
    ::close(fd);
}

void http_server::on_readable(connection &c) {
    char buf[65536];
    // One read per event, so that a client sending fast does not starve the rest; the poll reports
    // at once what is left.
    const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return;
        }
        close_connection(c);
        return;
    }
    if (n == 0) {
        c.peer_eof = true;
    }
    if (c.state == connection::LINGER) {
        c.lingered += (size_t)n;
        if (n == 0 || c.lingered > linger_bytes) {
            close_connection(c);
        }
        return;
    }
    c.reader.in.append(buf, (size_t)n);
    advance(c);
    // the client is gone, or sends no more, before its request is whole: no
    // one to answer (a request that was whole is being answered). The state
    // is looked at first: a connection advance() has handed to a worker is the
    // worker's, peer_eof included, until it comes back.
    if ((c.state == connection::IDLE || c.state == connection::HEAD ||
         c.state == connection::BODY) &&
        c.peer_eof) {
        close_connection(c);
    }
}

// Takes what it can of the connection's bytes: the next request's head, its
// body, and then the answer.
void http_server::advance(connection &c) {
    while (c.state == connection::IDLE || c.state == connection::HEAD || c.state == connection::BODY) {
        const http_request_reader::step step = c.reader.next();
        // Handled before the step: the same call may have refused the request, and the answer and
        // its log need the address and start time.
        if (c.reader.take_begun()) {
            c.reader.req.remote_addr = c.addr;
            c.reader.req.remote_port = c.port;
            c.reader.req.t_start_us = now_us();
            c.res = http_response();
            c.state = connection::HEAD;
            // Counted from the request's first bytes and not moved by later ones, so a head sent a
            // byte at a time still has to be whole in timeout_s.
            c.deadline_us = c.reader.req.t_start_us + (int64_t)limits_.timeout_s * 1000000;
        }
        switch (step) {
        case http_request_reader::MORE:
            return;
        case http_request_reader::REFUSED:
            fail(c, c.reader.error_status, c.reader.error_message, c.reader.error_code);
            return;
        case http_request_reader::HEAD: {
            http_response res;
            c.waits = false;
            // On false, res already holds the answer, made from the head alone. waits is the
            // handler's choice of thread, used by dispatch() once the body is in.
            if (!handlers_.head(c.reader.req, res, c.waits)) {
                // a body not read ends the connection
                c.reader.skip_empty_body();
                // Unread body bytes would otherwise be taken for the next request.
                queue_answer(c, std::move(res), c.reader.body_expected());
                return;
            }
            if (c.reader.expects_continue) {
                const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
                (void)!send(c.fd, cont, sizeof cont - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            c.state = connection::BODY;
            // The body gets a timeout of its own, again for the whole of it and not for each
            // piece.
            c.deadline_us = now_us() + (int64_t)limits_.timeout_s * 1000000;
            break;
        }
        case http_request_reader::WHOLE:
            dispatch(c);
            break;
        }
    }
}

// After this call the connection may be with a worker, being written, closed, or already on to its
// next request; advance() therefore looks at the state again.
void http_server::dispatch(connection &c) {
    if (!c.waits) {
        http_response res;
        handlers_.handle(c.reader.req, res);
        queue_answer(c, std::move(res), false);
        return;
    }
    // Set before the hand-over: from here on the polling thread leaves the connection alone until
    // take_back().
    c.state = connection::BUSY;
    if (!workers_->post(&c)) {
        // No thread took it, so it is still this thread's and can be answered here.
        c.state = connection::BODY;
        fail(c, 503, "the server cannot start a thread for this request; retry later", "server_busy");
    }
}

void http_server::fail(connection &c, int status, const std::string &message, const char *code) {
    // On a timeout the head may not have been parsed yet.
    if (c.reader.req.version.empty()) {
        c.reader.req.version = "HTTP/1.1";
    }
    http_response res;
    res.status = status;
    handlers_.error(res, message, code);
    // Closes in each case, since the rest of the failed request may still be on its way.
    queue_answer(c, std::move(res), true);
}

std::string http_server::head_text(const http_request &req, const http_response &res, bool close,
                                   bool chunked) const {
    std::string h = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
    for (const auto &kv : res.headers) {
        h += kv.first + ": " + kv.second + "\r\n";
    }
    for (const auto &kv : limits_.extra_headers) {
        h += kv.first + ": " + kv.second + "\r\n";
    }
    // The body's end is marked in one of three ways: chunks, a length, or, for a stream to
    // HTTP/1.0, the closing of the connection, where neither header is sent.
    if (chunked) {
        h += "Transfer-Encoding: chunked\r\n";
    } else if (!res.stream) {
        h += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    }
    if (close) {
        h += "Connection: close\r\n";
    } else if (req.version == "HTTP/1.0") {
        h += "Connection: keep-alive\r\n";
    }
    return h + "\r\n";
}

// An answer made on the reading thread: written as the socket takes it.
void http_server::queue_answer(connection &c, http_response res, bool close) {
    // Any one reason is enough to close: the caller's, the client's wish, its end already seen, or
    // a drain.
    c.close_after = close || !c.reader.keep_alive || c.peer_eof || draining_;
    c.res = std::move(res);
    c.out = head_text(c.reader.req, c.res, c.close_after, false);
    // An answer to HEAD keeps the Content-Length of the body it leaves out.
    if (c.reader.req.method != "HEAD") {
        c.out += c.res.body;
    }
    c.out_done = 0;
    c.state = connection::WRITE;
    c.deadline_us = now_us() + (int64_t)limits_.timeout_s * 1000000;
    // Tried at once, since a short answer mostly fits into the socket's buffer and needs no
    // further poll. On return c may already be closed or at another request.
    on_writable(c);
}

void http_server::on_writable(connection &c) {
    while (c.out_done < c.out.size()) {
        const ssize_t k = send(c.fd, c.out.data() + c.out_done, c.out.size() - c.out_done, MSG_NOSIGNAL);
        if (k > 0) {
            c.out_done += (size_t)k;
            c.deadline_us = now_us() + (int64_t)limits_.timeout_s * 1000000;
            continue;
        }
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // The rest is sent when the poll next finds the socket writable.
            return;
        }
        finish_answer(c, false);
        return;
    }
    finish_answer(c, true);
}

void http_server::finish_answer(connection &c, bool whole) {
    // Must come before advance() below, which may replace both the request and the answer.
    handlers_.answered(c.reader.req, c.res, whole, now_us() - c.reader.req.t_start_us);
    c.out.clear();
    // Gives the memory back, so that an idle connection does not hold on to its last large answer.
    c.out.shrink_to_fit();
    if (!whole) {
        close_connection(c);
    } else if (c.close_after) {
        linger(c);
    } else {
        c.state = connection::IDLE;
        c.deadline_us = now_us() + (int64_t)limits_.timeout_s * 1000000;
        // Those bytes have already been read from the socket, so no poll would report them.
        advance(c); // a request sent behind this one
    }
}

void http_server::linger(connection &c) {
    // The client sees the end of the answer while its own bytes can still be taken.
    shutdown(c.fd, SHUT_WR);
    c.reader.in.clear();
    c.reader.in.shrink_to_fit();
    c.lingered = 0;
    c.state = connection::LINGER;
    // Not moved by arriving bytes, so a client that keeps sending is cut off all the same.
    c.deadline_us = now_us() + linger_us;
}

void http_server::close_connection(connection &c) {
    // Makes a second call harmless. The object itself stays in connections_ until run() erases it
    // at the end of its pass.
    if (c.state == connection::CLOSED) {
        return;
    }
    ::close(c.fd);
    c.fd = -1;
    c.state = connection::CLOSED;
    open_--;
}

void http_server::take_back() {
    std::vector<connection *> back;
    {
        std::lock_guard<std::mutex> lock(back_mutex_);
        // The list is emptied under the lock and worked through without it, so that workers are
        // not kept waiting while advance() runs handlers.
        back.swap(back_);
    }
    for (connection *c : back) {
        if (c->worker_failed) {
            close_connection(*c);
        } else if (c->close_after) {
            linger(*c);
        } else {
            c->state = connection::IDLE;
            c->deadline_us = now_us() + (int64_t)limits_.timeout_s * 1000000;
            // Requests sent behind the one just answered may already be in the reader.
            advance(*c);
            if (c->peer_eof && c->state == connection::IDLE) {
                close_connection(*c);
            }
        }
    }
}

// On a worker: makes the answer, writes it (a stream as it comes), and
// hands the connection back to the reading thread.
void http_server::serve_on_worker(connection *c) {
    http_response res;
    const bool http10 = c->reader.req.version == "HTTP/1.0";
    bool probed = false;
    // Lets the handler ask, while it makes the answer, whether anyone still wants it. It refers to
    // probed on this stack, so it is taken off again as soon as handle() returns.
    c->reader.req.client_gone = [c, http10, &probed] {
        return client_gone(c->fd, !http10, probed, c->peer_eof);
    };
    handlers_.handle(c->reader.req, res);
    c->reader.req.client_gone = nullptr;
    // A stream to HTTP/1.0 has no length and no chunks, so only the close shows its end.
    const bool close = !c->reader.keep_alive || c->peer_eof || draining_ || (res.stream && http10);
    const bool chunked = res.stream && !http10;
    const int t = limits_.timeout_s;
    const std::string head = head_text(c->reader.req, res, close, chunked);
    bool whole = write_all(c->fd, head.data(), head.size(), t);
    if (whole && res.stream) {
        std::string out;
        for (bool done = false; !done;) {
            out.clear();
            // May come back with nothing and done unset; then only the connection is checked, so
            // that a client that left is noticed even while no output is made.
            res.stream(out, done);
            if (!out.empty() || done) {
                std::string piece;
                // An empty chunk would mean the end of the body, so none is written for empty
                // output. 300 bytes go out as "12c", CRLF, the bytes, CRLF, as 300 is 12c in hex.
                if (chunked && !out.empty()) {
                    char size[24];
                    snprintf(size, sizeof size, "%zx\r\n", out.size());
                    piece = size + out + "\r\n";
                } else {
                    piece = out;
                }
                if (chunked && done) {
                    // Joined to the last output, so that both go out in one write.
                    piece += "0\r\n\r\n";
                }
                if (!write_all(c->fd, piece.data(), piece.size(), t)) {
                    whole = false;
                    break;
                }
            } else if (broken(c->fd)) {
                whole = false;
                break;
            }
        }
    } else if (whole && c->reader.req.method != "HEAD") {
        whole = write_all(c->fd, res.body.data(), res.body.size(), t);
    }
    // Tells the maker of a stream that its output is no longer wanted, also when the head already
    // failed to go out.
    if (!whole && res.stream && res.abandoned) {
        res.abandoned();
    }
    // Runs on the worker, so the handler may be called here and on the polling thread at the same
    // time.
    handlers_.answered(c->reader.req, res, whole, now_us() - c->reader.req.t_start_us);
    c->worker_failed = !whole;
    c->close_after = close;
    {
        std::lock_guard<std::mutex> lock(back_mutex_);
        // The hand-over: every field must be set before it, and c must not be touched after it, as
        // the polling thread may already have closed it or moved it on.
        back_.push_back(c);
    }
    // Written after the push, so that the woken loop finds the connection in the list. A pipe too
    // full to take the byte already has others that will wake it.
    const char b = 1;
    (void)!write(wake_[1], &b, 1);
}
