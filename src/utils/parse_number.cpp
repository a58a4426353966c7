// Decimal conversions with the checks of the standard string conversions, and
// the descriptions of the errors that end a run.
#include "parse_number.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <typeinfo>

// Converts text to numbers under a status code, and turns failures into exceptions and one-line
// messages. The two parsers write their result only on success and leave errno as they found it. A
// caller that wants an exception passes the failed status to gpt_throw_conversion, and
// gpt_exception_message later recovers the recorded description from whatever was caught.
gpt_number_status gpt_parse_int32(const std::string &text, int32_t &value) {
    const char *begin = text.c_str();
    char *end = nullptr;
    const int saved = errno;
    // strtol sets errno on failure but never clears it, so an old ERANGE would otherwise look like
    // a new one.
    errno = 0;
    const long v = std::strtol(begin, &end, 10);
    const bool range = errno == ERANGE;
    errno = saved;
    if (end == begin) {
        return gpt_number_status::invalid;
    }
    // Where long has 64 bits, 3000000000 fits it and only the comparisons refuse it; where it has
    // 32, ERANGE does.
    if (range || v < INT32_MIN || v > INT32_MAX) {
        return gpt_number_status::out_of_range;
    }
    value = (int32_t)v;
    return gpt_number_status::ok;
}

gpt_number_status gpt_parse_float(const std::string &text, float &value) {
    const char *begin = text.c_str();
    char *end = nullptr;
    const int saved = errno;
    errno = 0;
    const float v = std::strtof(begin, &end);
    const bool range = errno == ERANGE;
    errno = saved;
    if (end == begin) {
        return gpt_number_status::invalid;
    }
    // strtof reports both overflow (an infinite result) and underflow (a
    // subnormal or zero result) as a range error; only overflow loses the value.
    if (range && std::isinf(v)) {
        return gpt_number_status::out_of_range;
    }
    value = v;
    return gpt_number_status::ok;
}

// Any status but out_of_range raises gpt_invalid_number, so call it only after a failure.
void gpt_throw_conversion(gpt_number_status status, const char *name, gpt_conversion_error info) {
    if (status == gpt_number_status::out_of_range) {
        throw gpt_number_out_of_range(name, std::move(info));
    }
    throw gpt_invalid_number(name, std::move(info));
}

std::string gpt_quote_text(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that UTF-8 bytes from 0x80 up are copied unchanged instead of comparing as
    // negative, below 0x20.
    for (unsigned char c : text) {
        switch (c) {
        // Doubling the backslash keeps a typed \n distinguishable from an escaped line end.
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[8];
                snprintf(buf, sizeof(buf), "\\x%02x", c);
                out += buf;
            } else {
                out += (char)c;
            }
        }
    }
    return out;
}

std::string gpt_exception_message(const std::exception &e) {
    // Must come first: these errors also match the standard types tested below, which would lose
    // their detail.
    if (const auto *c = dynamic_cast<const gpt_conversion_error *>(&e)) {
        return c->message;
    }
    const std::string what = e.what();
    if (dynamic_cast<const std::bad_alloc *>(&e) != nullptr) {
        return "out of memory (" + what + ")";
    }
    // Plain standard conversion errors: within a run only the prompt is
    // converted.
    if (what == "stoi" && dynamic_cast<const std::invalid_argument *>(&e) != nullptr) {
        return "invalid prompt: a piece is not a token id (stoi)";
    }
    if (what == "stoi" && dynamic_cast<const std::out_of_range *>(&e) != nullptr) {
        return "invalid prompt: a token id is out of range (stoi)";
    }
    if (what == "map::at") {
        return "a token id is not in the vocabulary (map::at)";
    }
    return what;
}
