// The BPE encoder on arbitrary text with three fixed, well-formed tokenizers
// (GPT-2 splitting with a special added token, BLOOM splitting, and the whole
// text as one piece with plain added tokens), chosen by the first input byte. Decoding the ids
// gives the text back; the ids are those of a plain reading of byte-level
// BPE (the added tokens cut out, longest at the leftmost place; then per
// piece, join the lowest-ranked adjacent pair, all its occurrences from left
// to right, until no listed pair is left); and the text fed in parts gives
// the same ids.
#include "text/bpe.h"
#include "fuzz_file.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string mapped(const std::string &bytes) {
    std::string m;
    for (unsigned char b : bytes) {
        m += bpe_byte_char(b);
    }
    return m;
}

// Every byte, plus the tokens that the words' left-to-right joins and the
// extra pairs below make.
struct fixed_vocab {
    std::vector<std::string> tokens;                  // mapped text, by id
    std::map<std::string, int32_t> id;                // mapped text -> id
    std::vector<std::pair<std::string, std::string>> merges; // in rank order
    std::map<std::pair<std::string, std::string>, size_t> rank;

    void add_token(const std::string &t) {
        if (id.emplace(t, (int32_t)tokens.size()).second) {
            tokens.push_back(t);
        }
    }
    void add_merge(const std::string &a, const std::string &b) {
        add_token(a + b);
        if (rank.emplace(std::make_pair(a, b), merges.size()).second) {
            merges.emplace_back(a, b);
        }
    }

    fixed_vocab() {
        for (int b = 0; b < 256; b++) {
            add_token(bpe_byte_char((unsigned char)b));
        }
        // pairs that compete inside runs: "aaa", "lll", "ll" against "lo"
        const char *pairs[][2] = {{"l", "l"}, {"l", "o"}, {"a", "a"}, {"aa", "a"}, {"e", "l"},
                                  {"el", "l"}, {" ", " "}, {"  ", "  "}, {"1", "2"}, {"0", "0"}};
        for (const auto &p : pairs) {
            add_merge(mapped(p[0]), mapped(p[1]));
        }
        const char *words[] = {" the", "the", " a", "and", "ing", " of", "hello", " hello",
                               "\n\n", "caf\xc3\xa9", "'s", "\xe4\xb8\xad\xe6\x96\x87", "123",
                               " (ok)", "\xff\xfe", "...", ",,", "\t\t"};
        for (const char *w : words) {
            const std::string bytes = w;
            std::string left = mapped(bytes.substr(0, 1));
            for (size_t i = 1; i < bytes.size(); i++) {
                const std::string right = mapped(bytes.substr(i, 1));
                add_merge(left, right);
                left += right;
            }
        }
    }
};

const fixed_vocab &vocab() {
    static const fixed_vocab v;
    return v;
}

std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

std::string tokenizer_json(const std::string &pre, const std::string &added) {
    const fixed_vocab &v = vocab();
    std::string vocab_text, merges_text;
    for (size_t i = 0; i < v.tokens.size(); i++) {
        vocab_text += (i ? "," : "") + json_string(v.tokens[i]) + ":" + std::to_string(i);
    }
    for (size_t i = 0; i < v.merges.size(); i++) {
        merges_text += (i ? "," : "") + std::string("[") + json_string(v.merges[i].first) + "," +
                       json_string(v.merges[i].second) + "]";
    }
    return "{\"model\":{\"type\":\"BPE\",\"vocab\":{" + vocab_text + "},\"merges\":[" +
           merges_text + "]},\"pre_tokenizer\":" + pre + ",\"added_tokens\":[" + added + "]}";
}

