/*
 * Converts between UTF-8 and code points, answers character class questions by binary search in
 * range tables, and builds the NFC form of a text. The normalizer copies the leading part that
 * cannot change, then decodes and decomposes the rest into one list of code points. It sorts each
 * run of marks by combining class and composes in a single forward pass before encoding again.
 * Hangul is computed by arithmetic, everything else comes from the tables, and nothing is kept
 * between calls.
 */
#include "text/unicode.h"

#include <algorithm>
#include <cstdint>
#include <vector>

// pos must be below s.size(): at the end s[pos] reads the terminating null and would be reported
// as a character. Every malformed case returns 1 with cp left invalid, so the caller resumes at
// the very next byte.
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
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, and leads above 0xF4 would pass
    // 0x10FFFF.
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
    // E0 80 80 has valid continuation bytes but gives 0, below min 0x800, so it is overlong. ED A0
    // 80 gives the surrogate 0xD800, and F4 90 80 80 gives 0x110000.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        return 1;
    }
    cp = v;
    return len;
}

// cp is not checked, so UNICODE_INVALID must be kept out by the caller. Example: 0xE9 becomes 0xC0
// | 3 and 0x80 | 0x29, the bytes C3 A9.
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
    // Finds the first range starting above cp, so only the one before it can hold cp. With ranges
    // 10-20 and 30-40, 25 selects 10-20 and fails on its hi. When cp lies below the first range
    // there is no predecessor to read.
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
bool unicode_is_word(uint32_t cp) {
    return cp != UNICODE_INVALID && in_ranges(unicode_word_ranges, unicode_word_count, cp);
}

// ---------------------------------------------------------------- NFC

namespace {

// Hangul syllables: composed of leading, vowel and trailing jamo by rule.
constexpr uint32_t hangul_s = 0xAC00, hangul_l = 0x1100, hangul_v = 0x1161, hangul_t = 0x11A7;
// The 28 trailing values include "none", which is why hangul_t lies one below the first real
// trailing jamo.
constexpr uint32_t hangul_lcount = 19, hangul_vcount = 21, hangul_tcount = 28;
constexpr uint32_t hangul_ncount = hangul_vcount * hangul_tcount, hangul_scount = hangul_lcount * hangul_ncount;

uint32_t combining_class(uint32_t cp) {
    const unicode_class_range *r = unicode_ccc_ranges, *end = r + unicode_ccc_count;
    const unicode_class_range *it =
        std::upper_bound(r, end, cp, [](uint32_t v, const unicode_class_range &x) { return v < x.lo; });
    return it != r && cp <= (it - 1)->hi ? (it - 1)->ccc : 0;
}

void decompose(uint32_t cp, std::vector<uint32_t> &out) {
    if (cp >= hangul_s && cp < hangul_s + hangul_scount) {
        // U+D55C gives s = 10588: 10588 / 588 = 18, the remainder 4 / 28 = 0, and 10588 % 28 = 4,
        // hence U+1112, U+1161, U+11AB.
        const uint32_t s = cp - hangul_s;
        out.push_back(hangul_l + s / hangul_ncount);
        out.push_back(hangul_v + s % hangul_ncount / hangul_tcount);
        if (s % hangul_tcount != 0) {
            out.push_back(hangul_t + s % hangul_tcount);
        }
        return;
    }
    const unicode_decomposition *d = unicode_decompositions, *end = d + unicode_decomposition_count;
    const unicode_decomposition *it =
        std::lower_bound(d, end, cp, [](const unicode_decomposition &x, uint32_t v) { return x.cp < v; });
    if (it == end || it->cp != cp) {
        out.push_back(cp);
        return;
    }
    // The table holds one level only, so each part is decomposed again: U+1EA5 gives U+00E2 and
    // U+0301, and U+00E2 then gives a and U+0302.
    decompose(it->first, out);
    if (it->second != 0) {
        decompose(it->second, out);
    }
}

// The character a and b compose into, or 0.
uint32_t compose(uint32_t a, uint32_t b) {
    if (a >= hangul_l && a < hangul_l + hangul_lcount && b >= hangul_v && b < hangul_v + hangul_vcount) {
        return hangul_s + ((a - hangul_l) * hangul_vcount + (b - hangul_v)) * hangul_tcount;
    }
    // Only a syllable without a trailing jamo can take one. U+1112 and U+1161 first make U+D558,
    // and adding U+11AB (offset 4) makes U+D55C.
    if (a >= hangul_s && a < hangul_s + hangul_scount && (a - hangul_s) % hangul_tcount == 0 &&
        b > hangul_t && b < hangul_t + hangul_tcount) {
        return a + (b - hangul_t);
    }
    const unicode_composition *c = unicode_compositions, *end = c + unicode_composition_count;
    const unicode_composition *it = std::lower_bound(c, end, std::make_pair(a, b),
                                                     [](const unicode_composition &x, std::pair<uint32_t, uint32_t> v) {
                                                         return x.first != v.first ? x.first < v.first : x.second < v.second;
                                                     });
    return it != end && it->first == a && it->second == b ? it->cp : 0;
}

// Orders a run of n marks by class, stable: in place for a few, by counting
// for more, so that a run costs the same per mark whatever its length.
void order_marks(uint32_t *cps, uint8_t *classes, size_t n) {
    if (n <= 16) {
        for (size_t i = 1; i < n; i++) {
            // The strict comparison keeps marks of equal class in their order, and both arrays are
            // swapped together so they stay parallel.
            for (size_t j = i; j > 0 && classes[j - 1] > classes[j]; j--) {
                std::swap(cps[j - 1], cps[j]);
                std::swap(classes[j - 1], classes[j]);
            }
        }
        return;
    }
    size_t first[257] = {}; // first[c + 1]: marks of class c, then where class c begins
    for (size_t i = 0; i < n; i++) {
        first[classes[i] + 1]++;
    }
    // With 5 marks of class 220 and 15 of class 230, first[220] becomes 0 and first[230] becomes
    // 5.
    for (int c = 1; c <= 256; c++) {
        first[c] += first[c - 1];
    }
    std::vector<uint32_t> sorted(n);
    for (size_t i = 0; i < n; i++) {
        sorted[first[classes[i]]++] = cps[i];
    }
    std::copy(sorted.begin(), sorted.end(), cps);
    // first[c] is now where class c ends
    for (size_t c = 0, i = 0; c < 256; c++) {
        for (; i < first[c]; i++) {
            classes[i] = (uint8_t)c;
        }
    }
}

} // namespace

