/*
 * Loads a byte-level BPE tokenizer from JSON or merges files and turns text into token ids and
 * back. Loading fills three linked tables: bytes to ids, ids to bytes, and ranked merges keyed by
 * a pair of ids. Encoding cuts out the plain added tokens first, splits the text between them into
 * pieces by the loaded rule, then merges each piece from single bytes upward, with a cache of
 * finished pieces kept in the tokenizer. Decoding only joins the stored bytes of each id. A
 * tokenizer must have been loaded successfully before either direction is used.
 */
#include "bpe.h"

#include "file_io.h"
#include "json.h"
#include "unicode.h"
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
            // For example, bytes 0x00 to 0x20 are the first 33 unprintable ones, so the space 0x20
            // gets 256 + 32 = 288 (U+0120), and 0x7F follows with 289.
            to_cp[b] = printable ? (uint32_t)b : 256 + n++;
            from_cp[to_cp[b]] = (unsigned char)b;
        }
    }
};

// The table is built once, on first use, and is shared by both mapping directions from then on.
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

// Packs two ids into one map key, the left id in the high half. The casts through uint32_t keep a
// negative id from spreading its sign bits over the other half. The order matters: (1, 2) and (2,
// 1) are different keys.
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
        // The upper bound keeps id + 1, the table size needed for it, within int32_t as well.
        if (!json_integer(m.value(), id) || id < 0 || id > INT32_MAX - 1) {
            err = where + ": token '" + shown(mapped) + "' has no valid id";
            return false;
        }
        if (id >= id_limit(listed)) {
            err = where + ": token '" + shown(mapped) + "' has the id " + std::to_string(id) +
                  ", far beyond the " + std::to_string(listed) + " tokens the file lists";
            return false;
        }
        // Ids come in any order, so the tables grow on demand. Ids skipped over keep an empty text
        // and known = false, which is how bpe_decode tells a gap from a real token.
        if ((size_t)id >= tok.id_text.size()) {
            tok.id_text.resize((size_t)id + 1);
            tok.known.resize((size_t)id + 1, false);
        }
        if (tok.known[id]) {
            err = where + ": id " + std::to_string(id) + " is given to two tokens";
            return false;
        }
        // Merges name tokens by their mapped spelling, so this map is needed until they are
        // loaded, while the tokenizer itself keeps the raw bytes.
        mapped_to_id[mapped] = (int32_t)id;
        bpe_token_bytes(mapped, tok.id_text[id]);
        tok.known[id] = true;
        // emplace keeps the first id if two spellings come out as the same bytes.
        tok.vocab_id.emplace(tok.id_text[id], (int32_t)id);
    }
    // A byte without a token of its own is marked -1 instead of failing the load. bpe_piece
    // reports it only when a text contains that byte.
    for (int b = 0; b < 256; b++) {
        auto it = mapped_to_id.find(bpe_byte_char((unsigned char)b));
        tok.byte_id[b] = it == mapped_to_id.end() ? -1 : it->second;
    }
    return true;
}

bool add_merge(bpe_tokenizer &tok, const std::unordered_map<std::string, int32_t> &mapped_to_id,
               const std::string &a, const std::string &b, uint64_t rank, const std::string &where,
               std::string &err) {
    // Both halves and their joined text must be in the vocabulary, since the joined text is what
    // gives the id of the result.
    auto ia = mapped_to_id.find(a), ib = mapped_to_id.find(b), ir = mapped_to_id.find(a + b);
    if (ia == mapped_to_id.end() || ib == mapped_to_id.end() || ir == mapped_to_id.end()) {
        err = where + ": merge '" + shown(a + " " + b) + "' uses a token missing from the vocabulary";
        return false;
    }
    // the first listing of a pair is the one that counts
    tok.merges.emplace(pair_key(ia->second, ib->second), (rank << 32) | (uint32_t)ir->second);
    return true;
}

