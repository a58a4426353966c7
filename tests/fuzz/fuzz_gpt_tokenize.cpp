// The GPT tokenizer on a vocabulary and a text from the input (layout in
// fuzz_vocab.h; each line is a token whose id is its line number, the first
// of equal lines counting).
//
// Checked: the word split gives back the text in non-empty words and agrees
// with the std::regex form of the expression; the cover agrees with the
// plain greedy reading (longest known span first at every position, unknown
// bytes skipped).
#include "fuzz_vocab.h"
#include "utils.h"
#include "utils/word_split.h"

#include <algorithm>
#include <locale>
#include <regex>
#include <string>
#include <vector>

namespace {

// The std::regex engine is slow and recurses once per matched character; the
// split decides each word from a few bytes around it, so short texts show
// any difference.
constexpr size_t max_regex_text = 256;

// The std::regex form of the split (gpt_split_words_regex) with the
// expression compiled once: compiling it would take most of the time of
// every input.
std::vector<std::string> regex_words(const std::string &text) {
    static const std::regex re = [] {
        std::regex r;
        r.imbue(std::locale::classic());
        r.assign(gpt_word_pattern, std::regex::ECMAScript);
        return r;
    }();
    std::vector<std::string> words;
    std::string::const_iterator begin = text.begin();
    std::smatch m;
    while (std::regex_search(begin, text.end(), m, re)) {
        words.push_back(m.str(0));
        begin = m[0].second;
    }
    return words;
}

std::vector<gpt_vocab::id> reference_cover(const gpt_vocab &vocab,
                                           const std::vector<std::string> &words) {
    size_t max_len = 0;
    for (const auto &kv : vocab.token_to_id) {
        max_len = std::max(max_len, kv.first.size());
    }
    std::vector<gpt_vocab::id> ids;
    for (const std::string &word : words) {
        const size_t n = word.size();
        size_t i = 0;
        while (i < n) {
            bool found = false;
            // no key is longer than max_len, so longer spans cannot match
            for (size_t j = std::min(n, i + max_len); j > i; --j) {
                auto it = vocab.token_to_id.find(word.substr(i, j - i));
                if (it != vocab.token_to_id.end()) {
                    ids.push_back(it->second);
                    i = j;
                    found = true;
                    break;
                }
            }
            if (!found) {
                ++i;
            }
        }
    }
    return ids;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const fuzz_vocab_input in = fuzz_read_vocab_input(fuzz_bytes(data, size), 256);
    gpt_vocab vocab;
    for (size_t k = 0; k < in.lines.size(); k++) {
        vocab.token_to_id.emplace(in.lines[k], (gpt_vocab::id)k);
    }
    for (const auto &kv : vocab.token_to_id) {
        vocab.id_to_token[kv.second] = kv.first;
    }

    const std::vector<std::string> words = gpt_split_words(in.text);
    std::string joined;
    for (const std::string &w : words) {
        FUZZ_CHECK(!w.empty());
        joined += w;
    }
    FUZZ_CHECK(joined == in.text);
    if (in.text.size() <= max_regex_text) {
        FUZZ_CHECK(words == regex_words(in.text));
    }

    FUZZ_CHECK(gpt_tokenize(vocab, in.text) == reference_cover(vocab, words));
    return 0;
}
