// Word splitting for the GPT tokenizer: a direct matcher for the word
// expression, and the std::regex form it reproduces.
#include "utils/word_split.h"

#include <locale>
#include <regex>

const char *const gpt_word_pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+)";

namespace {

// Classic-locale classes: ASCII only, bytes >= 0x80 belong to none of them.
bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_other(unsigned char c) { return !is_space(c) && !is_alpha(c) && !is_digit(c); }

// Length of the run of bytes of one class starting at s[from].
template <typename Pred> size_t run(const unsigned char *s, size_t n, size_t from, Pred pred) {
    size_t k = from;
    while (k < n && pred(s[k])) {
        ++k;
    }
    return k - from;
}

// Length of the word at the start of s[0 .. n), n >= 1. The alternatives
// are taken in the expression's order; every byte starts some alternative,
// so the result is at least 1.
size_t word_length(const unsigned char *s, size_t n) {
    // 's 't 're 've 'm 'll 'd (mutually exclusive on the second byte)
    if (s[0] == '\'' && n >= 2) {
        const unsigned char c = s[1];
        if (c == 's' || c == 't' || c == 'm' || c == 'd') {
            return 2;
        }
        if (n >= 3 && ((c == 'r' && s[2] == 'e') || (c == 'v' && s[2] == 'e') ||
                       (c == 'l' && s[2] == 'l'))) {
            return 3;
        }
    }

    // " ?X+" for the three classes: a leading space is taken when a byte of
    // the class follows it; otherwise the run must start at s[0].
    if (s[0] == ' ' && n >= 2) {
        const unsigned char c = s[1];
        if (is_alpha(c)) {
            return 1 + run(s, n, 1, is_alpha);
        }
        if (is_digit(c)) {
            return 1 + run(s, n, 1, is_digit);
        }
        if (is_other(c)) {
            return 1 + run(s, n, 1, is_other);
        }
    }
    if (is_alpha(s[0])) {
        return run(s, n, 0, is_alpha);
    }
    if (is_digit(s[0])) {
        return run(s, n, 0, is_digit);
    }
    if (is_other(s[0])) {
        return run(s, n, 0, is_other);
    }

    // White space. "\s+(?!\S)": the whole run when it reaches the end of the
    // text, otherwise all but its last byte, which is left to start the next
    // word. A single white-space byte before a non-space falls to "\s+".
    const size_t len = run(s, n, 0, is_space);
    if (len == n) {
        return len;
    }
    return len >= 2 ? len - 1 : len;
}

} // namespace

std::vector<std::string> gpt_split_words(const std::string &text) {
    std::vector<std::string> words;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    size_t pos = 0;
    while (pos < n) {
        const size_t len = word_length(s + pos, n - pos);
        words.emplace_back(text, pos, len);
        pos += len;
    }
    return words;
}

std::vector<std::string> gpt_split_words_regex(const std::string &text) {
    std::regex re;
    re.imbue(std::locale::classic());
    re.assign(gpt_word_pattern, std::regex::ECMAScript);

    std::vector<std::string> words;
    std::string::const_iterator begin = text.begin();
    std::smatch m;
    // Each search starts on the remaining text as if it were a new string.
    while (std::regex_search(begin, text.end(), m, re)) {
        words.push_back(m.str(0));
        begin = m[0].second;
    }
    return words;
}
