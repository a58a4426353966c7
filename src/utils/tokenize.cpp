// Text tokenizers: the GPT word-wise greedy cover and the BLOOM whole-text
// greedy cover, and the random first word of a prompt.
#include "utils.h"
#include "utils/word_split.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <unordered_map>

namespace {

// Spans up to this length are looked up directly, longest first.
constexpr size_t direct_span = 32;

// Length of the longest prefix of s[from .. n) with which some key of the
// map begins (keys are sorted, so the first key not below the prefix tells).
// No key that is a prefix of s[from ..] is longer than this.
size_t extendable_prefix(const std::map<std::string, gpt_vocab::id> &map, const std::string &s,
                         size_t from, std::string &piece) {
    const size_t n = s.size();
    size_t len = 0;
    while (from + len < n) {
        piece.assign(s, from, len + 1);
        auto it = map.lower_bound(piece);
        if (it == map.end() || it->first.compare(0, piece.size(), piece) != 0) {
            break;
        }
        ++len;
    }
    return len;
}

} // namespace

std::vector<gpt_vocab::id> gpt_tokenize(const gpt_vocab &vocab, const std::string &text) {
    std::vector<gpt_vocab::id> tokens;
    std::string piece;
    for (const std::string &word : gpt_split_words(text)) {
        const size_t n = word.size();
        size_t i = 0;
        while (i < n) {
            // Longest known prefix of word[i ..], trying the longest span
            // first. On a long remainder the spans that no key even begins
            // with are skipped: same cover, but a long word costs its length
            // times the token length rather than its length squared.
            size_t j = n;
            if (n - i > direct_span) {
                j = i + extendable_prefix(vocab.token_to_id, word, i, piece);
            }
            bool found = false;
            for (; j > i; --j) {
                piece.assign(word, i, j - i);
                auto it = vocab.token_to_id.find(piece);
                if (it != vocab.token_to_id.end()) {
                    tokens.push_back(it->second);
                    i = j;
                    found = true;
                    break;
                }
            }
            if (!found) {
                // the byte itself is unknown: report and skip it
                std::string line = "gpt_tokenize: unknown token '";
                line += word[i];
                line += "'\n";
                fwrite(line.data(), 1, line.size(), stderr);
                ++i;
            }
        }
    }
    return tokens;
}

std::vector<gpt_vocab::id> bloom_tokenize(const gpt_vocab &vocab, const std::string &text,
                                          bool bos) {
    std::vector<gpt_vocab::id> tokens;
    if (bos) {
        tokens.push_back(1);
    }

    // At each position the longest matching token wins and, among tokens of
    // that length (which all have the same text), the highest id. Index every
    // non-empty text by its highest id; later ids in ascending order overwrite.
    std::unordered_map<std::string_view, gpt_vocab::id> by_text;
    by_text.reserve(vocab.id_to_token.size());
    size_t max_len = 0;
    for (const auto &kv : vocab.id_to_token) {
        if (kv.second.empty()) {
            continue; // covers nothing, can never be chosen
        }
        by_text[std::string_view(kv.second)] = kv.first;
        max_len = std::max(max_len, kv.second.size());
    }

    const std::string_view rest_all(text);
    size_t pos = 0;
    while (pos < text.size()) {
        bool found = false;
        for (size_t len = std::min(max_len, text.size() - pos); len > 0; --len) {
            auto it = by_text.find(rest_all.substr(pos, len));
            if (it != by_text.end()) {
                tokens.push_back(it->second);
                pos += len;
                found = true;
                break;
            }
        }
        if (!found) {
            break; // nothing covers this position: the rest gives no ids
        }
    }
    return tokens;
}

std::string gpt_random_prompt(std::mt19937 &rng) {
    static const char *const words[10] = {
        "So", "Once upon a time", "When", "The", "After", "If", "import", "He", "She", "They",
    };
    const auto x = rng(); // exactly one engine output
    return words[x % 10];
}