bool load_merges_text(const std::string &path, bpe_tokenizer &tok,
                      const std::unordered_map<std::string, int32_t> &mapped_to_id,
                      std::string &err) {
    std::string text;
    // The path is recorded before reading, so it is listed even when the read fails.
    tok.files.push_back(path);
    if (!read_regular_file(path, tokenizer_file_limit, text, err)) {
        return false;
    }
    std::istringstream in(text);
    std::string line;
    uint64_t rank = 0;
    size_t lineno = 0;
    while (std::getline(in, line)) {
        lineno++;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Only the first line may be a version header. Further down, a line that starts with # is
        // read as an ordinary merge.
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
        // The rank goes up only for real merges; the header and blank lines do not use one up. A
        // lower rank means an earlier merge when encoding.
        if (!add_merge(tok, mapped_to_id, a, b, rank++, in_quotes(path), err)) {
            return false;
        }
    }
    return true;
}

// An absent member, or one that is not a boolean, counts as false.
bool is_true(const json *v) { return v && v->is_boolean() && v->get<bool>(); }

bool load_tokenizer_json(const std::string &path, bpe_tokenizer &tok, std::string &err) {
    json root;
    tok.files.push_back(path);
    if (!json_read_file(path, tokenizer_file_limit, root, err)) {
        return false;
    }
    const std::string where = in_quotes(path);
    const json *model = json_member(root, "model");
    if (!model || !model->is_object()) {
        err = where + ": no tokenizer model";
        return false;
    }
    const json *type = json_member(*model, "type");
    // A model that gives no type is let through and has to pass the checks below.
    if (type && *type != "BPE") {
        err = where + ": only BPE tokenizers are supported";
        return false;
    }
    // These options would change how pieces are spelled in the vocabulary. Absent, null and the
    // empty string all mean the option is off.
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
        // Both conditions on the second step matter. use_regex must be written out as false,
        // because leaving it out means true and would split the text a second time, and a prefix
        // space must not be asked for.
        if (list && list->is_array() && list->size() == 2 && type_is(&(*list)[1], "ByteLevel") &&
            !flag(&(*list)[1], "use_regex", true) && !flag(&(*list)[1], "add_prefix_space", false)) {
            const json &sp = (*list)[0];
            const json *pat = json_member(sp, "pattern");
            const json *rx = pat ? json_member(*pat, "Regex") : nullptr;
            const json *beh = json_member(sp, "behavior");
            // the BLOOM pattern: " ?[^(\\s|[" + sentence punctuation + "])]+"
            static const std::string head = " ?[^(\\s|[", tail = "])]+";
            const std::string re = rx && rx->is_string() ? rx->get<std::string>() : "";
            // The size test demands at least one character between head and tail, which also stops
            // the two from matching overlapping parts of a short pattern.
            if (type_is(&sp, "Split") && beh && *beh == "Isolated" &&
                !is_true(json_member(sp, "invert")) && re.size() > head.size() + tail.size() &&
                re.compare(0, head.size(), head) == 0 &&
                re.compare(re.size() - tail.size(), tail.size(), tail) == 0) {
                const std::string set = re.substr(head.size(), re.size() - head.size() - tail.size());
                // These three are the characters that the fixed head and tail of the pattern
                // exclude. The white space it also excludes is not listed here, as bloom_excluded
                // tests for it by class.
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
            // Set even if the pattern was refused, which does no harm because ok is then false and
            // the load fails just below.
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
    // Both lists count toward the id limit, since added tokens usually take the ids after the
    // vocabulary and either list may hold the larger share.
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
            // A merge comes either as one string with a single space, "a b", or as an array of two
            // strings. One space is unambiguous in the string form because the byte map spells a
            // space inside a token as U+0120.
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
            // Unlike in load_vocab, an id that is already known is accepted here: an added token
            // may repeat a vocabulary entry, and its literal text then replaces the decoded one.
            tok.id_text[v] = text;
            tok.known[v] = true;
            // Special tokens can be decoded but are left out of the list bpe_encode searches, so
            // their spelling in a text is encoded as ordinary characters. Empty texts must stay
            // out too, because the search reads their first byte and advances by their length.
            if (!is_true(json_member(a, "special")) && !text.empty()) {
                tok.added_plain.emplace_back(text, (int32_t)v);
            }
        }
        // Longest first, so that bpe_encode, which takes the first hit, prefers "abc" over "ab" at
        // the same position. The stable sort keeps file order among equal lengths.
        std::stable_sort(tok.added_plain.begin(), tok.added_plain.end(),
                         [](const std::pair<std::string, int32_t> &x, const std::pair<std::string, int32_t> &y) {
                             return x.first.size() > y.first.size();
                         });
    }
    return true;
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

// Reads a text by character class. It holds a reference, so the string must outlive the cursor and
// stay unchanged while it is in use.
struct cursor {
    const std::string &s;
    explicit cursor(const std::string &text) : s(text) {}

    // class and length of the character at p
    char_class at(size_t p, size_t &len, uint32_t *cp_out = nullptr) const {
        // The end has a class of its own, so callers can look at p + 1 without checking the length
        // first.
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

    // Returns the position after the longest run of class c from p. The end of the text stops it
    // because CC_END differs from the class sought; c must therefore never be CC_END, whose length
    // of 0 would loop forever.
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
        // No suffix is the start of another, so their order does not matter. The match is
        // case-sensitive and does not look further: "'select" gives "'s" and leaves "elect" for
        // the next call.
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
        // Only a plain space joins the run after it, and only one. In " cat" the run is measured
        // from the c, but the piece still starts at p and so includes the space.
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
    // In "a   b" the run starts at 1 and finishes with end = 4, last = 3 and count = 3. Returning
    // 3 gives a piece of two spaces, and the third goes with the next piece, " b".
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
    // Counting the end of the text as excluded is what stops the loop in bloom_match.
    if (cc == CC_END || cc == CC_SPACE) {
        return true;
    }
    return std::find(stops.begin(), stops.end(), cp) != stops.end();
}

size_t bloom_match(const std::vector<uint32_t> &stops, const cursor &c, size_t p) {
    size_t len;
    size_t q = p;
    // The leading space is taken only if a character that may be matched follows. In " ," neither
    // the space nor the comma qualifies when the comma is a stop, so p comes back and the caller
    // sees no match.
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

// Undoes the byte map character by character. A character outside the map is copied with its own
// UTF-8 bytes and makes the result false, but the output is still complete; load_vocab makes use
// of that and ignores the result.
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

// The tokenizer is reset first, so nothing is left from an earlier load, but after a failure it
// may be partly filled and must not be used. A path to a file is read as tokenizer.json whatever
// its name. In a directory the first layout present decides, and an error in it does not lead to
// trying the next one.
bool bpe_load(const std::string &path, bpe_tokenizer &tok, std::string &err) {
    tok = bpe_tokenizer();
    if (!exists(path)) {
        err = "no tokenizer at " + in_quotes(path);
        return false;
    }
    if (!is_dir(path)) {
        return load_tokenizer_json(path, tok, err);
    }
    const std::string d = path + "/";
    if (exists(d + "tokenizer.json")) {
        return load_tokenizer_json(d + "tokenizer.json", tok, err);
    }
    if (exists(d + "vocab.json") && exists(d + "merges.txt")) {
        return load_vocab_merges(d + "vocab.json", d + "merges.txt", tok, err);
    }
    if (exists(d + "encoder.json") && exists(d + "vocab.bpe")) {
        return load_vocab_merges(d + "encoder.json", d + "vocab.bpe", tok, err);
    }
    err = "no tokenizer files in " + in_quotes(path) + " (tokenizer.json, or vocab.json with merges.txt)";
    return false;
}

// The pieces, joined in order, give back the input exactly, apart from a prefix space if one was
// added.
std::vector<std::string> bpe_pretokenize(const bpe_tokenizer &tok, const std::string &input) {
    std::string text = input;
    // encode_segment calls this for each stretch between added tokens, so each nonempty stretch
    // gets its own prefix space, not just the start of the whole text.
    if (tok.add_prefix_space && !text.empty() && text[0] != ' ') {
        text.insert(text.begin(), ' ');
    }
    std::vector<std::string> pieces;
    if (text.empty()) {
        return pieces;
    }
    const cursor c(text);
    if (tok.split == BPE_SPLIT_NONE) {
        pieces.push_back(text);
    } else if (tok.split == BPE_SPLIT_GPT2) {
        for (size_t p = 0; p < text.size();) {
            const size_t e = gpt2_match(c, p);
            pieces.push_back(text.substr(p, e - p));
            p = e;
        }
    } else {
        // gap marks the start of the text not yet put out. Characters the pattern does not match
        // collect there and become one piece: with the comma as a stop, "a, b" gives "a", then ","
        // from the gap, then " b".
        size_t gap = 0;
        for (size_t p = 0; p < text.size();) {
            const size_t e = bloom_match(tok.split_stops, c, p);
            if (e == p) {
                size_t len;
                c.at(p, len);
                p += len;
                continue;
            }
            if (gap < p) {
                pieces.push_back(text.substr(gap, p - gap));
            }
            pieces.push_back(text.substr(p, e - p));
            p = gap = e;
        }
        if (gap < text.size()) {
            pieces.push_back(text.substr(gap));
        }
    }
    return pieces;
}

namespace {

// Merges the bytes of one piece into tokens. Each round takes the pair of
// lowest rank among the current neighbours and joins all its occurrences from
// left to right, like the reference algorithm, in O(n log n).
bool bpe_piece(const bpe_tokenizer &tok, const std::string &piece, std::vector<int32_t> &out,
               std::string &err) {
    // The symbols form a doubly linked list inside the vector, with -1 for no neighbour. A join
    // keeps the left symbol and drops the right one, so indices stay valid and symbol 0 is always
    // the head.
    struct sym {
        int32_t id;
        int prev, next;
        bool alive;
    };
    std::vector<sym> syms(piece.size());
    for (size_t i = 0; i < piece.size(); i++) {
        const int32_t id = tok.byte_id[(unsigned char)piece[i]];
        if (id < 0) {
            char hex[8];
            snprintf(hex, sizeof hex, "0x%02X", (unsigned char)piece[i]);
            err = std::string("the byte ") + hex + " has no token in the vocabulary";
            return false;
        }
        syms[i] = {id, (int)i - 1, i + 1 < piece.size() ? (int)i + 1 : -1, true};
    }
    // A possible join, with the ids both sides had when it was queued. Entries are not removed
    // from the heap when a neighbour changes; comparing these ids later shows that an entry is out
    // of date.
    struct cand {
        uint32_t rank;
        int left, right;
        int32_t left_id, right_id, result;
        bool operator>(const cand &o) const {
            // Used with std::greater, this puts the lowest rank on top and, among equal ranks, the
            // leftmost position.
            return rank != o.rank ? rank > o.rank : left > o.left;
        }
    };
    std::priority_queue<cand, std::vector<cand>, std::greater<cand>> heap;
    auto push = [&](int l, int r) {
        if (l < 0 || r < 0) {
            return;
        }
        auto it = tok.merges.find(pair_key(syms[l].id, syms[r].id));
        if (it != tok.merges.end()) {
            heap.push({(uint32_t)(it->second >> 32), l, r, syms[l].id, syms[r].id,
                       (int32_t)(uint32_t)it->second});
        }
    };
    for (int i = 0; i + 1 < (int)syms.size(); i++) {
        push(i, i + 1);
    }
    std::vector<int> merged;
    while (!heap.empty()) {
        const uint32_t rank = heap.top().rank;
        merged.clear();
        // One round handles a single rank, and pairs created by it are queued only afterwards.
        // Otherwise a new pair of lower rank could come to the top and end the round before every
        // occurrence was joined.
        while (!heap.empty() && heap.top().rank == rank) {
            const cand c = heap.top();
            heap.pop();
            sym &l = syms[c.left];
            // In "aaa" with a merge of (a, a), the entries at 0 and 1 are both queued. Joining at
            // 0 drops symbol 1, so the second entry is skipped and the result is "aa", "a".
            if (!l.alive || l.next != c.right || l.id != c.left_id || syms[c.right].id != c.right_id) {
                continue; // stale: one side was merged since
            }
            sym &r = syms[c.right];
            l.id = c.result;
            l.next = r.next;
            if (r.next >= 0) {
                syms[r.next].prev = c.left;
            }
            r.alive = false;
            merged.push_back(c.left);
        }
        for (int m : merged) {
            if (syms[m].alive) {
                // When two neighbours were both joined in this round, the pair between them is
                // queued twice. That is harmless, since the second entry is stale once the first
                // is used.
                push(syms[m].prev, m);
                push(m, syms[m].next);
            }
        }
    }
    for (int i = piece.empty() ? -1 : 0; i >= 0; i = syms[i].next) {
        out.push_back(syms[i].id);
    }
    return true;
}

} // namespace

// Appends to ids, so stretches add up in order. The cache is filled even though the tokenizer is
// const, which makes encoding a write to shared state.
static bool encode_segment(const bpe_tokenizer &tok, const std::string &text, std::vector<int32_t> &ids,
                           std::string &err) {
    for (const std::string &piece : bpe_pretokenize(tok, text)) {
        auto hit = tok.cache.find(piece);
        if (hit != tok.cache.end()) {
            ids.insert(ids.end(), hit->second.begin(), hit->second.end());
            continue;
        }
        std::vector<int32_t> out;
        // With ignore_merges, a piece that is itself a token is taken whole. Other pieces still go
        // through the merges.
        if (tok.ignore_merges) {
            auto whole = tok.vocab_id.find(piece);
            if (whole != tok.vocab_id.end()) {
                out.push_back(whole->second);
            }
        }
        if (out.empty() && !bpe_piece(tok, piece, out, err)) {
            return false;
        }
        // Emptying the whole cache past 200000 pieces bounds its growth. Results do not change,
        // because a piece can always be encoded again.
        if (tok.cache.size() > 200000) {
            tok.cache.clear();
        }
        tok.cache.emplace(piece, out);
        ids.insert(ids.end(), out.begin(), out.end());
    }
    return true;
}

bool bpe_encode(const bpe_tokenizer &tok, const std::string &text, std::vector<int32_t> &ids,
                std::string &err) {
    ids.clear();
    // bpe_piece keeps positions in int, and without splitting a whole text can be a single piece,
    // so this limit also keeps those indices in range.
    if (text.size() > (1u << 30)) {
        err = "the text is longer than 1 GiB";
        return false;
    }
    // A quick filter: most positions are dismissed by one look at their byte instead of a
    // comparison with every added token.
    bool first_byte[256] = {false};
    for (const auto &a : tok.added_plain) {
        first_byte[(unsigned char)a.first[0]] = true;
    }
    size_t start = 0; // of the text not yet encoded
    for (size_t p = 0; p < text.size() && !tok.added_plain.empty();) {
        const std::pair<std::string, int32_t> *hit = nullptr;
        for (const auto &a : tok.added_plain) {
            if (!first_byte[(unsigned char)text[p]]) {
                break;
            }
            if (text.compare(p, a.first.size(), a.first) == 0) {
                hit = &a;
                break;
            }
        }
        if (!hit) {
            p++;
            continue;
        }
        // The text before the hit has to be encoded first to keep the ids in order. It is empty
        // when two added tokens touch, and then adds nothing.
        if (!encode_segment(tok, text.substr(start, p - start), ids, err)) {
            return false;
        }
        ids.push_back(hit->second);
        p += hit->first.size();
        start = p;
    }
    // Encodes what follows the last added token, or the whole text if none was found.
    return encode_segment(tok, text.substr(start), ids, err);
}

bool bpe_decode(const bpe_tokenizer &tok, const std::vector<int32_t> &ids, std::string &text,
                std::string &err) {
    text.clear();
    for (int32_t id : ids) {
        if (id < 0 || (size_t)id >= tok.id_text.size() || !tok.known[id]) {
            err = "unknown token id " + std::to_string(id);
            return false;
        }
        // A token may hold only part of a UTF-8 character, so the bytes are joined without
        // checking; a character can become complete only with a later token. After an error, text
        // keeps what was decoded up to the bad id.
        text += tok.id_text[id];
    }
    return true;
}
