// The tokenizer a model file travels with: its sidecar file, written beside
// the model by convert (carried over by quantize), holds the byte-level BPE
// tokenizer as one tokenizer.json document, the model's vocabulary size, the
// ids that end a text and the named special tokens. The text programs load
// it from the sidecar, from a checkpoint directory or from a tokenizer file,
// and turn text into ids and ids into bytes with it.
//
// The sidecar, "<model file>.tokenizer.json", is a JSON object:
//   "format":         "tokenizer sidecar"
//   "version":        1
//   "n_vocab":        the model's vocabulary size
//   "n_ctx":          the context length the model was trained with (absent
//                     when the checkpoint does not tell)
//   "end_of_text":    [ids], possibly empty
//   "special_tokens": {"eos_token": "<|endoftext|>", ...}, the names and texts
//                     the checkpoint gives (bos, eos, unk, pad, ...); bos and
//                     eos also when it gives only their ids
//   "chat_template":  the checkpoint's chat template (tokenizer_config.json's
//                     chat_template, or its template named "default"), absent
//                     when it has none
//   "sources":        the checkpoint's file names it was made from
//   "tokenizer":      a tokenizer.json document (model, pre_tokenizer,
//                     normalizer, added_tokens)
#pragma once

#include "text/bpe.h"
#include "utils/file_io.h" // sidecar_path

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct text_tokenizer {
    bpe_tokenizer bpe;
    int32_t n_vocab = 0;              // ids from here on are no ids of the model
    bool sized = false;               // n_vocab is a model's (else the tokenizer's own range)
    int32_t n_ctx_trained = 0;        // the model's trained context length (0: not known)
    std::vector<int32_t> end_of_text; // ids that end a text
    std::map<std::string, std::string> special_tokens;
    std::string chat_template;        // the model's chat template (empty: none)
    std::string where; // what it was loaded from, for messages
};

// The largest sidecar read: a tokenizer file and a few small members.
constexpr uint64_t sidecar_limit = 160u << 20;

// The sidecar document for a checkpoint directory: its tokenizer, and the
// end-of-text ids from generation_config.json's or config.json's
// eos_token_id, or else the id of the tokenizer's eos_token
// (special_tokens_map.json, tokenizer_config.json), or else of an added
// token "<|endoftext|>" or "</s>"; the trained context length from
// config.json's max_position_embeddings, n_positions or seq_length (BLOOM's
// documented 2048 when its config gives none). n_vocab is the model's
// vocabulary size.
// notes receives what the user should know (an end-of-text id dropped, none
// found). files lists every file read. n_vocab 0: the tokenizer's own id
// range.
bool sidecar_from_checkpoint(const std::string &dir, int32_t n_vocab, nlohmann::json &doc,
                             std::vector<std::string> &files, std::vector<std::string> &notes,
                             std::string &err);

// Writes a sidecar document through a temporary of its own; inputs are the
// files the output must not replace. commit() renames it into place.
bool sidecar_write(const nlohmann::json &doc, output_file &out, const std::string &path,
                   const std::vector<std::string> &inputs, std::string &err);

// Loads a text tokenizer from a sidecar file, a checkpoint directory (its
// config.json gives n_vocab when there is one) or a tokenizer.json. Without
// a model's size, n_vocab is the tokenizer's own id range.
bool text_tokenizer_load(const std::string &path, text_tokenizer &tok, std::string &err);

// The tokenizer of a model file: the one at override_path when it is not
// empty, else the model's sidecar. Checked against the model's vocabulary
// size: no tokenizer id and no end-of-text id at or beyond it. A model
// without a sidecar gets a message that says what to pass.
bool text_tokenizer_for_model(const std::string &model_path, int32_t n_vocab,
                              const std::string &override_path, text_tokenizer &tok,
                              std::string &err);

bool text_encode(const text_tokenizer &tok, const std::string &text, std::vector<int32_t> &ids,
                 std::string &err);

// The bytes of one id: an id inside the vocabulary that the tokenizer does
// not define has none; an id outside 0 ... n_vocab - 1 is refused.
bool text_token_bytes(const text_tokenizer &tok, int32_t id, std::string &bytes, std::string &err);

bool text_is_end(const text_tokenizer &tok, int32_t id);
