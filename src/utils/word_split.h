// Splitting text into the words that the GPT tokenizer covers with tokens.
//
// The words are the successive matches of the expression
//   's|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+
// (ECMAScript grammar, classic-locale character classes, every byte one
// character). Joined, the words give back the text.
#pragma once

#include <string>
#include <vector>

// The expression itself, as handed to the regular-expression engine.
extern const char *const gpt_word_pattern;

// Hand-written matcher: linear time, constant stack, any input length.
std::vector<std::string> gpt_split_words(const std::string &text);

// The same split through std::regex. The standard engine recurses once per
// matched character, so long runs (hundreds of kilobytes of letters or white
// space) can exhaust the stack; kept as the reference for the matcher above.
std::vector<std::string> gpt_split_words_regex(const std::string &text);