bool unicode_nfc_boundary(uint32_t cp) {
    return cp == UNICODE_INVALID || !in_ranges(unicode_nfc_inner_ranges, unicode_nfc_inner_count, cp);
}

void unicode_nfc(const char *text, size_t n, std::string &out) {
    // characters below U+0300 (lead bytes below 0xCC) are their own NFC
    size_t p = 0;
    // Continuation bytes are also below 0xCC, so whole two-byte characters are passed over.
    while (p < n && (unsigned char)text[p] < 0xCC) {
        p++;
    }
    // the character before the first one that may change can compose with it
    if (p > 0 && p < n) {
        // Steps back over continuation bytes to a whole character: in e CC 81 the scan stops at 1
        // and returns to 0, so that e can join the accent. One character is enough, because those
        // below U+0300 are all starters.
        do {
            p--;
        } while (p > 0 && ((unsigned char)text[p] & 0xC0) == 0x80);
    }
    // text must not point into out: this append may reallocate out before the remainder is copied.
    out.append(text, p);
    if (p == n) {
        return;
    }
    // decompose, order the marks by class, compose; a stray byte is kept
    // as it is (marked by its value with the top bit set)
    const std::string rest(text + p, n - p);
    std::vector<uint32_t> cps;
    for (size_t q = 0; q < rest.size();) {
        uint32_t cp;
        const size_t len = utf8_decode(rest, q, cp);
        if (cp == UNICODE_INVALID) {
            // Decoded code points never exceed 0x10FFFF, so the top bit cannot clash with one.
            cps.push_back(0x80000000u | (unsigned char)rest[q]);
        } else {
            decompose(cp, cps);
        }
        q += len;
    }
    std::vector<uint8_t> classes(cps.size());
    for (size_t i = 0; i < cps.size(); i++) {
        // Class 0 makes a stray byte end a run of marks, so no mark is moved across it.
        classes[i] = cps[i] & 0x80000000u ? 0 : (uint8_t)combining_class(cps[i]);
    }
    // each run of marks (classes above 0) in the order of their classes,
    // marks of one class in the order they came
    for (size_t i = 0; i < cps.size();) {
        if (classes[i] == 0) {
            i++;
            continue;
        }
        size_t end = i + 1;
        while (end < cps.size() && classes[end] != 0) {
            end++;
        }
        order_marks(cps.data() + i, classes.data() + i, end - i);
        i = end;
    }
    std::vector<uint32_t> composed;
    size_t starter = SIZE_MAX; // index in composed of the last starter
    uint32_t last_ccc = 0;
    for (size_t i = 0; i < cps.size(); i++) {
        const uint32_t cp = cps[i], c = classes[i];
        if (starter != SIZE_MAX && !(cp & 0x80000000u) && !(composed[starter] & 0x80000000u)) {
            // not blocked: nothing between, or every character between of a lower class
            const bool adjacent = starter + 1 == composed.size();
            // last_ccc is the class of the last mark kept after the starter. An equal class
            // blocks, so a second mark of class 230 cannot pass an uncomposed one. A character of
            // class 0 can join only when adjacent.
            if (adjacent || (last_ccc != 0 && last_ccc < c)) {
                const uint32_t joined = compose(composed[starter], cp);
                if (joined != 0) {
                    composed[starter] = joined;
                    // The joined character is not pushed, so the next one is tried against the new
                    // starter: a, U+0323, U+0302 becomes U+1EA1, then U+1EAD.
                    continue;
                }
            }
        }
        if (c == 0) {
            // Taken before the push below, so it is the index this character is about to get.
            starter = composed.size();
            last_ccc = 0;
        } else {
            last_ccc = c;
        }
        composed.push_back(cp);
    }
    for (uint32_t cp : composed) {
        if (cp & 0x80000000u) {
            // Masking drops the marker bit and restores the original byte.
            out += (char)(cp & 0xFF);
        } else {
            utf8_append(out, cp);
        }
    }
}
