#include "text/bpe.h"

#include "utils/file_io.h"
#include "checkpoint/json.h"
#include "text/unicode.h"
#include "utils/parse_number.h"

#include <algorithm>
#include <cstdio>
#include <queue>
#include <sstream>
#include <sys/stat.h>

namespace {

// The GPT-2 byte map: printable Latin-1 bytes stand for themselves, the other
// 68 bytes for the code points 256, 257, ... in byte order.
struct byte_map {
    uint32_t to_cp[256];
    std::unordered_map<uint32_t, unsigned char> from_cp;

    byte_map() {
        uint32_t n = 0;
        for (int b = 0; b < 256; b++) {
            const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
            to_cp[b] = printable ? (uint32_t)b : 256 + n++;
            from_cp[to_cp[b]] = (unsigned char)b;
        }
    }
};

const byte_map &the_byte_map() {
    static const byte_map m;
    return m;
}

// Tokenizer files of published checkpoints hold at most a few tens of
// megabytes.
constexpr uint64_t tokenizer_file_limit = 128u << 20;

bool is_dir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether anything is at p (a file of the wrong kind is refused when it is
// read, not passed over).
bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

uint64_t pair_key(int32_t a, int32_t b) { return ((uint64_t)(uint32_t)a << 32) | (uint32_t)b; }

// Token texts from a file, quoted so that a message naming one stays on one
// line.
std::string shown(const std::string &text) { return gpt_quote_text(text); }

// Ids index a table of every id up to the largest: a file may leave gaps
// between its ids, but not ask for a table far larger than the tokens it
// lists (an id of 2^31 in a small file would take tens of gigabytes).
int64_t id_limit(size_t listed) { return 2 * (int64_t)listed + 65536; }

// The vocabulary object (mapped token text -> id) into the tokenizer.
bool load_vocab(const json &vocab, const std::string &where, size_t listed, bpe_tokenizer &tok,
                std::unordered_map<std::string, int32_t> &mapped_to_id, std::string &err) {
    if (!vocab.is_object()) {
        err = where + ": the vocabulary is not a JSON object";
        return false;
    }
    for (const auto &m : vocab.items()) {
        const std::string &mapped = m.key();
        int64_t id;
        if (!json_integer(m.value(), id) || id < 0 || id > INT32_MAX - 1) {
            err = where + ": token '" + shown(mapped) + "' has no valid id";
            return false;
        }
        if (id >= id_limit(listed)) {
            err = where + ": token '" + shown(mapped) + "' has the id " + std::to_string(id) +
                  ", far beyond the " + std::to_string(listed) + " tokens the file lists";
            return false;
        }
        if ((size_t)id >= tok.id_text.size()) {
            tok.id_text.resize((size_t)id + 1);
            tok.known.resize((size_t)id + 1, false);
        }
        if (tok.known[id]) {
            err = where + ": id " + std::to_string(id) + " is given to two tokens";
            return false;
        }
        mapped_to_id[mapped] = (int32_t)id;
        bpe_token_bytes(mapped, tok.id_text[id]);
        tok.known[id] = true;
        tok.vocab_id.emplace(tok.id_text[id], (int32_t)id);
    }
    for (int b = 0; b < 256; b++) {
        auto it = mapped_to_id.find(bpe_byte_char((unsigned char)b));
        tok.byte_id[b] = it == mapped_to_id.end() ? -1 : it->second;
    }
    return true;
}

bool add_merge(bpe_tokenizer &tok, const std::unordered_map<std::string, int32_t> &mapped_to_id,
               const std::string &a, const std::string &b, uint64_t rank, const std::string &where,
               std::string &err) {
    auto ia = mapped_to_id.find(a), ib = mapped_to_id.find(b), ir = mapped_to_id.find(a + b);
    if (ia == mapped_to_id.end() || ib == mapped_to_id.end() || ir == mapped_to_id.end()) {
        err = where + ": merge '" + shown(a + " " + b) + "' uses a token missing from the vocabulary";
        return false;
    }
    // the first listing of a pair is the one that counts
    tok.merges.emplace(pair_key(ia->second, ib->second), (rank << 32) | (uint32_t)ir->second);
    return true;
}

// The merges of a merges.txt file, in rank order.
bool read_merges_text(const std::string &path, std::vector<std::pair<std::string, std::string>> &pairs,
                      std::string &err) {
    std::string text;
    if (!read_regular_file(path, tokenizer_file_limit, text, err)) {
        return false;
    }
    std::istringstream in(text);
    std::string line;
    size_t lineno = 0;
    while (std::getline(in, line)) {
        lineno++;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (lineno == 1 && line.compare(0, 8, "#version") == 0) {
            continue;
        }
        std::istringstream ls(line);
        std::string a, b, extra;
        ls >> a >> b;
        if (a.empty()) {
            continue;
        }
        if (b.empty() || (ls >> extra)) {
            err = in_quotes(path) + " line " + std::to_string(lineno) + ": a merge needs two tokens";
            return false;
        }
        pairs.emplace_back(a, b);
    }
    return true;
}

bool load_merges_text(const std::string &path, bpe_tokenizer &tok,
                      const std::unordered_map<std::string, int32_t> &mapped_to_id,
                      std::string &err) {
    std::vector<std::pair<std::string, std::string>> pairs;
    tok.files.push_back(path);
    if (!read_merges_text(path, pairs, err)) {
        return false;
    }
    uint64_t rank = 0;
    for (const auto &m : pairs) {
        if (!add_merge(tok, mapped_to_id, m.first, m.second, rank++, in_quotes(path), err)) {
            return false;
        }
    }
    return true;
}

bool is_true(const json *v) { return v && v->is_boolean() && v->get<bool>(); }

bool flag(const json &obj, const char *key, bool dflt) {
    const json *v = json_member(obj, key);
    return v && v->is_boolean() ? v->get<bool>() : dflt;
}

// The "type" of a tokenizer.json component, quoted for a message.
std::string type_name(const json &v) {
    const json *t = v.is_object() ? json_member(v, "type") : nullptr;
    return t && t->is_string() ? "'" + shown(t->get<std::string>()) + "'" : "of no type";
}

bool type_is(const json &v, const char *t) {
    const json *x = v.is_object() ? json_member(v, "type") : nullptr;
    return x && *x == t;
}

// The splitting patterns of a Split pre-tokenizer the encoder knows.
const char *const qwen2_pattern = "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

// BLOOM's pattern: " ?[^(\\s|[" + sentence punctuation + "])]+"; the
// punctuation into stops.
bool bloom_pattern(const std::string &re, std::vector<uint32_t> &stops) {
    static const std::string head = " ?[^(\\s|[", tail = "])]+";
    if (re.size() <= head.size() + tail.size() || re.compare(0, head.size(), head) != 0 ||
        re.compare(re.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const std::string set = re.substr(head.size(), re.size() - head.size() - tail.size());
    stops = {'(', ')', '|'};
    for (size_t p = 0; p < set.size();) {
        uint32_t cp;
        p += utf8_decode(set, p, cp);
        // plain characters only: escapes and ranges would need a regex engine
        if (cp == UNICODE_INVALID || cp == '\\' || cp == '-' || cp == '[' || cp == ']' || cp == '^') {
            return false;
        }
        stops.push_back(cp);
    }
    return true;
}

// The pre_tokenizer: [Digits,] [Split,] ByteLevel, alone or as a Sequence.
bool load_pre_tokenizer(const json *pre, const std::string &where, bpe_tokenizer &tok, std::string &err) {
    std::vector<const json *> steps;
    if (pre && type_is(*pre, "Sequence")) {
        const json *list = json_member(*pre, "pretokenizers");
        if (list && list->is_array()) {
            for (const json &x : *list) {
                steps.push_back(&x);
            }
        }
    } else if (pre && !pre->is_null()) {
        steps.push_back(pre);
    }
    const std::string expected = " (byte-level BPE after optional Digits and a GPT-2, BLOOM or Qwen2 Split)";
    size_t i = 0;
    if (i < steps.size() && type_is(*steps[i], "Digits")) {
        tok.digits = flag(*steps[i], "individual_digits", false) ? BPE_DIGITS_EACH : BPE_DIGITS_RUNS;
        i++;
    }
    bool split = false;
    if (i < steps.size() && type_is(*steps[i], "Split")) {
        const json &sp = *steps[i];
        const json *pat = json_member(sp, "pattern");
        const json *rx = pat && pat->is_object() ? json_member(*pat, "Regex") : nullptr;
        const json *beh = json_member(sp, "behavior");
        const std::string re = rx && rx->is_string() ? rx->get<std::string>() : "";
        if (!beh || *beh != "Isolated" || is_true(json_member(sp, "invert"))) {
            err = where + ": unsupported Split pre_tokenizer (an Isolated pattern expected)";
            return false;
        }
        if (re == qwen2_pattern) {
            tok.split = BPE_SPLIT_QWEN2;
        } else if (bloom_pattern(re, tok.split_stops)) {
            tok.split = BPE_SPLIT_BLOOM;
        } else {
            err = where + ": unsupported Split pattern '" + shown(rx ? re : pat ? pat->dump() : "") +
                  "' (BLOOM's and Qwen2's are implemented)";
            return false;
        }
        split = true;
        i++;
    }
    if (i >= steps.size()) {
        err = where + ": unsupported pre_tokenizer " + (steps.empty() ? std::string("null") : type_name(*steps.back())) +
              expected;
        return false;
    }
    const json &bl = *steps[i];
    if (!type_is(bl, "ByteLevel") || i + 1 != steps.size()) {
        err = where + ": unsupported pre_tokenizer " + type_name(bl) + expected;
        return false;
    }
    const bool use_regex = flag(bl, "use_regex", true);
    if (split && use_regex) {
        err = where + ": unsupported pre_tokenizer: a Split followed by the GPT-2 pattern";
        return false;
    }
    if (!split) {
        tok.split = use_regex ? BPE_SPLIT_GPT2 : BPE_SPLIT_NONE;
    }
    tok.add_prefix_space = flag(bl, "add_prefix_space", false);
    return true;
}

// The normalizer: none, or NFC (alone or as a Sequence of it).
bool load_normalizer(const json *norm, const std::string &where, bpe_tokenizer &tok, std::string &err) {
    if (!norm || norm->is_null()) {
        return true;
    }
    std::vector<const json *> steps;
    if (type_is(*norm, "Sequence")) {
        const json *list = json_member(*norm, "normalizers");
        if (!list || !list->is_array()) {
            err = where + ": a Sequence normalizer without its list";
            return false;
        }
        for (const json &x : *list) {
            steps.push_back(&x);
        }
    } else {
        steps.push_back(norm);
    }
    for (const json *n : steps) {
        if (!type_is(*n, "NFC")) {
            err = where + ": unsupported normalizer " + type_name(*n) + " (NFC is implemented)";
            return false;
        }
        tok.normalizer = BPE_NORMALIZER_NFC;
    }
    return true;
}

// The model's options that change what the merges give.
bool check_model(const json &model, const std::string &where, bpe_tokenizer &tok, std::string &err) {
    const json *type = json_member(model, "type");
    if (type && *type != "BPE") {
        err = where + ": only BPE tokenizers are supported, not " + type_name(model);
        return false;
    }
    for (const char *key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
        const json *v = json_member(model, key);
        if (v && !v->is_null() && *v != "") {
            err = where + ": '" + key + "' is not supported";
            return false;
        }
    }
    if (is_true(json_member(model, "byte_fallback"))) {
        err = where + ": byte_fallback tokenizers are not byte-level BPE";
        return false;
    }
    const json *dropout = json_member(model, "dropout");
    if (dropout && !dropout->is_null() && !(dropout->is_number() && dropout->get<double>() == 0)) {
        err = where + ": BPE dropout is not supported";
        return false;
    }
    tok.ignore_merges = is_true(json_member(model, "ignore_merges"));
    return true;
}

bool load_added(const json *added, const std::string &where, size_t listed, bpe_tokenizer &tok,
                std::string &err) {
    if (!added || added->is_null()) {
        return true;
    }
    if (!added->is_array()) {
        err = where + ": added_tokens is not a list";
        return false;
    }
    for (const json &a : *added) {
        const json *id = json_member(a, "id");
        const json *content = json_member(a, "content");
        int64_t v;
        if (!id || !content || !content->is_string() || !json_integer(*id, v) || v < 0 || v > INT32_MAX - 1) {
            err = where + ": bad entry in added_tokens";
            return false;
        }
        const std::string &text = content->get_ref<const std::string &>();
        if (v >= id_limit(listed)) {
            err = where + ": added token '" + shown(text) + "' has the id " + std::to_string(v) + ", far beyond the " +
                  std::to_string(listed) + " tokens the file lists";
            return false;
        }
        if ((size_t)v >= tok.id_text.size()) {
            tok.id_text.resize((size_t)v + 1);
            tok.known.resize((size_t)v + 1, false);
        }
        // added tokens carry their text as it is, not in the byte mapping
        tok.id_text[v] = text;
        tok.known[v] = true;
        bpe_added t;
        t.text = text;
        t.id = (int32_t)v;
        t.special = flag(a, "special", false);
        t.normalized = flag(a, "normalized", !t.special);
        t.single_word = flag(a, "single_word", false);
        t.lstrip = flag(a, "lstrip", false);
        t.rstrip = flag(a, "rstrip", false);
        if (t.special) {
            tok.special.resize(tok.id_text.size(), false);
            tok.special[v] = true;
        }
        tok.added.push_back(std::move(t));
    }
    return true;
}

void build_added(bpe_tokenizer &tok);

bool load_tokenizer_doc(const json &root, const std::string &where, bpe_tokenizer &tok,
                        std::string &err) {
    const json *model = json_member(root, "model");
    if (!model || !model->is_object()) {
        err = where + ": no tokenizer model";
        return false;
    }
    if (!check_model(*model, where, tok, err) ||
        !load_pre_tokenizer(json_member(root, "pre_tokenizer"), where, tok, err) ||
        !load_normalizer(json_member(root, "normalizer"), where, tok, err)) {
        return false;
    }
    const json *decoder = json_member(root, "decoder");
    if (decoder && !decoder->is_null() && !type_is(*decoder, "ByteLevel")) {
        err = where + ": unsupported decoder " + type_name(*decoder) + " (ByteLevel expected)";
        return false;
    }

    std::unordered_map<std::string, int32_t> mapped_to_id;
    const json *vocab = json_member(*model, "vocab");
    const json *added = json_member(root, "added_tokens");
    const size_t listed = (vocab ? vocab->size() : 0) + (added && added->is_array() ? added->size() : 0);
    if (!vocab) {
        err = where + ": no vocabulary";
        return false;
    }
    if (!load_vocab(*vocab, where, listed, tok, mapped_to_id, err)) {
        return false;
    }
    const json *merges = json_member(*model, "merges");
    if (!merges || !merges->is_array()) {
        err = where + ": no merges";
        return false;
    }
    uint64_t rank = 0;
    for (const json &m : *merges) {
        std::string a, b;
        if (m.is_string()) {
            const std::string &text = m.get_ref<const std::string &>();
            const size_t sp = text.find(' ');
            if (sp == std::string::npos || text.find(' ', sp + 1) != std::string::npos) {
                err = where + ": merge '" + shown(text) + "' needs two tokens";
                return false;
            }
            a = text.substr(0, sp);
            b = text.substr(sp + 1);
        } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
            a = m[0].get<std::string>();
            b = m[1].get<std::string>();
        } else {
            err = where + ": a merge needs two tokens";
            return false;
        }
        if (!add_merge(tok, mapped_to_id, a, b, rank++, where, err)) {
            return false;
        }
    }
    if (!load_added(added, where, listed, tok, err)) {
        return false;
    }
    tok.special.resize(tok.id_text.size(), false);
    build_added(tok);
    return true;
}

bool load_tokenizer_json(const std::string &path, bpe_tokenizer &tok, std::string &err) {
    json root;
    tok.files.push_back(path);
    if (!json_read_file(path, tokenizer_file_limit, root, err)) {
        return false;
    }
    return load_tokenizer_doc(root, in_quotes(path), tok, err);
}

bool load_vocab_merges(const std::string &vocab_path, const std::string &merges_path,
                       bpe_tokenizer &tok, std::string &err) {
    json vocab;
    tok.files.push_back(vocab_path);
    if (!json_read_file(vocab_path, tokenizer_file_limit, vocab, err)) {
        return false;
    }
    std::unordered_map<std::string, int32_t> mapped_to_id;
    if (!load_vocab(vocab, in_quotes(vocab_path), vocab.size(), tok, mapped_to_id, err)) {
        return false;
    }
    return load_merges_text(merges_path, tok, mapped_to_id, err);
}

// ---------------------------------------------------------------- pre-splitting

enum char_class { CC_LETTER, CC_NUMBER, CC_SPACE, CC_OTHER, CC_END };

struct ascii_classes {
    char_class c[128];
    ascii_classes() {
        for (uint32_t b = 0; b < 128; b++) {
            c[b] = unicode_is_letter(b) ? CC_LETTER : unicode_is_number(b) ? CC_NUMBER
                                                   : unicode_is_space(b)  ? CC_SPACE
                                                                          : CC_OTHER;
        }
    }
    char_class operator[](unsigned char b) const { return c[b]; }
};
const ascii_classes ascii_class;

// Reads the characters of s[0, end). A text that may still grow (hard false)
// makes a look at its end, or at a broken character that more bytes may
// complete, unsure: a match that made one is not settled. With numbers_end,
// a number character ends the text (the Digits step cut it out already).
struct cursor {
    const std::string &s;
    size_t end;
    bool hard;
    bool numbers_end = false;
    mutable bool unsure = false;

    cursor(const std::string &text, size_t limit, bool final) : s(text), end(limit), hard(final) {}

    // class, code point and length of the character at p
    char_class at(size_t p, size_t &len, uint32_t *cp_out = nullptr) const {
        if (p >= end) {
            unsure = unsure || !hard;
            len = 0;
            return CC_END;
        }
        uint32_t cp;
        char_class cc;
        const unsigned char b = (unsigned char)s[p];
        if (b < 0x80) { // ASCII, the most of most texts
            cp = b;
            len = 1;
            cc = ascii_class[b];
        } else {
            len = utf8_decode(s, p, cp);
            if (cp == UNICODE_INVALID && p + 4 > end && !hard) {
                unsure = true;
            }
            cc = unicode_is_letter(cp)   ? CC_LETTER
                 : unicode_is_number(cp) ? CC_NUMBER
                 : unicode_is_space(cp)  ? CC_SPACE
                                         : CC_OTHER;
        }
        if (cp_out) {
            *cp_out = cp;
        }
        if (cc == CC_NUMBER && numbers_end) {
            len = 0;
            return CC_END;
        }
        return cc;
    }

    char_class at(size_t p) const {
        size_t len;
        return at(p, len);
    }

    size_t run(size_t p, char_class c) const {
        size_t len;
        while (at(p, len) == c) {
            p += len;
        }
        return p;
    }

    // Whether a contraction ('s, 're, ...) follows the quote at p; case
    // decides unless fold.
    bool contraction(size_t p, bool fold, size_t &e) const {
        static const char *const suffixes[] = {"s", "t", "re", "ve", "m", "ll", "d"};
        for (const char *suffix : suffixes) {
            const size_t n = std::char_traits<char>::length(suffix);
            size_t k = 0;
            for (; k < n && p + 1 + k < end; k++) {
                const char c = s[p + 1 + k];
                if ((fold && c >= 'A' && c <= 'Z' ? c + 32 : c) != suffix[k]) {
                    break;
                }
            }
            if (k == n) {
                e = p + 1 + n;
                return true;
            }
            if (p + 1 + k >= end) {
                unsure = unsure || !hard; // the rest of it may still come
            }
        }
        return false;
    }
};

// White space from p: the run and the start of its last character.
size_t space_run(const cursor &c, size_t p, size_t &last, size_t &count) {
    size_t len, e = p;
    count = 0;
    while (c.at(e, len) == CC_SPACE) {
        last = e;
        e += len;
        count++;
    }
    return e;
}

// \s+(?!\S)|\s+ at p (a space there): the run followed by the end of the
// text or by more white space, all of it but the last character when a
// non-space follows, or a single character.
size_t trailing_space(const cursor &c, size_t p) {
    size_t last = p, count;
    const size_t e = space_run(c, p, last, count);
    if (count <= 1 || c.at(e) == CC_END) {
        return e;
    }
    return last; // leave the last space to the word that follows
}

// End of the GPT-2 pattern's match at p:
// 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
size_t gpt2_match(const cursor &c, size_t p) {
    size_t e;
    if (c.s[p] == '\'' && c.contraction(p, false, e)) {
        return e;
    }
    size_t len;
    for (char_class want : {CC_LETTER, CC_NUMBER, CC_OTHER}) {
        size_t q = p;
        if (c.s[p] == ' ' && c.at(p + 1) == want) {
            q = p + 1;
        }
        if (c.at(q, len) == want) {
            return c.run(q, want);
        }
    }
    if (c.at(p, len) != CC_SPACE) { // a number where numbers end the text: never stall
        return p + std::max<size_t>(len, 1);
    }
    return trailing_space(c, p);
}

// End of the Qwen2 pattern's match at p:
// (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
size_t qwen2_match(const cursor &c, size_t p) {
    size_t e, len, l2;
    if (c.s[p] == '\'' && c.contraction(p, true, e)) {
        return e;
    }
    const char_class first = c.at(p, len);
    const bool line_end = c.s[p] == '\r' || c.s[p] == '\n';
    if (first == CC_LETTER) {
        return c.run(p, CC_LETTER);
    }
    if (first != CC_NUMBER && first != CC_END && !line_end && c.at(p + len) == CC_LETTER) {
        return c.run(p + len, CC_LETTER);
    }
    if (first == CC_NUMBER) {
        return p + len;
    }
    // an optional space, other characters, then line ends
    size_t q = p;
    if (c.s[p] == ' ' && c.at(p + 1, l2) == CC_OTHER) {
        q = p + 1;
    }
    if (c.at(q, l2) == CC_OTHER) {
        q = c.run(q, CC_OTHER);
        while (q < c.end && (c.s[q] == '\r' || c.s[q] == '\n')) {
            q++;
        }
        if (q >= c.end) {
            c.at(q); // more line ends may follow
        }
        return q;
    }
    if (first != CC_SPACE) { // the end, where numbers end the text: never stall
        return p + std::max<size_t>(len, 1);
    }
    // white space up to its last line end
    size_t last = p, count;
    const size_t run = space_run(c, p, last, count);
    for (size_t k = run; k > p; k--) {
        if (c.s[k - 1] == '\r' || c.s[k - 1] == '\n') {
            return k;
        }
    }
    return trailing_space(c, p);
}

// End of BLOOM's pattern's match at p, or p when nothing matches there:
//  ?[^(\s|[.,!?…。，、।۔،])]+
bool bloom_excluded(const std::vector<uint32_t> &stops, const cursor &c, size_t p, size_t &len) {
    uint32_t cp;
    const char_class cc = c.at(p, len, &cp);
    if (cc == CC_END || cc == CC_SPACE) {
        return true;
    }
    return std::find(stops.begin(), stops.end(), cp) != stops.end();
}

size_t bloom_match(const std::vector<uint32_t> &stops, const cursor &c, size_t p) {
    size_t len;
    size_t q = p;
    if (c.s[p] == ' ' && !bloom_excluded(stops, c, p + 1, len)) {
        q = p + 1;
    }
    if (bloom_excluded(stops, c, q, len)) {
        return p;
    }
    while (!bloom_excluded(stops, c, q, len)) {
        q += len;
    }
    return q;
}

// End of the piece that starts at p in text, or npos when the text may
// still grow (final false) and what follows the piece does not settle it yet.
size_t next_piece(const bpe_tokenizer &tok, const std::string &text, size_t p, bool final) {
    cursor c(text, text.size(), final);
    size_t len;
    if (tok.digits != BPE_DIGITS_NONE) {
        if (c.at(p, len) == CC_NUMBER) {
            const size_t e = tok.digits == BPE_DIGITS_EACH ? p + len : c.run(p, CC_NUMBER);
            return c.unsure ? std::string::npos : e;
        }
        c.unsure = false;
        c.numbers_end = true;
    }
    size_t e;
    switch (tok.split) {
    case BPE_SPLIT_NONE:
        for (e = p; c.at(e, len) != CC_END; e += len) {
        }
        break;
    case BPE_SPLIT_GPT2:
        e = gpt2_match(c, p);
        break;
    case BPE_SPLIT_QWEN2:
        e = qwen2_match(c, p);
        break;
    case BPE_SPLIT_BLOOM:
    default:
        // a match, or the run of characters up to the next match
        e = bloom_match(tok.split_stops, c, p);
        if (e == p) {
            do {
                c.at(e, len);
                e += std::max<size_t>(len, 1);
            } while (c.at(e) != CC_END && bloom_match(tok.split_stops, c, e) == e);
        }
        break;
    }
    return c.unsure ? std::string::npos : e;
}

} // namespace

std::string bpe_byte_char(unsigned char b) {
    std::string s;
    utf8_append(s, the_byte_map().to_cp[b]);
    return s;
}

bool bpe_token_bytes(const std::string &mapped, std::string &bytes) {
    const byte_map &m = the_byte_map();
    bytes.clear();
    bool all = true;
    for (size_t p = 0; p < mapped.size();) {
        uint32_t cp;
        const size_t len = utf8_decode(mapped, p, cp);
        auto it = m.from_cp.find(cp);
        if (cp != UNICODE_INVALID && it != m.from_cp.end()) {
            bytes += (char)it->second;
        } else {
            bytes.append(mapped, p, len);
            all = false;
        }
        p += len;
    }
    return all;
}

namespace {

// The files of the tokenizer at path, in the order they are looked for: a
// tokenizer.json file, or in a directory tokenizer.json, vocab.json +
// merges.txt, encoder.json + vocab.bpe. merges is empty for tokenizer.json.
bool find_tokenizer(const std::string &path, std::string &main, std::string &merges,
                    std::string &err) {
    main.clear();
    merges.clear();
    if (!exists(path)) {
        err = "no tokenizer at " + in_quotes(path);
        return false;
    }
    if (!is_dir(path)) {
        main = path;
        return true;
    }
    const std::string d = path + "/";
    for (const auto &names : {std::make_pair("tokenizer.json", ""), std::make_pair("vocab.json", "merges.txt"),
                              std::make_pair("encoder.json", "vocab.bpe")}) {
        if (exists(d + names.first) && (!*names.second || exists(d + names.second))) {
            main = d + names.first;
            merges = *names.second ? d + names.second : "";
            return true;
        }
    }
    err = "no tokenizer files in " + in_quotes(path) + " (tokenizer.json, or vocab.json with merges.txt)";
    return false;
}

} // namespace

bool bpe_load(const std::string &path, bpe_tokenizer &tok, std::string &err) {
    tok = bpe_tokenizer();
    std::string main, merges;
    if (!find_tokenizer(path, main, merges, err)) {
        return false;
    }
    return merges.empty() ? load_tokenizer_json(main, tok, err)
                          : load_vocab_merges(main, merges, tok, err);
}

bool bpe_load_json(const json &doc, const std::string &where, bpe_tokenizer &tok, std::string &err) {
    tok = bpe_tokenizer();
    return load_tokenizer_doc(doc, where, tok, err);
}

bool bpe_read_document(const std::string &path, json &doc, std::vector<std::string> &files,
                       std::string &err) {
    std::string main, merges;
    files.clear();
    if (!find_tokenizer(path, main, merges, err)) {
        return false;
    }
    files.push_back(main);
    if (merges.empty()) {
        return json_read_file(main, tokenizer_file_limit, doc, err);
    }
    // vocab.json + merges.txt: the GPT-2 splitting, no prefix space, no added tokens
    files.push_back(merges);
    json vocab;
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!json_read_file(main, tokenizer_file_limit, vocab, err) || !read_merges_text(merges, pairs, err)) {
        return false;
    }
    json list = json::array();
    for (const auto &m : pairs) {
        list.push_back(json::array({m.first, m.second}));
    }
    doc = json::object();
    doc["pre_tokenizer"] = {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}};
    doc["model"] = {{"type", "BPE"}, {"vocab", std::move(vocab)}, {"merges", std::move(list)}};
    return true;
}

