// UTF-8 decoding, the few Unicode classes the tokenizers' pre-splitting needs,
// and canonical composition (NFC).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct unicode_range {
    uint32_t lo, hi;
};

struct unicode_class_range {
    uint32_t lo, hi, ccc;
};

struct unicode_decomposition {
    uint32_t cp, first, second; // second 0: a decomposition of one character
};

struct unicode_composition {
    uint32_t first, second, cp;
};

// Generated tables (unicode_tables.cpp, unicode_nfc_tables.cpp), sorted and
// disjoint.
extern const unicode_range unicode_letter_ranges[];
extern const size_t unicode_letter_count;
extern const unicode_range unicode_number_ranges[];
extern const size_t unicode_number_count;
extern const unicode_range unicode_space_ranges[];
extern const size_t unicode_space_count;
extern const unicode_range unicode_word_ranges[];
extern const size_t unicode_word_count;
extern const unicode_class_range unicode_ccc_ranges[]; // canonical combining classes other than 0
extern const size_t unicode_ccc_count;
extern const unicode_decomposition unicode_decompositions[]; // canonical, one level, Hangul excluded
extern const size_t unicode_decomposition_count;
extern const unicode_composition unicode_compositions[]; // primary composites, Hangul excluded
extern const size_t unicode_composition_count;
extern const unicode_range unicode_nfc_inner_ranges[]; // no NFC boundary before these
extern const size_t unicode_nfc_inner_count;

// Marks a byte that does not start a well-formed UTF-8 sequence; such a byte is
// taken as a character of its own that is neither letter, number nor space.
constexpr uint32_t UNICODE_INVALID = 0xFFFFFFFFu;

// Decodes the character at s[pos]: stores its code point (or UNICODE_INVALID)
// and returns its length in bytes (at least 1, never past the end).
size_t utf8_decode(const std::string &s, size_t pos, uint32_t &cp);

// Appends the UTF-8 encoding of cp (surrogates included, as three bytes).
void utf8_append(std::string &out, uint32_t cp);

bool unicode_is_letter(uint32_t cp);
bool unicode_is_number(uint32_t cp);
bool unicode_is_space(uint32_t cp);
// A character of \w in Unicode regular expressions.
bool unicode_is_word(uint32_t cp);

// Whether NFC of a text cut before cp is the NFC of each part: cp is a
// starter that composes with nothing before it.
bool unicode_nfc_boundary(uint32_t cp);

// Appends the NFC form of text to out. Bytes that are not well-formed UTF-8
// are kept as they are and compose with nothing.
void unicode_nfc(const char *text, size_t n, std::string &out);
