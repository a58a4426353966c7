// Byte-level BPE tokenizer of GPT-2-style checkpoints (GPT-J, GPT-NeoX) and of
// BLOOM: text is cut into pieces by the tokenizer's pre-splitting rule, each
// piece's bytes start as one symbol each, and the ranked merges join adjacent
// symbols until no listed pair is left.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

enum bpe_split {
    BPE_SPLIT_GPT2,  // the GPT-2 word pattern (contractions, letters, numbers, other, spaces)
    BPE_SPLIT_BLOOM, // BLOOM's pattern: runs without spaces and sentence punctuation
    BPE_SPLIT_QWEN2, // the Qwen2 (LLaMA 3) pattern: a mark before letters, single digits, line ends
    BPE_SPLIT_NONE,  // the whole text is one piece
};

// Numbers cut out before the splitting pattern runs on the text between them.
enum bpe_digits {
    BPE_DIGITS_NONE,
    BPE_DIGITS_EACH, // every number character a piece of its own
    BPE_DIGITS_RUNS, // every run of number characters a piece
};

enum bpe_normalizer {
    BPE_NORMALIZER_NONE,
    BPE_NORMALIZER_NFC,
};

// An added token: found in the text as it is, ahead of the splitting rules.
struct bpe_added {
    std::string text;
    int32_t id;
    bool special;     // a control marker (left out of a text that skips them)
    bool normalized;  // looked for in the normalised text (else in the text as given)
    bool single_word; // only where no word character is next to it
    bool lstrip;      // takes the white space before it
    bool rstrip;      // takes the white space after it
};

// One set of added tokens as a trie: node -> the index in bpe_tokenizer::added
// of the token ending there or -1, and (node << 8 | byte) -> next node; node 0
// is the root.
struct bpe_added_set {
    std::vector<int32_t> ends;
    std::unordered_map<uint64_t, int32_t> next;
    bool first[256] = {}; // the bytes a token starts with
    bool any = false;
    bool lstrip = false; // some token takes the white space before it
};

struct bpe_tokenizer {
    bpe_normalizer normalizer = BPE_NORMALIZER_NONE;
    bpe_digits digits = BPE_DIGITS_NONE;
    bpe_split split = BPE_SPLIT_GPT2;
    bool add_prefix_space = false; // a space is put in front of text that lacks one
    bool ignore_merges = false;    // a piece that is a whole token is taken as it is
    std::vector<std::string> files; // the files it was read from

    // Every id that has a token: its text as real bytes. Ids without a token
    // have an empty text and known = false.
    std::vector<std::string> id_text;
    std::vector<bool> known;
    std::vector<bool> special; // the id is a special added token
    std::unordered_map<std::string, int32_t> vocab_id; // BPE vocabulary: real bytes -> id

    // Added tokens, in file order. Those that are not normalized are found
    // in the text as given (the longest at the leftmost place); the text
    // between them is normalised, and the normalized ones are found in it;
    // the text between those is split and merged.
    std::vector<bpe_added> added;
    bpe_added_set raw_added, normalized_added;

    // BLOOM splitting: characters that end a run besides white space
    std::vector<uint32_t> split_stops;

    int32_t byte_id[256];                                // the token of each single byte, or -1
    std::unordered_map<uint64_t, uint64_t> merges;       // (left id, right id) -> (rank, result id)

    mutable std::unordered_map<std::string, std::vector<int32_t>> cache;
};

// Loads a tokenizer from a tokenizer.json file, or from a directory holding
// tokenizer.json, vocab.json + merges.txt, or encoder.json + vocab.bpe (tried in
// this order).
bool bpe_load(const std::string &path, bpe_tokenizer &tok, std::string &err);

// The same from a tokenizer.json document already read; where names it in
// messages.
bool bpe_load_json(const nlohmann::json &doc, const std::string &where, bpe_tokenizer &tok,
                   std::string &err);

// The tokenizer at path (as for bpe_load) as one tokenizer.json document:
// tokenizer.json as it is, vocab.json + merges.txt (or encoder.json +
// vocab.bpe) in the same form. files lists what was read.
bool bpe_read_document(const std::string &path, nlohmann::json &doc, std::vector<std::string> &files,
                       std::string &err);

// The pieces the pre-splitting rules cut the text into; joined, they give the text.
std::vector<std::string> bpe_pretokenize(const bpe_tokenizer &tok, const std::string &text);

// The longest pre-tokenized word the encoder takes: merging one needs about
// 28 bytes per byte of it, so a longer one (which no text has, but an endless
// stream of one byte would make) is refused rather than left to exhaust the
// memory.
constexpr size_t bpe_max_word = (size_t)64 << 20;

// Encodes a text that arrives in parts, handing the ids to the sink as they
// are settled. The parts may split the text anywhere (inside a character or
// an added token): the ids are those of the whole text. Memory stays within
// a few times the longest pre-tokenized word (and the longest added token),
// whatever the length of the text.
class bpe_encoder {
  public:
    // Takes a run of ids; false stops the encoding.
    using sink_t = std::function<bool(const int32_t *ids, size_t n)>;

    bpe_encoder(const bpe_tokenizer &tok, sink_t sink, size_t max_word = bpe_max_word);
    bool feed(const char *data, size_t n, std::string &err);
    // The end of the text.
    bool finish(std::string &err);

    // The text between two added tokens, as one of the two searches sees it.
    struct sentence {
        std::string buf;    // not passed on yet
        std::string before; // the character before buf in the sentence
        // what an earlier search learned of buf, so that a run held in it is
        // not searched again at every part
        size_t scanned = 0;      // buf[0, scanned) holds no byte a token starts with
        size_t spaces = 0;       // buf[0, spaces) is white space
        bool skip_space = false; // a token taking the white space after it came last
    };

  private:
    bool raw(bool final, std::string &err);
    bool normal_text(const char *data, size_t n, std::string &err);
    bool normal_end(std::string &err);
    bool added(bool final, std::string &err);
    void take(const char *data, size_t n);
    bool words(bool final, std::string &err);
    bool emit(const std::vector<int32_t> &ids, std::string &err);

    const bpe_tokenizer &tok_;
    sink_t sink_;
    size_t max_word_;
    sentence raw_;    // the text as given, searched for raw added tokens
    std::string nfc_; // text between them that the next character may still change
    size_t nfc_seen_ = 0; // nfc_[0, nfc_seen_) is looked at: no boundary after its first
    sentence norm_;   // the normalised text, searched for normalized added tokens
    std::string seg_; // text of the current segment; seg_[0, pos_) is encoded
    size_t pos_ = 0;
    size_t wait_ = 0;   // the unsettled rest is looked at again from this size on
    bool fresh_ = true; // the segment has no byte yet
};

bool bpe_encode(const bpe_tokenizer &tok, const std::string &text, std::vector<int32_t> &ids,
                std::string &err);

// The bytes of the ids; skip_special leaves out the special added tokens.
bool bpe_decode(const bpe_tokenizer &tok, const std::vector<int32_t> &ids, std::string &text,
                std::string &err, bool skip_special = false);

// Whether id is a special added token (a control marker such as <|im_end|>).
bool bpe_is_special(const bpe_tokenizer &tok, int32_t id);

// The printable stand-in character (UTF-8) that byte-level BPE uses for a byte.
std::string bpe_byte_char(unsigned char b);

// Undoes the byte-to-printable mapping of a token text. Characters outside the
// mapping are kept as their UTF-8 bytes; returns false when there was one.
bool bpe_token_bytes(const std::string &mapped, std::string &bytes);
