/*
 * Recursive-descent JSON reader plus a string writer. json_read_file loads a file's bytes and
 * hands them to json_parse_text, which runs a parser over the whole text and then insists that
 * nothing but whitespace follows the first value. The parser's methods share one cursor, i, and
 * one message, err: each consumes its own syntax and returns false once fail has recorded the
 * position, so an error travels straight up through the recursion. The resulting tree is queried
 * with find and json_to_int64.
 */
#include "json.h"

#include "file_io.h"
#include "unicode.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

// Searches from the back so that the last of several equal keys wins. The test i-- > 0 compares
// before decrementing, which lets the unsigned index stop cleanly at zero and handles an empty
// object.
const json_value *json_value::find(const std::string &key) const {
    if (kind != object_t) {
        return nullptr;
    }
    for (size_t i = members.size(); i-- > 0;) {
        if (members[i].first == key) {
            return &members[i].second;
        }
    }
    return nullptr;
}

// Leaves out untouched on failure. Two paths are needed because a double can't hold every 64-bit
// integer.
bool json_to_int64(const json_value &v, int64_t &out) {
    if (v.kind != json_value::number_t) {
        return false;
    }
    // Plain integers are converted from the text as written, so 9007199254740993 stays exact,
    // where the double in v.number would have rounded it to 9007199254740992. An out-of-range
    // value sets errno, which is why errno is cleared first.
    if (v.text.find_first_of(".eE") == std::string::npos) {
        errno = 0;
        char *end = nullptr;
        const long long x = std::strtoll(v.text.c_str(), &end, 10);
        if (errno != 0 || *end != '\0') {
            return false;
        }
        out = x;
        return true;
    }
    // Numbers with a fraction or exponent go through the double: 1e3 gives 1000 and 2.0 gives 2,
    // while 1.5 fails the floor test. The bound is 2^53, up to which a double represents each
    // whole number exactly; it also keeps the cast below in range.
    const double d = v.number;
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9007199254740992.0) {
        return false;
    }
    out = (int64_t)d;
    return true;
}

namespace {

// Bounds the recursion of value(), so deeply nested input yields an error instead of exhausting
// the stack. The root has depth 0, so 513 nested arrays parse and a 514th is refused.
constexpr int max_depth = 512;

// Holds a reference to the text, which must therefore outlive the parser. The cursor i is a byte
// offset.
struct parser {
    const std::string &s;
    size_t i = 0;
    std::string err;

    explicit parser(const std::string &text) : s(text) {}

    bool fail(const std::string &what) {
        size_t line = 1, col = 1;
        for (size_t k = 0; k < i && k < s.size(); k++) {
            if (s[k] == '\n') {
                line++, col = 1;
            } else {
                col++;
            }
        }
        err = what + " at line " + std::to_string(line) + ", column " + std::to_string(col);
        return false;
    }

