// Generators for a GPT-2-style vocabulary file and text it covers, used by the
// vocabulary and tokenizer tests and by the tokenizer benchmark.
//
// The file is one line, {"key": id, "key": id, ...}, written the way such
// files are: a leading space as \u0120, a line feed as \u010a, escaped quotes
// and backslashes, raw UTF-8 bytes, and other \u escapes that the reader keeps
// as written. Alongside the text the generator records the map the reader
// must produce from it.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>

// Words of the sample text; the vocabulary holds each with and without a
// leading space, so that multi-byte tokens cover most of the text.
static const char *const vocab_sample_words[] = {
    "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as", "was", "with",
    "be", "by", "on", "not", "he", "I", "this", "are", "or", "his", "from", "at", "which",
    "but", "have", "an", "had", "they", "you", "were", "their", "one", "all", "we", "can",
    "Language", "models", "tokenizer", "Zebra", "quantization",
};
static const size_t vocab_n_sample_words =
    sizeof(vocab_sample_words) / sizeof(vocab_sample_words[0]);

struct generated_vocab {
    std::string json;                          // the file contents
    std::map<std::string, int32_t> expected;   // what reading it must give
};

// A key is built from pieces, each written one way in the file and read
// back another way.
struct vocab_piece {
    std::string written;
    std::string read;
};

inline vocab_piece vocab_random_piece(std::mt19937 &rng) {
    auto pick = [&](uint32_t n) { return (uint32_t)(rng() % n); };
    auto letters = [&](uint32_t len) {
        std::string s;
        for (uint32_t k = 0; k < len; ++k) {
            const uint32_t c = pick(52);
            s += (char)(c < 26 ? 'a' + c : 'A' + (c - 26));
        }
        return s;
    };
    switch (pick(16)) {
    case 0: return {"\\u0120", " "};
    case 1: return {"\\u010a", "\n"};
    case 2: return {"\\\"", "\""};
    case 3: return {"\\\\", "\\\\"};             // escaped backslash stays two backslashes
    case 4: return {"\\u00e9", "\\u00e9"};       // other escapes stay as written
    case 5: return {"\xc3\xa9", "\xc3\xa9"};     // raw UTF-8
    case 6: return {"\xe2\x80\x99", "\xe2\x80\x99"};
    case 7: return {"\xc4\xa0", "\xc4\xa0"};     // the raw bytes of U+0120 are not a space
    case 8: {
        std::string d = std::to_string(pick(1000));
        return {d, d};
    }
    case 9: {
        static const char punct[] = "!#$%&'()*+,-./:;<=>?@[]^_`{|}~";
        std::string p(1, punct[pick(sizeof(punct) - 1)]);
        return {p, p};
    }
    case 10: return {"'s", "'s"};
    default: {
        std::string w = letters(1 + pick(9));
        return {w, w};
    }
    }
}

// n_entries >= 400. Ids run from 0 in the order of the file. The first
// entries are every single byte except the backslash (which the reader
// cannot take as a one-byte key), so any text without backslashes is covered.
inline generated_vocab make_gpt2_like_vocab(size_t n_entries, uint32_t seed) {
    std::mt19937 rng(seed);
    generated_vocab v;
    v.json = "{";
    int32_t id = 0;
    auto add = [&](const std::string &written, const std::string &read) {
        if (id > 0) {
            v.json += ", ";
        }
        v.json += '"';
        v.json += written;
        v.json += "\": ";
        v.json += std::to_string(id);
        v.expected[read] = id;
        ++id;
    };

    for (int b = 0; b < 256; ++b) {
        const char c = (char)b;
        if (c == '\\') {
            continue;
        }
        if (c == ' ') {
            add("\\u0120", " ");
        } else if (c == '\n') {
            add("\\u010a", "\n");
        } else if (c == '"') {
            add("\\\"", "\"");
        } else {
            add(std::string(1, c), std::string(1, c));
        }
    }

    for (size_t k = 0; k < vocab_n_sample_words; ++k) {
        const std::string w = vocab_sample_words[k];
        if (w.size() > 1) {
            add(w, w);
        }
        add("\\u0120" + w, " " + w);
    }
    add("\\u010a\\u010a", "\n\n");
    add("\\u0120\\u0120", "  ");

    std::set<std::string> seen;
    for (const auto &kv : v.expected) {
        seen.insert(kv.first);
    }
    while ((size_t)id < n_entries) {
        std::string written, read;
        const uint32_t n_pieces = 1 + rng() % 3;
        for (uint32_t k = 0; k < n_pieces; ++k) {
            const vocab_piece p = vocab_random_piece(rng);
            written += p.written;
            read += p.read;
        }
        if (seen.insert(read).second) {
            add(written, read);
        }
    }
    v.json += "}";
    return v;
}

// About n_bytes of English-like text: words of letters with a leading space,
// contractions, numbers, punctuation, line ends, runs of spaces and UTF-8
// sequences. No backslash, so a vocabulary from make_gpt2_like_vocab covers it.
inline std::string make_sample_text(size_t n_bytes, uint32_t seed) {
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return (uint32_t)(rng() % n); };
    static const char *const extras[] = {
        "'s", "'t", "'re", "'ll", ",", ".", "!", "?", ";", "\n", "\n\n", "  ", "\t",
        " 1984", " 3.14", " \xc3\xa9t\xc3\xa9", " \xe2\x80\x9cquoted\xe2\x80\x9d", " (x)",
    };
    std::string text;
    text.reserve(n_bytes + 64);
    while (text.size() < n_bytes) {
        if (pick(4) == 0) {
            text += extras[pick(sizeof(extras) / sizeof(extras[0]))];
        } else {
            text += ' ';
            text += vocab_sample_words[pick(vocab_n_sample_words)];
        }
    }
    return text;
}
