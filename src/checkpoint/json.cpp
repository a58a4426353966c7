/*
 * Parses JSON under limits by listening to the parser's events: a callback throws as soon as a
 * limit is broken, and the parse ends there. Both that exception and the library's own end in a
 * false return with a message, so callers see no throw for bad text. json_read_file puts a bounded
 * file read in front and the path before the message. json_member and json_integer then take the
 * result apart, answering a wrong type with nullptr or false.
 */
#include "checkpoint/json.h"

#include "utils/file_io.h"
#include "utils/parse_number.h"

#include <limits>
#include <unordered_set>
#include <vector>

namespace {

// Ends a parse that breaks one of the limits.
struct json_limit : std::exception {
    std::string message;
    explicit json_limit(std::string m) : message(std::move(m)) {}
    const char *what() const noexcept override { return message.c_str(); }
};

} // namespace

bool json_parse_text(const std::string &text, json &out, std::string &err) {
    // Used as a stack whose back is the innermost open object. In {"a": [{"a": 1}]} the two keys
    // land in different sets, so they do not clash.
    std::vector<std::unordered_set<std::string>> keys; // of each open object
    const json::parser_callback_t limits = [&keys](int depth, json::parse_event_t event, json &parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
        case json::parse_event_t::array_start:
            // depth counts the containers already open, 0 for the outermost, so 512 levels pass
            // and the 513th throws.
            if (depth >= json_max_depth) {
                throw json_limit("nesting deeper than " + std::to_string(json_max_depth) + " levels");
            }
            if (event == json::parse_event_t::object_start) {
                keys.emplace_back();
            }
            break;
        case json::parse_event_t::key:
            if (!keys.back().insert(parsed.get_ref<const std::string &>()).second) {
                throw json_limit("the key '" + gpt_quote_text(parsed.get_ref<const std::string &>()) +
                                 "' appears twice in one object");
            }
            break;
        case json::parse_event_t::object_end:
            keys.pop_back();
            break;
        default:
            break;
        }
        // Returning false would drop the value from the result without an error.
        return true;
    };
    try {
        out = json::parse(text, limits);
    } catch (const json_limit &e) {
        err = e.message;
        return false;
    } catch (const json::exception &e) {
        // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
        std::string what = e.what();
        const size_t tag = what.find("] ");
        if (what.compare(0, 1, "[") == 0 && tag != std::string::npos) {
            what.erase(0, tag + 2);
        }
        err = gpt_quote_text(what);
        return false;
    }
    return true;
}

bool json_read_file(const std::string &path, uint64_t limit, json &out, std::string &err) {
    std::string text;
    if (!read_regular_file(path, limit, text, err)) {
        return false;
    }
    std::string e;
    if (!json_parse_text(text, out, e)) {
        err = in_quotes(path) + ": " + e;
        return false;
    }
    return true;
}

const json *json_member(const json &v, const char *key) {
    if (!v.is_object()) {
        return nullptr;
    }
    const auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

bool json_integer(const json &v, int64_t &out) {
    // Must come before the signed test, which is true of unsigned numbers too: 9223372036854775808
    // (2^63) would otherwise come out negative.
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u > (uint64_t)std::numeric_limits<int64_t>::max()) {
            return false;
        }
        out = (int64_t)u;
        return true;
    }
    if (v.is_number_integer()) {
        out = v.get<int64_t>();
        return true;
    }
    return false;
}