    void skip_ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) {
            i++;
        }
    }

    bool literal(const char *word, json_value &v, json_value::kind_t kind, bool b) {
        const std::string w(word);
        // compare() clamps at the end of the text, so a truncated "tru" is a mismatch and not an
        // overrun. In "truex" the word itself matches, and the leftover x is rejected by whoever
        // expects a separator or the end.
        if (s.compare(i, w.size(), w) != 0) {
            return fail("invalid literal");
        }
        i += w.size();
        v.kind = kind;
        v.boolean = b;
        return true;
    }

    // Expects i on the first digit, after the backslash and u, and moves past all four on success.
    // Each digit shifts the earlier ones up by four bits: 00e9 becomes 0xE9.
    bool hex4(uint32_t &u) {
        if (i + 4 > s.size()) {
            return fail("truncated \\u escape");
        }
        u = 0;
        for (int k = 0; k < 4; k++) {
            const char c = s[i + k];
            u <<= 4;
            if (c >= '0' && c <= '9') {
                u |= (uint32_t)(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                u |= (uint32_t)(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                u |= (uint32_t)(c - 'A' + 10);
            } else {
                return fail("invalid \\u escape");
            }
        }
        i += 4;
        return true;
    }

    bool string(std::string &out) {
        // at the opening quote
        i++;
        out.clear();
        for (;;) {
            if (i >= s.size()) {
                return fail("unterminated string");
            }
            const unsigned char c = (unsigned char)s[i];
            if (c == '"') {
                i++;
                return true;
            }
            // Raw control bytes, including newline and tab, must be escaped in JSON. The unsigned
            // type of c matters here: as a signed char, bytes from 0x80 up would be negative and
            // fail this test.
            if (c < 0x20) {
                return fail("control character in string");
            }
            if (c != '\\') {
                out += (char)c;
                i++;
                continue;
            }
            if (i + 1 >= s.size()) {
                return fail("unterminated string");
            }
            const char e = s[i + 1];
            i += 2;
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t u = 0;
                if (!hex4(u)) {
                    return false;
                }
                // A code point above 0xFFFF is written as two escapes, a high surrogate and then a
                // low one. D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i] == '\\' &&
                    s[i + 1] == 'u') {
                    const size_t save = i;
                    i += 2;
                    uint32_t lo = 0;
                    if (!hex4(lo)) {
                        return false;
                    }
                    if (lo >= 0xDC00 && lo <= 0xDFFF) {
                        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                    } else {
                        i = save; // a lone high surrogate, the next escape stands alone
                    }
                }
                utf8_append(out, u);
                break;
            }
            default:
                // The cursor has already passed both characters of the escape; stepping back one
                // makes the error point at the unknown letter.
                i -= 1;
                return fail("invalid escape");
            }
        }
    }

    // Walks the JSON grammar by hand because strtod alone would accept more, such as hexadecimal
    // or "inf". After a leading zero no further integer digits are taken, so 012 ends after the 0
    // and the caller rejects the remaining 12.
    bool number(json_value &v) {
        const size_t start = i;
        if (s[i] == '-') {
            i++;
        }
        if (i < s.size() && s[i] == '0') {
            i++;
        } else if (i < s.size() && s[i] >= '1' && s[i] <= '9') {
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                i++;
            }
        } else {
            return fail("invalid number");
        }
        if (i < s.size() && s[i] == '.') {
            i++;
            if (i >= s.size() || s[i] < '0' || s[i] > '9') {
                return fail("invalid number");
            }
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                i++;
            }
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            i++;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
                i++;
            }
            if (i >= s.size() || s[i] < '0' || s[i] > '9') {
                return fail("invalid number");
            }
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                i++;
            }
        }
        v.kind = json_value::number_t;
        // The spelling is kept beside the double so that json_to_int64 can convert large integers
        // exactly. An overflowing 1e999 becomes infinity here, which json_to_int64 refuses.
        v.text = s.substr(start, i - start);
        v.number = std::strtod(v.text.c_str(), nullptr);
        return true;
    }

    // Fills v in place and expects it freshly constructed, since members and items are appended
    // to. The first character decides the kind of value. On failure v keeps whatever was parsed so
    // far.
    bool value(json_value &v, int depth) {
        if (depth > max_depth) {
            return fail("nesting too deep");
        }
        skip_ws();
        if (i >= s.size()) {
            return fail("unexpected end of input");
        }
        const char c = s[i];
        if (c == '{') {
            v.kind = json_value::object_t;
            i++;
            skip_ws();
            if (i < s.size() && s[i] == '}') {
                i++;
                return true;
            }
            // A comma leads back to the demand for a key, so a trailing comma before the closing
            // brace is an error. In the array loop below, the same slip fails inside value(),
            // which cannot start on a bracket that closes.
            for (;;) {
                skip_ws();
                if (i >= s.size() || s[i] != '"') {
                    return fail("expected a string key");
                }
                std::string key;
                if (!string(key)) {
                    return false;
                }
                skip_ws();
                if (i >= s.size() || s[i] != ':') {
                    return fail("expected ':'");
                }
                i++;
                // The member is added before its value is parsed, so the recursion writes directly
                // into the tree without a copy. The reference stays valid because deeper calls
                // grow their own vectors, not this one.
                v.members.emplace_back(std::move(key), json_value());
                if (!value(v.members.back().second, depth + 1)) {
                    return false;
                }
                skip_ws();
                if (i < s.size() && s[i] == ',') {
                    i++;
                    continue;
                }
                if (i < s.size() && s[i] == '}') {
                    i++;
                    return true;
                }
                return fail("expected ',' or '}'");
            }
        }
        if (c == '[') {
            v.kind = json_value::array_t;
            i++;
            skip_ws();
            if (i < s.size() && s[i] == ']') {
                i++;
                return true;
            }
            for (;;) {
                v.items.emplace_back();
                if (!value(v.items.back(), depth + 1)) {
                    return false;
                }
                skip_ws();
                if (i < s.size() && s[i] == ',') {
                    i++;
                    continue;
                }
                if (i < s.size() && s[i] == ']') {
                    i++;
                    return true;
                }
                return fail("expected ',' or ']'");
            }
        }
        if (c == '"') {
            v.kind = json_value::string_t;
            return string(v.text);
        }
        if (c == 't') {
            return literal("true", v, json_value::bool_t, true);
        }
        if (c == 'f') {
            return literal("false", v, json_value::bool_t, false);
        }
        if (c == 'n') {
            return literal("null", v, json_value::null_t, false);
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            return number(v);
        }
        return fail("unexpected character");
    }
};

} // namespace

bool json_parse_text(const std::string &text, json_value &out, std::string &err) {
    parser p(text);
    out = json_value();
    // a UTF-8 byte order mark is tolerated at the very start
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        p.i = 3;
    }
    if (!p.value(out, 0)) {
        err = p.err;
        return false;
    }
    p.skip_ws();
    // value() stops after one complete value, so input such as "{} {}" is caught here.
    if (p.i != text.size()) {
        p.fail("trailing characters after the document");
        err = p.err;
        return false;
    }
    return true;
}

bool json_read_file(const std::string &path, uint64_t limit, json_value &out, std::string &err) {
    std::string text;
    if (!read_regular_file(path, limit, text, err)) {
        return false;
    }
    // A separate string receives the parser's message, so the file name can be put in front of it.
    std::string e;
    if (!json_parse_text(text, out, e)) {
        err = quoted(path) + ": " + e;
        return false;
    }
    return true;
}

void json_write_string(std::string &out, const std::string &s) {
    out += '"';
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20) {
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += (char)c;
        }
    }
    out += '"';
}