namespace {

// A word not settled yet holds at least all but this many bytes of the text
// after its start (the rules look at most at the character after a run).
constexpr size_t settle_bytes = 8;

// Merges the bytes of one piece into tokens. Each round takes the pair of
// lowest rank among the current neighbours and joins all its occurrences from
// left to right, like the reference algorithm, in O(n log n). Memory: 12
// bytes per byte of the piece and 8 per candidate pair.
bool bpe_piece(const bpe_tokenizer &tok, const char *piece, size_t n, std::vector<int32_t> &out,
               std::string &err) {
    if (n > (size_t)INT32_MAX) {
        err = "a word of more than 2 GiB cannot be encoded";
        return false;
    }
    struct sym {
        int32_t id; // -1 once merged into its left neighbour
        int32_t prev, next;
    };
    std::vector<sym> syms(n);
    for (size_t i = 0; i < n; i++) {
        const int32_t id = tok.byte_id[(unsigned char)piece[i]];
        if (id < 0) {
            char hex[8];
            snprintf(hex, sizeof hex, "0x%02X", (unsigned char)piece[i]);
            err = std::string("the byte ") + hex + " has no token in the vocabulary";
            return false;
        }
        syms[i] = {id, (int32_t)i - 1, i + 1 < n ? (int32_t)i + 1 : -1};
    }
    // A candidate is the pair at a left symbol with its rank then. It is
    // still current when the pair there now has that rank: ranks are unique
    // to pairs, and a symbol's right neighbour only changes when it merges.
    struct cand {
        uint32_t rank;
        int32_t left;
        bool operator>(const cand &o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
    };
    auto lookup = [&](int32_t l) -> const uint64_t * {
        if (l < 0 || syms[l].id < 0 || syms[l].next < 0) {
            return nullptr;
        }
        auto it = tok.merges.find(pair_key(syms[l].id, syms[syms[l].next].id));
        return it == tok.merges.end() ? nullptr : &it->second;
    };
    std::priority_queue<cand, std::vector<cand>, std::greater<cand>> heap;
    auto push = [&](int32_t l) {
        if (const uint64_t *m = lookup(l)) {
            heap.push({(uint32_t)(*m >> 32), l});
        }
    };
    for (int32_t i = 0; i + 1 < (int32_t)n; i++) {
        push(i);
    }
    std::vector<int32_t> merged;
    while (!heap.empty()) {
        const uint32_t rank = heap.top().rank;
        merged.clear();
        while (!heap.empty() && heap.top().rank == rank) {
            const cand c = heap.top();
            heap.pop();
            const uint64_t *m = lookup(c.left);
            if (!m || (uint32_t)(*m >> 32) != c.rank) {
                continue; // stale: one side was merged since
            }
            sym &l = syms[c.left];
            sym &r = syms[l.next];
            l.id = (int32_t)(uint32_t)*m;
            r.id = -1;
            l.next = r.next;
            if (r.next >= 0) {
                syms[r.next].prev = c.left;
            }
            merged.push_back(c.left);
        }
        for (int32_t i : merged) {
            if (syms[i].id >= 0) {
                push(syms[i].prev);
                push(i);
            }
        }
    }
    for (int32_t i = n ? 0 : -1; i >= 0; i = syms[i].next) {
        out.push_back(syms[i].id);
    }
    return true;
}

// Pieces up to this length are remembered with their ids.
constexpr size_t cached_piece = 256;

} // namespace

std::vector<std::string> bpe_pretokenize(const bpe_tokenizer &tok, const std::string &input) {
    std::string text = input;
    if (tok.add_prefix_space && !text.empty() && text[0] != ' ') {
        text.insert(text.begin(), ' ');
    }
    std::vector<std::string> pieces;
    for (size_t p = 0; p < text.size();) {
        const size_t e = next_piece(tok, text, p, true);
        pieces.push_back(text.substr(p, e - p));
        p = e;
    }
    return pieces;
}

namespace {

// The tries of the added tokens: those looked for in the text as given, and
// the normalized ones, whose text is normalised as the text they are looked
// for in.
void build_added(bpe_tokenizer &tok) {
    tok.raw_added = bpe_added_set();
    tok.normalized_added = bpe_added_set();
    for (size_t i = 0; i < tok.added.size(); i++) {
        const bpe_added &a = tok.added[i];
        bpe_added_set &set = a.normalized ? tok.normalized_added : tok.raw_added;
        std::string text = a.text;
        if (a.normalized && tok.normalizer == BPE_NORMALIZER_NFC) {
            text.clear();
            unicode_nfc(a.text.data(), a.text.size(), text);
        }
        if (text.empty()) {
            continue;
        }
        if (set.ends.empty()) {
            set.ends.assign(1, -1);
        }
        int32_t node = 0;
        for (unsigned char b : text) {
            const uint64_t key = (uint64_t)node << 8 | b;
            auto it = set.next.find(key);
            if (it == set.next.end()) {
                it = set.next.emplace(key, (int32_t)set.ends.size()).first;
                set.ends.push_back(-1);
            }
            node = it->second;
        }
        if (set.ends[node] < 0) { // the first listing of a text counts
            set.ends[node] = (int32_t)i;
        }
        set.first[(unsigned char)text[0]] = true;
        set.any = true;
        set.lstrip = set.lstrip || a.lstrip;
    }
}

// The character that ends s[0, p), or UNICODE_INVALID; before stands for
// the text in front of s.
uint32_t char_before(const std::string &before, const std::string &s, size_t p) {
    std::string tail = p >= 4 ? s.substr(p - 4, 4) : before + s.substr(0, p);
    size_t q = tail.size();
    while (q > 0 && tail.size() - q < 4) {
        q--;
        if (((unsigned char)tail[q] & 0xC0) != 0x80) {
            break;
        }
    }
    if (q >= tail.size()) {
        return UNICODE_INVALID;
    }
    uint32_t cp;
    return utf8_decode(tail, q, cp) == tail.size() - q ? cp : UNICODE_INVALID;
}

// The start of the white space that ends b[from, p); b[0, known) is white
// space.
size_t space_before(const std::string &b, size_t from, size_t p, size_t known = 0) {
    while (p > from) {
        if (p <= known) {
            return from;
        }
        size_t q = p - 1;
        while (q > from && ((unsigned char)b[q] & 0xC0) == 0x80 && p - q < 4) {
            q--;
        }
        uint32_t cp;
        if (utf8_decode(b, q, cp) != p - q || !unicode_is_space(cp)) {
            break;
        }
        p = q;
    }
    return p;
}

// The end of b[from, p) without the start of a character that more bytes
// may still complete.
size_t incomplete_tail(const std::string &b, size_t from, size_t p) {
    for (size_t q = p; q > from && p - q < 3;) {
        q--;
        const unsigned char c = (unsigned char)b[q];
        if ((c & 0xC0) != 0x80) {
            const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            return q + need > p ? q : p;
        }
    }
    return p;
}

// The end of the white space from p in b, and whether more of it may still
// come (b ends in it, or in a character more bytes may complete).
size_t space_after(const std::string &b, size_t p, bool final, bool &open) {
    uint32_t cp = UNICODE_INVALID;
    if (p < b.size()) {
        utf8_decode(b, p, cp);
    }
    while (p < b.size() && unicode_is_space(cp)) {
        p += utf8_decode(b, p, cp);
        cp = UNICODE_INVALID;
        if (p < b.size()) {
            utf8_decode(b, p, cp);
        }
    }
    open = !final && (p == b.size() || (cp == UNICODE_INVALID && p + 4 > b.size()));
    return p;
}

// Finds the added tokens of one set in s.buf: the text before each goes to
// on_text, the token's index to on_token. What a later part of the text may
// still change stays in s.buf: a possible start of a token, and when a token
// takes the white space before it, the white space at the end. Each byte is
// looked at a bounded number of times however many parts a run arrives in:
// the search goes on where the last one ended, and the white space a token
// takes after it is dropped as it comes.
template <typename Text, typename Token>
bool scan_added(const bpe_tokenizer &tok, const bpe_added_set &set, bpe_encoder::sentence &s, bool final,
                size_t max_hold, Text &&on_text, Token &&on_token, std::string &err) {
    const std::string &b = s.buf;
    size_t from = 0; // b[from, p) holds no token
    if (s.skip_space) {
        bool open;
        from = space_after(b, 0, final, open);
        s.skip_space = open;
        s.scanned = s.spaces = 0;
    }
    size_t p = std::max(from, std::min(s.scanned, b.size()));
    size_t known = 0; // b[known, p) holds no byte a token starts with
    bool waiting = s.skip_space;
    while (set.any && p < b.size() && !waiting) {
        if (!set.first[(unsigned char)b[p]]) {
            p++;
            continue;
        }
        // the longest token at p
        int32_t node = 0, hit = -1;
        size_t len = 0, k = p;
        for (; k < b.size(); k++) {
            auto it = set.next.find((uint64_t)node << 8 | (unsigned char)b[k]);
            if (it == set.next.end()) {
                break;
            }
            node = it->second;
            if (set.ends[node] >= 0) {
                hit = set.ends[node];
                len = k + 1 - p;
            }
        }
        if (k == b.size() && !final) {
            waiting = true; // a longer one may still come
            break;
        }
        if (hit < 0) {
            known = ++p;
            continue;
        }
        const bpe_added &a = tok.added[hit];
        size_t start = p, stop = p + len;
        // the character after the token, which more bytes may still change
        uint32_t next = UNICODE_INVALID;
        if (stop < b.size()) {
            utf8_decode(b, stop, next);
        }
        const bool open_end = !final && (stop == b.size() || (next == UNICODE_INVALID && stop + 4 > b.size()));
        if (a.single_word) {
            if (open_end) {
                waiting = true;
                break;
            }
            if (unicode_is_word(char_before(s.before, b, p)) || unicode_is_word(next)) {
                p = known = stop; // the search goes on after it
                continue;
            }
        }
        if (a.lstrip) {
            start = space_before(b, from, start, s.spaces);
        }
        bool open = false;
        if (a.rstrip) {
            stop = space_after(b, stop, final, open);
        }
        if (!on_text(b.data() + from, start - from) || !on_token(hit)) {
            return false;
        }
        p = from = known = stop;
        if (open) {
            s.skip_space = waiting = true; // the white space still to come is the token's too
        }
    }
    size_t end = waiting ? p : b.size();
    size_t kept_spaces = 0;
    if (!final) {
        // a character still arriving, and white space a token may take
        end = incomplete_tail(b, from, end);
        if (set.lstrip && !s.skip_space) {
            const size_t spaces_end = end;
            end = space_before(b, from, end, s.spaces);
            kept_spaces = spaces_end - end;
        }
    }
    if (b.size() - end > max_hold) {
        err = "a run of white space of more than " + std::to_string(max_hold) + " bytes cannot be encoded";
        return false;
    }
    if (end > from && !on_text(b.data() + from, end - from)) {
        return false;
    }
    s.before = (s.before + b.substr(end >= 4 ? end - 4 : 0, std::min<size_t>(end, 4)));
    if (s.before.size() > 4) {
        s.before.erase(0, s.before.size() - 4);
    }
    // what this search learned of the bytes it keeps
    s.scanned = set.any && known <= end && p >= end ? p - end : 0;
    s.spaces = kept_spaces;
    s.buf.erase(0, end);
    return true;
}

// The end of the longest start of s that NFC leaves as it is whatever
// follows: the start of its last complete character before which the text
// can be cut. s[0, seen) was looked at before and holds no boundary but at
// 0; seen moves to where the next look resumes (a character that more bytes
// may complete), so that a long run without a boundary is read once.
size_t nfc_settled(const std::string &s, size_t &seen) {
    size_t cut = 0, p = seen;
    while (p < s.size()) {
        uint32_t cp;
        const size_t len = utf8_decode(s, p, cp);
        if (cp == UNICODE_INVALID && p + 4 > s.size()) {
            break; // more bytes may complete it
        }
        if (unicode_nfc_boundary(cp)) {
            cut = p;
        }
        p += len;
    }
    seen = p;
    return cut;
}

} // namespace

bpe_encoder::bpe_encoder(const bpe_tokenizer &tok, sink_t sink, size_t max_word)
    : tok_(tok), sink_(std::move(sink)), max_word_(max_word) {}

bool bpe_encoder::feed(const char *data, size_t n, std::string &err) {
    // a large part goes in pieces, so that the encoder holds no copy of it
    const size_t most = 1u << 16;
    for (size_t p = 0; p < n; p += most) {
        raw_.buf.append(data + p, std::min(n - p, most));
        if (!raw(false, err)) {
            return false;
        }
    }
    return true;
}

bool bpe_encoder::finish(std::string &err) {
    const bool ok = raw(true, err);
    raw_ = sentence();
    return ok;
}

// The text as given: its raw added tokens are cut out, the text between
// them is normalised.
bool bpe_encoder::raw(bool final, std::string &err) {
    const bool ok = scan_added(
        tok_, tok_.raw_added, raw_, final, max_word_,
        [&](const char *data, size_t n) { return normal_text(data, n, err); },
        [&](int32_t index) { return normal_end(err) && emit({tok_.added[index].id}, err); }, err);
    return ok && (!final || normal_end(err));
}

bool bpe_encoder::normal_text(const char *data, size_t n, std::string &err) {
    if (tok_.normalizer == BPE_NORMALIZER_NONE) {
        norm_.buf.append(data, n);
        return added(false, err);
    }
    nfc_.append(data, n);
    const size_t cut = nfc_settled(nfc_, nfc_seen_);
    if (nfc_.size() - cut > max_word_) {
        err = "a run of more than " + std::to_string(max_word_) + " bytes of combining characters cannot be encoded";
        return false;
    }
    if (cut == 0) {
        return true;
    }
    unicode_nfc(nfc_.data(), cut, norm_.buf);
    nfc_.erase(0, cut);
    nfc_seen_ -= cut;
    return added(false, err);
}

// The end of a text between two raw added tokens.
bool bpe_encoder::normal_end(std::string &err) {
    unicode_nfc(nfc_.data(), nfc_.size(), norm_.buf);
    nfc_.clear();
    nfc_seen_ = 0;
    const bool ok = added(true, err);
    norm_ = sentence();
    return ok;
}

// The normalised text: its normalized added tokens are cut out, the text
// between them is split and merged.
bool bpe_encoder::added(bool final, std::string &err) {
    const bool ok = scan_added(
        tok_, tok_.normalized_added, norm_, final, max_word_,
        [&](const char *data, size_t n) {
            take(data, n);
            return true;
        },
        [&](int32_t index) { return words(true, err) && emit({tok_.added[index].id}, err); }, err);
    return ok && words(final, err);
}

void bpe_encoder::take(const char *data, size_t n) {
    if (n == 0) {
        return;
    }
    if (fresh_ && tok_.add_prefix_space && data[0] != ' ') {
        seg_ += ' ';
    }
    fresh_ = false;
    seg_.append(data, n);
}

bool bpe_encoder::emit(const std::vector<int32_t> &ids, std::string &err) {
    if (!ids.empty() && !sink_(ids.data(), ids.size())) {
        err = "the ids cannot be written";
        return false;
    }
    return true;
}

bool bpe_encoder::words(bool final, std::string &err) {
    std::vector<int32_t> ids;
    while (pos_ < seg_.size()) {
        // a piece that is not settled yet is looked at again once the text
        // after it has doubled, so that a long one costs its length, not
        // that times the parts it arrives in
        if (!final && seg_.size() - pos_ < wait_) {
            break;
        }
        const size_t e = next_piece(tok_, seg_, pos_, final);
        // a word not settled yet holds at least all but the last few bytes
        const size_t held = seg_.size() - pos_;
        const size_t word = e != std::string::npos ? e - pos_ : held - std::min(held, settle_bytes);
        if (word > max_word_) {
            err = "a word of more than " + std::to_string(max_word_) +
                  " bytes (a run without white space or punctuation) cannot be encoded";
            return false;
        }
        if (e == std::string::npos) {
            wait_ = 2 * (seg_.size() - pos_);
            break;
        }
        wait_ = 0;
        const char *piece = seg_.data() + pos_;
        const size_t len = e - pos_;
        pos_ = e;
        ids.clear();
        std::string key;
        if (len <= cached_piece) {
            key.assign(piece, len);
            auto hit = tok_.cache.find(key);
            if (hit != tok_.cache.end()) {
                if (!emit(hit->second, err)) {
                    return false;
                }
                continue;
            }
        }
        if (tok_.ignore_merges) {
            auto whole = tok_.vocab_id.find(std::string(piece, len));
            if (whole != tok_.vocab_id.end()) {
                ids.push_back(whole->second);
            }
        }
        if (ids.empty() && !bpe_piece(tok_, piece, len, ids, err)) {
            return false;
        }
        if (len <= cached_piece) {
            if (tok_.cache.size() > 200000) {
                tok_.cache.clear();
            }
            tok_.cache.emplace(std::move(key), ids);
        }
        if (!emit(ids, err)) {
            return false;
        }
    }
    if (final) {
        seg_.clear();
        pos_ = 0;
        wait_ = 0;
        fresh_ = true;
    } else if (pos_ >= 65536 && 2 * pos_ >= seg_.size()) {
        seg_.erase(0, pos_);
        pos_ = 0;
    }
    return true;
}

bool bpe_encode(const bpe_tokenizer &tok, const std::string &text, std::vector<int32_t> &ids,
                std::string &err) {
    ids.clear();
    bpe_encoder enc(tok, [&ids](const int32_t *v, size_t n) {
        ids.insert(ids.end(), v, v + n);
        return true;
    });
    return enc.feed(text.data(), text.size(), err) && enc.finish(err);
}

bool bpe_decode(const bpe_tokenizer &tok, const std::vector<int32_t> &ids, std::string &text,
                std::string &err, bool skip_special) {
    text.clear();
    for (int32_t id : ids) {
        if (id < 0 || (size_t)id >= tok.id_text.size() || !tok.known[id]) {
            err = "unknown token id " + std::to_string(id);
            return false;
        }
        if (!(skip_special && bpe_is_special(tok, id))) {
            text += tok.id_text[id];
        }
    }
    return true;
}

bool bpe_is_special(const bpe_tokenizer &tok, int32_t id) {
    return id >= 0 && (size_t)id < tok.special.size() && tok.special[id];
}
