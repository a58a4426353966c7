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

} // namespace
static void build_added(bpe_tokenizer &tok);
namespace {

bool is_true(const json *v) { return v && v->is_boolean() && v->get<bool>(); }

bool load_tokenizer_doc(const json &root, const std::string &where, bpe_tokenizer &tok,
                        std::string &err) {
    const json *model = json_member(root, "model");
    if (!model || !model->is_object()) {
        err = where + ": no tokenizer model";
        return false;
    }
    const json *type = json_member(*model, "type");
    if (type && *type != "BPE") {
        err = where + ": only BPE tokenizers are supported";
        return false;
    }
    for (const char *key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
        const json *v = json_member(*model, key);
        if (v && !v->is_null() && *v != "") {
            err = where + ": '" + key + "' is not supported";
            return false;
        }
    }
    if (is_true(json_member(*model, "byte_fallback"))) {
        err = where + ": byte_fallback tokenizers are not byte-level BPE";
        return false;
    }
    tok.ignore_merges = is_true(json_member(*model, "ignore_merges"));

    // the pre-splitting rule
    const json *pre = json_member(root, "pre_tokenizer");
    auto type_is = [](const json *p, const char *t) {
        const json *v = p ? json_member(*p, "type") : nullptr;
        return v && *v == t;
    };
    auto flag = [](const json *p, const char *key, bool dflt) {
        const json *v = json_member(*p, key);
        return v && v->is_boolean() ? v->get<bool>() : dflt;
    };
    bool ok = false;
    if (type_is(pre, "ByteLevel")) {
        tok.split = flag(pre, "use_regex", true) ? BPE_SPLIT_GPT2 : BPE_SPLIT_NONE;
        tok.add_prefix_space = flag(pre, "add_prefix_space", false);
        ok = true;
    } else if (type_is(pre, "Sequence")) {
        const json *list = json_member(*pre, "pretokenizers");
        if (list && list->is_array() && list->size() == 2 && type_is(&(*list)[1], "ByteLevel") &&
            !flag(&(*list)[1], "use_regex", true) && !flag(&(*list)[1], "add_prefix_space", false)) {
            const json &sp = (*list)[0];
            const json *pat = json_member(sp, "pattern");
            const json *rx = pat ? json_member(*pat, "Regex") : nullptr;
            const json *beh = json_member(sp, "behavior");
            // the BLOOM pattern: " ?[^(\\s|[" + sentence punctuation + "])]+"
            static const std::string head = " ?[^(\\s|[", tail = "])]+";
            const std::string re = rx && rx->is_string() ? rx->get<std::string>() : "";
            if (type_is(&sp, "Split") && beh && *beh == "Isolated" &&
                !is_true(json_member(sp, "invert")) && re.size() > head.size() + tail.size() &&
                re.compare(0, head.size(), head) == 0 &&
                re.compare(re.size() - tail.size(), tail.size(), tail) == 0) {
                const std::string set = re.substr(head.size(), re.size() - head.size() - tail.size());
                tok.split_stops = {'(', ')', '|'};
                ok = true;
                for (size_t p = 0; p < set.size();) {
                    uint32_t cp;
                    p += utf8_decode(set, p, cp);
                    // plain characters only: escapes and ranges would need a regex engine
                    if (cp == UNICODE_INVALID || cp == '\\' || cp == '-' || cp == '[' || cp == ']' || cp == '^') {
                        ok = false;
                    }
                    tok.split_stops.push_back(cp);
                }
            }
            tok.split = BPE_SPLIT_BLOOM;
        }
    }
    if (!ok) {
        err = where + ": unsupported pre_tokenizer (byte-level GPT-2 or BLOOM splitting expected)";
        return false;
    }
    const json *norm = json_member(root, "normalizer");
    if (norm && !norm->is_null()) {
        if (!type_is(norm, "NFC")) {
            err = where + ": unsupported normalizer";
            return false;
        }
        tok.nfc_normalizer = true;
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

    // added tokens carry their text as it is, not in the byte mapping
    if (added && added->is_array()) {
        for (const json &a : *added) {
            const json *id = json_member(a, "id");
            const json *content = json_member(a, "content");
            int64_t v;
            if (!id || !content || !content->is_string() || !json_integer(*id, v) || v < 0 ||
                v > INT32_MAX - 1) {
                err = where + ": bad entry in added_tokens";
                return false;
            }
            const std::string &text = content->get_ref<const std::string &>();
            if (v >= id_limit(listed)) {
                err = where + ": added token '" + shown(text) + "' has the id " + std::to_string(v) +
                      ", far beyond the " + std::to_string(listed) + " tokens the file lists";
                return false;
            }
            if ((size_t)v >= tok.id_text.size()) {
                tok.id_text.resize((size_t)v + 1);
                tok.known.resize((size_t)v + 1, false);
            }
            tok.id_text[v] = text;
            tok.known[v] = true;
            if (!is_true(json_member(a, "special")) && !text.empty()) {
                tok.added_plain.emplace_back(text, (int32_t)v);
            } else if (!text.empty()) {
                tok.added_special.emplace_back(text, (int32_t)v);
            }
        }
    }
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

struct cursor {
    const std::string &s;
    explicit cursor(const std::string &text) : s(text) {}

    // class and length of the character at p
    char_class at(size_t p, size_t &len, uint32_t *cp_out = nullptr) const {
        if (p >= s.size()) {
            len = 0;
            return CC_END;
        }
        uint32_t cp;
        len = utf8_decode(s, p, cp);
        if (cp_out) {
            *cp_out = cp;
        }
        if (unicode_is_letter(cp)) return CC_LETTER;
        if (unicode_is_number(cp)) return CC_NUMBER;
        if (unicode_is_space(cp)) return CC_SPACE;
        return CC_OTHER;
    }

    size_t run(size_t p, char_class c) const {
        size_t len;
        while (at(p, len) == c) {
            p += len;
        }
        return p;
    }
};

// End of the GPT-2 pattern's match at p:
// 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
size_t gpt2_match(const cursor &c, size_t p) {
    const std::string &s = c.s;
    if (s[p] == '\'') {
        for (const char *suffix : {"s", "t", "re", "ve", "m", "ll", "d"}) {
            const size_t n = std::char_traits<char>::length(suffix);
            if (s.compare(p + 1, n, suffix) == 0) {
                return p + 1 + n;
            }
        }
    }
    size_t len;
    for (char_class want : {CC_LETTER, CC_NUMBER, CC_OTHER}) {
        size_t q = p;
        size_t l2;
        if (s[p] == ' ' && c.at(p + 1, l2) == want) {
            q = p + 1;
        }
        if (c.at(q, l2) == want) {
            return c.run(q, want);
        }
    }
    // white space: a run followed by the end of the text, or all of it but the
    // last character when more follows, or a single character
    size_t end = p, last = p;
    size_t count = 0;
    while (c.at(end, len) == CC_SPACE) {
        last = end;
        end += len;
        count++;
    }
    if (count == 0) { // unreachable: every class matched above; never stall
        c.at(p, len);
        return p + len;
    }
    if (end >= s.size() || count == 1) {
        return end;
    }
    return last; // leave the last space to the word that follows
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

// A match of the splitting rules is settled once the text holds this many
// bytes past its end: the rules look at most at the character after a run,
// or after its last white space (a character has at most 4 bytes).
constexpr size_t settle_bytes = 8;

// End of the piece that starts at p in text[0, n), or npos when the text may
// still grow (final false) and the bytes after the piece's end do not settle
// it yet.
size_t next_piece(const bpe_tokenizer &tok, const cursor &c, size_t p, bool final) {
    const size_t n = c.s.size();
    auto settled = [&](size_t e) { return final || e + settle_bytes <= n ? e : std::string::npos; };
    if (tok.split == BPE_SPLIT_NONE) {
        return final ? n : std::string::npos;
    }
    if (tok.split == BPE_SPLIT_GPT2) {
        return settled(gpt2_match(c, p));
    }
    // BLOOM: a match, or the run of characters up to the next match
    const size_t e = bloom_match(tok.split_stops, c, p);
    if (e > p) {
        return settled(e);
    }
    size_t q = p;
    for (;;) {
        if (!final && q + settle_bytes > n) {
            return std::string::npos;
        }
        if (q >= n) {
            return n;
        }
        if (q > p && bloom_match(tok.split_stops, c, q) > q) {
            return q;
        }
        size_t len;
        c.at(q, len);
        q += len;
    }
}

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
    const cursor c(text);
    for (size_t p = 0; p < text.size();) {
        const size_t e = next_piece(tok, c, p, true);
        pieces.push_back(text.substr(p, e - p));
        p = e;
    }
    return pieces;
}

// The trie of the plain added tokens.
static void build_added(bpe_tokenizer &tok) {
    tok.added_trie.assign(1, -1);
    tok.added_next.clear();
    tok.added_longest = 0;
    for (const auto &a : tok.added_plain) {
        int32_t node = 0;
        for (unsigned char b : a.first) {
            const uint64_t key = (uint64_t)node << 8 | b;
            auto it = tok.added_next.find(key);
            if (it == tok.added_next.end()) {
                it = tok.added_next.emplace(key, (int32_t)tok.added_trie.size()).first;
                tok.added_trie.push_back(-1);
            }
            node = it->second;
        }
        if (tok.added_trie[node] < 0) { // the first listing of a text counts
            tok.added_trie[node] = a.second;
        }
        tok.added_longest = std::max(tok.added_longest, a.first.size());
    }
}

bpe_encoder::bpe_encoder(const bpe_tokenizer &tok, sink_t sink, size_t max_word)
    : tok_(tok), sink_(std::move(sink)), max_word_(max_word) {}

bool bpe_encoder::feed(const char *data, size_t n, std::string &err) {
    // a large part goes in pieces, so that the encoder holds no copy of it
    const size_t most = 1u << 16;
    for (size_t p = 0; p < n; p += most) {
        raw_.append(data + p, std::min(n - p, most));
        if (!run(false, err)) {
            return false;
        }
    }
    return true;
}

bool bpe_encoder::finish(std::string &err) { return run(true, err); }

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
    const cursor c(seg_);
    std::vector<int32_t> ids;
    while (pos_ < seg_.size()) {
        // a piece that is not settled yet is looked at again once the text
        // after it has doubled, so that a long one costs its length, not
        // that times the parts it arrives in
        if (!final && seg_.size() - pos_ < wait_) {
            break;
        }
        const size_t e = next_piece(tok_, c, pos_, final);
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

bool bpe_encoder::run(bool final, std::string &err) {
    // the text up to an added token is a segment of its own; a position is
    // passed on once no added token can start there
    size_t p = 0, from = 0;
    if (tok_.added_longest == 0) {
        p = raw_.size();
    }
    while (p < raw_.size()) {
        int32_t node = 0, id = -1;
        size_t len = 0, k = p;
        for (; k < raw_.size(); k++) {
            auto it = tok_.added_next.find((uint64_t)node << 8 | (unsigned char)raw_[k]);
            if (it == tok_.added_next.end()) {
                break;
            }
            node = it->second;
            if (tok_.added_trie[node] >= 0) {
                id = tok_.added_trie[node];
                len = k + 1 - p;
            }
        }
        if (k == raw_.size() && !final && k > p) {
            break; // a longer added token may still come
        }
        if (id < 0) {
            p++;
            continue;
        }
        take(raw_.data() + from, p - from);
        if (!words(true, err) || !emit({id}, err)) {
            return false;
        }
        p += len;
        from = p;
    }
    take(raw_.data() + from, p - from);
    raw_.erase(0, p);
    return words(final, err);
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
                std::string &err) {
    text.clear();
    for (int32_t id : ids) {
        if (id < 0 || (size_t)id >= tok.id_text.size() || !tok.known[id]) {
            err = "unknown token id " + std::to_string(id);
            return false;
        }
        text += tok.id_text[id];
    }
    return true;
}
