// The JSON vocabulary reader on arbitrary bytes: it must never read past the
// text, and it must give what a plain step-by-step reading of the format
// gives (the reference below, written for clarity rather than speed), from
// memory and from a file alike.
#include "fuzz_file.h"
#include "utils.h"
#include "utils/vocab_json.h"

#include <map>
#include <stdexcept>
#include <string>

namespace {

void reference_replace(std::string &s, const std::string &pat, const std::string &rep) {
    size_t p = 0;
    while ((p = s.find(pat, p)) != std::string::npos) {
        s.replace(p, pat.size(), rep);
        p += rep.size();
    }
}

// The scan, one state at a time, stopping wherever the text ends and
// dropping the pair it was reading.
std::map<std::string, int32_t> reference_parse(const std::string &t) {
    std::map<std::string, int32_t> m;
    const long n = (long)t.size();
    if (n == 0 || t[0] != '{') {
        return m;
    }
    std::string key, val;
    long i = 1;
    while (true) {
        // outside a pair: skip to the quote that opens a key
        bool open = false;
        while (i < n) {
            const char ch = t[i++];
            if (ch == '"') {
                open = true;
                break;
            }
        }
        if (!open || i >= n) {
            return m;
        }
        std::string *buf = &key;
        bool value_mode = false;
        while (true) {
            // a string from i up to its closing quote
            while (true) {
                const char ch = t[i];
                if (ch == '\\' && i + 1 < n) {
                    buf->push_back(ch);
                    buf->push_back(t[i + 1]);
                    i += 2;
                } else if (ch == '"') {
                    break;
                } else {
                    buf->push_back(ch);
                    i += 1;
                }
                if (i >= n) {
                    return m;
                }
            }
            if (value_mode) {
                break;
            }
            // after the key: spaces, any one character as the colon, spaces
            long j = i + 1;
            while (j < n && t[j] == ' ') {
                j++;
            }
            j++;
            while (j < n && t[j] == ' ') {
                j++;
            }
            if (j >= n) {
                return m;
            }
            if (t[j] == '"') {
                i = j + 1;
                if (i >= n) {
                    return m;
                }
                value_mode = true;
                buf = &val;
                continue;
            }
            while (j < n && t[j] != ',' && t[j] != '}') {
                val.push_back(t[j]);
                j++;
            }
            if (j >= n) {
                return m;
            }
            i = j;
            break;
        }
        reference_replace(key, "\\u0120", " ");
        reference_replace(key, "\\u010a", "\n");
        reference_replace(key, "\\\"", "\"");
        auto it = m.find(key);
        if (it == m.end()) {
            it = m.emplace(key, 0).first;
        }
        try {
            it->second = std::stoi(val);
        } catch (const std::invalid_argument &) {
        } catch (const std::out_of_range &) {
        }
        key.clear();
        val.clear();
        i++;
        if (i >= n) {
            return m;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text = fuzz_bytes(data, size);
    const std::map<std::string, int32_t> got = json_parse_text(text);
    FUZZ_CHECK(got == reference_parse(text));

    // the file form reads the same bytes through a path
    const std::string &path = fuzz_write_file(fuzz_memory_file("vocab"), data, size);
    FUZZ_CHECK(json_parse(path) == got);
    return 0;
}
