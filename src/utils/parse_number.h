// Decimal conversions of command-line values and prompt pieces, and the
// errors they raise.
//
// Integers convert as base-10 strtol and floats as strtof would: leading white
// space skipped, optional sign, the longest number that starts there; anything
// after it is ignored. A text in which no number starts is invalid; an integer
// outside the signed 32-bit range, or a float whose magnitude overflows, is out
// of range. A float that underflows keeps the (subnormal or zero) value strtof
// gives.
//
// The errors derive from the standard conversion errors and keep their names
// ("stoi", "stof") as what(), so callers that only know the standard
// conversions handle them alike; they also record what was being converted and
// a one-line description for the user.
#pragma once

#include "utils.h"

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

enum class gpt_number_status { ok, invalid, out_of_range };

gpt_number_status gpt_parse_int32(const std::string &text, int32_t &value);
gpt_number_status gpt_parse_float(const std::string &text, float &value);

// What a failed conversion was about.
struct gpt_conversion_error {
    std::string source;  // the option name as given ("-t", "--temp"), or "prompt"
    std::string text;    // the text that did not convert
    std::string message; // one line for the user, without a trailing newline
};

struct gpt_invalid_number : std::invalid_argument, gpt_conversion_error {
    gpt_invalid_number(const char *name, gpt_conversion_error info)
        : std::invalid_argument(name), gpt_conversion_error(std::move(info)) {}
};

struct gpt_number_out_of_range : std::out_of_range, gpt_conversion_error {
    gpt_number_out_of_range(const char *name, gpt_conversion_error info)
        : std::out_of_range(name), gpt_conversion_error(std::move(info)) {}
};

// Throws gpt_invalid_number or gpt_number_out_of_range (named by `name`) for a
// status other than ok.
[[noreturn]] void gpt_throw_conversion(gpt_number_status status, const char *name,
                                       gpt_conversion_error info);

// The text with control bytes and backslashes written as escapes, so that a
// message quoting it stays on one line.
std::string gpt_quote_text(const std::string &text);

// Non-throwing form of whitespace_tokenize: fills ids and returns true, or
// returns false with a one-line description of the first bad piece in error
// (the same text the program prints when whitespace_tokenize raises).
bool gpt_prompt_ids(const std::string &prompt, std::vector<gpt_vocab::id> &ids,
                    std::string &error);

// One line (no trailing newline) describing an error that ended a run: the
// recorded description of a conversion error, or a plain description of the
// standard errors.
std::string gpt_exception_message(const std::exception &e);