const bpe_tokenizer &tokenizer(int which) {
    static bpe_tokenizer toks[3];
    static bool loaded[3] = {false, false, false};
    if (!loaded[which]) {
        const std::string n = std::to_string(vocab().tokens.size());
        const std::string n1 = std::to_string(vocab().tokens.size() + 1);
        std::string json;
        if (which == 0) {
            json = tokenizer_json("{\"type\":\"ByteLevel\",\"add_prefix_space\":false}",
                                  "{\"id\":" + n + ",\"content\":\"<|endoftext|>\",\"special\":true}");
        } else if (which == 1) {
            json = tokenizer_json(
                "{\"type\":\"Sequence\",\"pretokenizers\":[{\"type\":\"Split\",\"pattern\":{"
                "\"Regex\":\" ?[^(\\\\s|[.,!?\xE2\x80\xA6\xE3\x80\x82\xEF\xBC\x8C\xE3\x80\x81\xE0"
                "\xA5\xA4\xDB\x94\xD8\x8C])]+\"},\"behavior\":\"Isolated\",\"invert\":false},{"
                "\"type\":\"ByteLevel\",\"add_prefix_space\":false,\"trim_offsets\":true,"
                "\"use_regex\":false}]}",
                "");
        } else {
            json = tokenizer_json(
                "{\"type\":\"ByteLevel\",\"add_prefix_space\":false,\"use_regex\":false}",
                "{\"id\":" + n + ",\"content\":\"  \",\"special\":false},{\"id\":" + n1 +
                    ",\"content\":\"<pad>\",\"special\":false}");
        }
        const std::string path = fuzz_scratch_dir() + "/fixed" + std::to_string(which) + ".json";
        fuzz_put_file(path, json);
        std::string err;
        if (!bpe_load(path, toks[which], err)) {
            fprintf(stderr, "fixed tokenizer %d: %s\n", which, err.c_str());
            FUZZ_CHECK(false);
        }
        loaded[which] = true;
    }
    return toks[which];
}

// The plain reading of the merges on one piece.
std::vector<int32_t> reference_piece(const std::string &piece) {
    const fixed_vocab &v = vocab();
    std::vector<std::string> syms;
    for (unsigned char b : piece) {
        syms.push_back(bpe_byte_char(b));
    }
    while (syms.size() > 1) {
        size_t best = SIZE_MAX;
        for (size_t i = 0; i + 1 < syms.size(); i++) {
            const auto it = v.rank.find(std::make_pair(syms[i], syms[i + 1]));
            if (it != v.rank.end() && it->second < best) {
                best = it->second;
            }
        }
        if (best == SIZE_MAX) {
            break;
        }
        const std::pair<std::string, std::string> &m = v.merges[best];
        std::vector<std::string> next;
        for (size_t i = 0; i < syms.size(); i++) {
            if (i + 1 < syms.size() && syms[i] == m.first && syms[i + 1] == m.second) {
                next.push_back(syms[i] + syms[i + 1]);
                i++;
            } else {
                next.push_back(syms[i]);
            }
        }
        syms.swap(next);
    }
    std::vector<int32_t> ids;
    for (const std::string &s : syms) {
        ids.push_back(v.id.at(s));
    }
    return ids;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const int which = data[0] % 3;
    const std::string text = fuzz_bytes(data + 1, size - 1);
    const bpe_tokenizer &tok = tokenizer(which);

    std::vector<int32_t> ids;
    std::string err;
    FUZZ_CHECK(bpe_encode(tok, text, ids, err));
    std::string back;
    FUZZ_CHECK(bpe_decode(tok, ids, back, err));
    FUZZ_CHECK(back == text);

    // the added tokens (special or not), the longest at the leftmost place;
    // the text between them is split and merged
    std::vector<int32_t> want;
    const int32_t n = (int32_t)vocab().tokens.size();
    std::vector<std::pair<std::string, int32_t>> added;
    if (which == 0) {
        added = {{"<|endoftext|>", n}};
    } else if (which == 2) {
        added = {{"<pad>", n + 1}, {"  ", n}};
    }
    size_t from = 0;
    auto gap = [&](size_t to) {
        if (to > from) {
            for (const std::string &piece : bpe_pretokenize(tok, text.substr(from, to - from))) {
                const std::vector<int32_t> p = reference_piece(piece);
                want.insert(want.end(), p.begin(), p.end());
            }
        }
    };
    for (size_t p = 0; p < text.size();) {
        const std::pair<std::string, int32_t> *hit = nullptr;
        for (const auto &a : added) {
            if (text.compare(p, a.first.size(), a.first) == 0) {
                hit = &a;
                break;
            }
        }
        if (!hit) {
            p++;
            continue;
        }
        gap(p);
        want.push_back(hit->second);
        p += hit->first.size();
        from = p;
    }
    gap(text.size());
    FUZZ_CHECK(ids == want);

    // the same text in parts of 1 to 16 bytes, cut where the input's bytes say
    std::vector<int32_t> streamed;
    bpe_encoder enc(tok, [&streamed](const int32_t *v, size_t k) {
        streamed.insert(streamed.end(), v, v + k);
        return true;
    });
    size_t k = 0;
    for (size_t p = 0; p < text.size();) {
        const size_t part = std::min(text.size() - p, (size_t)(1 + data[k++ % size] % 16));
        FUZZ_CHECK(enc.feed(text.data() + p, part, err));
        p += part;
    }
    FUZZ_CHECK(enc.finish(err));
    FUZZ_CHECK(streamed == ids);
    return 0;
}
