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
    BPE_SPLIT_NONE,  // the whole text is one piece
};

struct bpe_tokenizer {
    bpe_split split = BPE_SPLIT_GPT2;
    bool add_prefix_space = false; // a space is put in front of text that lacks one
    bool ignore_merges = false;    // a piece that is a whole token is taken as it is
    bool nfc_normalizer = false;   // the tokenizer asks for NFC normalisation (not applied)
    std::vector<std::string> files; // the files it was read from

    // Every id that has a token: its text as real bytes. Ids without a token
    // have an empty text and known = false.
    std::vector<std::string> id_text;
    std::vector<bool> known;
    std::unordered_map<std::string, int32_t> vocab_id; // BPE vocabulary: real bytes -> id

    // Added tokens that are not special (such as runs of spaces): found in the
    // text as they are, the longest one at the leftmost place, before the
    // text is split and merged. Special tokens (control markers) are encoded
    // as plain text.
    std::vector<std::pair<std::string, int32_t>> added_plain; // in file order
    // The special added tokens, in file order: a chat prompt's control
    // markers are encoded as these ids.
    std::vector<std::pair<std::string, int32_t>> added_special;
    // their trie: node -> the id of the token ending there or -1, and
    // (node << 8 | byte) -> next node; node 0 is the root
    std::vector<int32_t> added_trie;
    std::unordered_map<uint64_t, int32_t> added_next;
    size_t added_longest = 0;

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

// The pieces the pre-splitting rule cuts the text into; joined, they give the text.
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

  private:
    bool run(bool final, std::string &err);
    void take(const char *data, size_t n);
    bool words(bool final, std::string &err);
    bool emit(const std::vector<int32_t> &ids, std::string &err);

    const bpe_tokenizer &tok_;
    sink_t sink_;
    size_t max_word_;
    std::string raw_; // not yet known to hold no added token
    std::string seg_; // text of the current segment; seg_[0, pos_) is encoded
    size_t pos_ = 0;
    size_t wait_ = 0;   // the unsettled rest is looked at again from this size on
    bool fresh_ = true; // the segment has no byte yet
};

bool bpe_encode(const bpe_tokenizer &tok, const std::string &text, std::vector<int32_t> &ids,
                std::string &err);

bool bpe_decode(const bpe_tokenizer &tok, const std::vector<int32_t> &ids, std::string &text,
                std::string &err);

// The printable stand-in character (UTF-8) that byte-level BPE uses for a byte.
std::string bpe_byte_char(unsigned char b);

// Undoes the byte-to-printable mapping of a token text. Characters outside the
// mapping are kept as their UTF-8 bytes; returns false when there was one.
bool bpe_token_bytes(const std::string &mapped, std::string &bytes);
