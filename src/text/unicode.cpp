#include "text/unicode.h"

#include <algorithm>

size_t utf8_decode(const std::string &s, size_t pos, uint32_t &cp) {
    const size_t n = s.size();
    const unsigned char c0 = (unsigned char)s[pos];
    cp = UNICODE_INVALID;
    if (c0 < 0x80) {
        cp = c0;
        return 1;
    }
    size_t len;
    uint32_t v, min;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        len = 2, v = c0 & 0x1F, min = 0x80;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        len = 3, v = c0 & 0x0F, min = 0x800;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        len = 4, v = c0 & 0x07, min = 0x10000;
    } else {
        return 1;
    }
    if (pos + len > n) {
        return 1;
    }
    for (size_t k = 1; k < len; k++) {
        const unsigned char c = (unsigned char)s[pos + k];
        if ((c & 0xC0) != 0x80) {
            return 1;
        }
        v = (v << 6) | (c & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        return 1;
    }
    cp = v;
    return len;
}

void utf8_append(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += (char)cp;
    } else if (cp < 0x800) {
        out += (char)(0xC0 | (cp >> 6));
        out += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += (char)(0xE0 | (cp >> 12));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    } else {
        out += (char)(0xF0 | (cp >> 18));
        out += (char)(0x80 | ((cp >> 12) & 0x3F));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    }
}

static bool in_ranges(const unicode_range *r, size_t count, uint32_t cp) {
    const unicode_range *end = r + count;
    const unicode_range *it =
        std::upper_bound(r, end, cp, [](uint32_t v, const unicode_range &x) { return v < x.lo; });
    return it != r && cp <= (it - 1)->hi;
}

bool unicode_is_letter(uint32_t cp) {
    return cp != UNICODE_INVALID && in_ranges(unicode_letter_ranges, unicode_letter_count, cp);
}
bool unicode_is_number(uint32_t cp) {
    return cp != UNICODE_INVALID && in_ranges(unicode_number_ranges, unicode_number_count, cp);
}
bool unicode_is_space(uint32_t cp) {
    return cp != UNICODE_INVALID && in_ranges(unicode_space_ranges, unicode_space_count, cp);
}
