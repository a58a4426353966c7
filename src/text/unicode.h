// UTF-8 decoding and the few Unicode classes the tokenizers' pre-splitting needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct unicode_range {
    uint32_t lo, hi;
};

// Generated tables (unicode_tables.cpp), sorted and disjoint.
extern const unicode_range unicode_letter_ranges[];
extern const size_t unicode_letter_count;
extern const unicode_range unicode_number_ranges[];
extern const size_t unicode_number_count;
extern const unicode_range unicode_space_ranges[];
extern const size_t unicode_space_count;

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
