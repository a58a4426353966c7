// The server's request reader on arbitrary bytes.
//
// The first byte of the input gives the size of the pieces the rest is fed
// in; the reader must read the same requests (heads, bodies, the refusal that
// ends them) whether the bytes come at once or in those pieces, and hold
// every request to its limits.
#include "fuzz_common.h"
#include "http_server.h"

#include <string>
#include <vector>

namespace {

struct event {
    int step;
    std::string method, path, body;
    int status;

    bool operator==(const event &o) const {
        return step == o.step && method == o.method && path == o.path && body == o.body &&
               status == o.status;
    }
};

http_limits small_limits() {
    http_limits l;
    l.max_body = 4096;
    l.max_head = 1024;
    return l;
}

// Takes every step the bytes so far allow; false once refused.
bool drain(http_request_reader &r, std::vector<event> &events) {
    for (;;) {
        const http_request_reader::step s = r.next();
        if (s == http_request_reader::MORE) {
            return true;
        }
        event e{s, r.req.method, r.req.path, r.req.body, r.error_status};
        if (s == http_request_reader::REFUSED) {
            FUZZ_CHECK(r.error_status >= 400 && r.error_status <= 505 && !r.error_message.empty());
            e.method = e.path = e.body = "";
            events.push_back(e);
            return false;
        }
        FUZZ_CHECK(!r.req.method.empty());
        FUZZ_CHECK(r.req.path == "*" || (!r.req.path.empty() && r.req.path[0] == '/'));
        FUZZ_CHECK(r.req.body.size() <= small_limits().max_body);
        FUZZ_CHECK(r.in.size() <= 1 << 20);
        events.push_back(e);
    }
}

std::vector<event> read_in_pieces(const std::string &bytes, size_t piece) {
    http_request_reader r(small_limits());
    std::vector<event> events;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        r.in.append(bytes, at, piece);
        if (!drain(r, events)) {
            break;
        }
    }
    return events;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const size_t piece = 1 + data[0] % 16;
    const std::string bytes = fuzz_bytes(data + 1, size - 1);
    FUZZ_CHECK(read_in_pieces(bytes, bytes.size() + 1) == read_in_pieces(bytes, piece));
    return 0;
}
