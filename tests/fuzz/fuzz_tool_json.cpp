// The tools' strict JSON reader on arbitrary bytes: it must never read past
// the text or recurse without bound, a refusal carries its position, and a
// document it accepts, written out again in canonical form, reads back as
// the same value (strings byte for byte, numbers as written, members in
// file order with repeated keys kept). The file form reads the same.
#include "fuzz_file.h"
#include "json.h"

#include <cstdlib>
#include <string>

namespace {

void write_value(std::string &out, const json_value &v) {
    switch (v.kind) {
    case json_value::null_t: out += "null"; break;
    case json_value::bool_t: out += v.boolean ? "true" : "false"; break;
    case json_value::number_t: out += v.text; break;
    case json_value::string_t: json_write_string(out, v.text); break;
    case json_value::array_t:
        out += '[';
        for (size_t i = 0; i < v.items.size(); i++) {
            out += i ? "," : "";
            write_value(out, v.items[i]);
        }
        out += ']';
        break;
    case json_value::object_t:
        out += '{';
        for (size_t i = 0; i < v.members.size(); i++) {
            out += i ? "," : "";
            json_write_string(out, v.members[i].first);
            out += ':';
            write_value(out, v.members[i].second);
        }
        out += '}';
        break;
    }
}

bool same(const json_value &a, const json_value &b) {
    if (a.kind != b.kind || a.boolean != b.boolean || a.text != b.text ||
        a.items.size() != b.items.size() || a.members.size() != b.members.size()) {
        return false;
    }
    if (a.kind == json_value::number_t && !(a.number == b.number)) {
        return false;
    }
    for (size_t i = 0; i < a.items.size(); i++) {
        if (!same(a.items[i], b.items[i])) {
            return false;
        }
    }
    for (size_t i = 0; i < a.members.size(); i++) {
        if (a.members[i].first != b.members[i].first ||
            !same(a.members[i].second, b.members[i].second)) {
            return false;
        }
    }
    return true;
}

// Integer readings agree with the number as written.
void check_numbers(const json_value &v) {
    if (v.kind == json_value::number_t) {
        int64_t x = 0;
        if (json_to_int64(v, x) && v.text.find_first_of(".eE") == std::string::npos) {
            FUZZ_CHECK(std::to_string(x) == (v.text == "-0" ? "0" : v.text));
        }
    }
    for (const json_value &i : v.items) {
        check_numbers(i);
    }
    for (const auto &m : v.members) {
        check_numbers(m.second);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text = fuzz_bytes(data, size);
    json_value v;
    std::string err;
    const bool ok = json_parse_text(text, v, err);
    if (!ok) {
        FUZZ_CHECK(err.find(" at line ") != std::string::npos);
        FUZZ_CHECK(err.find('\n') == std::string::npos);
    } else {
        check_numbers(v);
        std::string canon;
        write_value(canon, v);
        json_value back;
        std::string err2;
        FUZZ_CHECK(json_parse_text(canon, back, err2));
        FUZZ_CHECK(same(v, back));
    }

    const std::string &path = fuzz_write_file(fuzz_memory_file("json"), data, size);
    json_value f;
    std::string ferr;
    FUZZ_CHECK(json_read_file(path, f, ferr) == ok);
    FUZZ_CHECK(!ok || same(f, v));
    return 0;
}
