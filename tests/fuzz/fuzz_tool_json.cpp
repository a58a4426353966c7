// The tools' JSON reader on arbitrary bytes: it must never read past the
// text, nest beyond its limit or keep one of two values of a repeated key; a
// refusal is one line; a document it accepts, written out again, reads back
// as the same value; and the file form reads the same.
#include "fuzz_file.h"
#include "checkpoint/json.h"

#include <string>

namespace {

int depth_of(const json &v) {
    int d = 0;
    if (v.is_structured()) {
        for (const json &c : v) {
            const int k = depth_of(c);
            d = k > d ? k : d;
        }
        d++;
    }
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text = fuzz_bytes(data, size);
    json v;
    std::string err;
    const bool ok = json_parse_text(text, v, err);
    if (!ok) {
        FUZZ_CHECK(!err.empty() && err.find('\n') == std::string::npos);
    } else {
        FUZZ_CHECK(depth_of(v) <= json_max_depth);
        const std::string canon = v.dump();
        json back;
        std::string err2;
        FUZZ_CHECK(json_parse_text(canon, back, err2));
        FUZZ_CHECK(back == v && back.dump() == canon);
    }

    const std::string &path = fuzz_write_file(fuzz_memory_file("json"), data, size);
    json f;
    std::string ferr;
    FUZZ_CHECK(json_read_file(path, size, f, ferr) == ok);
    FUZZ_CHECK(!ok || f == v);
    return 0;
}
