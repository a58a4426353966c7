/*
 * Builds, writes and loads the description of a model's tokenizer, and converts between text and
 * token ids with the result. A checkpoint directory is first turned into a sidecar document in
 * memory and then parsed by the same code that parses a sidecar file, so both sources obey one set
 * of checks. A bare tokenizer.json skips that document and fills in just the BPE tables, its own
 * id range and an end marker. Loading for a model adds a comparison with the model's vocabulary
 * size and then adopts that size, which is the bound used when ids are turned into bytes.
 * Functions return false with a message in err, and a tokenizer whose load failed may be partly
 * filled.
 */
#include "text/text_tokenizer.h"

#include "utils/file_io.h"
#include "checkpoint/json.h"
#include "utils/parse_number.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

// The same constant is written into new documents and compared when loading. A file whose "format"
// differs is not refused outright but parsed as a plain tokenizer.json.
const char *const sidecar_format = "tokenizer sidecar";
// Compared for equality, so a sidecar with a lower or a higher number is refused; raising it means
// existing sidecars must be written again.
const int sidecar_version = 1;

// The checkpoint's small JSON files (tokenizer_config.json may list every
// added token).
constexpr uint64_t small_json_limit = 16u << 20;

// Any stat failure counts as absent, a path that may not be searched included. A directory counts
// as existing.
bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

bool is_dir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads dir/name when it exists; absent is no error.
bool read_optional(const std::string &dir, const char *name, json &doc, bool &present,
                   std::vector<std::string> &files, std::string &err) {
    const std::string path = dir + "/" + name;
    // When the file is absent, doc is left as the caller passed it. Callers pass a
    // default-constructed json, which is null, so a later is_object() test on it is false.
    present = exists(path);
    if (!present) {
        return true;
    }
    files.push_back(path);
    if (!json_read_file(path, small_json_limit, doc, err)) {
        return false;
    }
    if (!doc.is_object()) {
        err = in_quotes(path) + " is not a JSON object";
        return false;
    }
    return true;
}

// eos_token_id: an integer or a list of integers (null counts as absent).
bool read_ids(const json &doc, const char *key, const std::string &file, bool &found,
              std::vector<int64_t> &ids, std::string &err) {
    const json *v = json_member(doc, key);
    // An empty list still counts as found. With "eos_token_id": [] in generation_config.json,
    // found is true and ids stays empty, so neither config.json nor the marker search is tried
    // afterwards.
    found = v != nullptr && !v->is_null();
    if (!found) {
        return true;
    }
    // Only the type is checked here. Negative or too large ids are appended as they are, and the
    // caller compares them with the vocabulary size.
    auto one = [&](const json &x) {
        int64_t id;
        if (!json_integer(x, id)) {
            err = in_quotes(file) + ": '" + key + "' is not a token id or a list of them";
            return false;
        }
        ids.push_back(id);
        return true;
    };
    if (v->is_array()) {
        for (const json &x : *v) {
            if (!one(x)) {
                return false;
            }
        }
        return true;
    }
    return one(*v);
}

// A special token's text: a string, or an object with its "content".
bool token_text(const json &v, std::string &text) {
    if (v.is_string()) {
        text = v.get<std::string>();
        return true;
    }
    const json *content = json_member(v, "content");
    if (content != nullptr && content->is_string()) {
        text = content->get<std::string>();
        return true;
    }
    return false;
}

// The id of a token text in a loaded tokenizer: an added token's text, or
// a vocabulary entry's bytes.
bool find_token(const bpe_tokenizer &tok, const std::string &text, int32_t &id) {
    // A linear scan from id 0, so the lowest id wins when two entries share a text. The known flag
    // is tested because an id the tokenizer does not define still has a slot in id_text, which
    // must not match.
    for (size_t i = 0; i < tok.id_text.size(); i++) {
        if (tok.known[i] && tok.id_text[i] == text) {
            id = (int32_t)i;
            return true;
        }
    }
    return false;
}

// The end-of-text marker among a tokenizer's texts: the named one when it
// is given, else "<|endoftext|>" or "</s>".
bool find_end_marker(const bpe_tokenizer &tok, const std::string *named, int32_t &id) {
    std::vector<std::string> texts = {"<|endoftext|>", "</s>"};
    // The named text goes in front, so it is tried first, but the two common markers remain as
    // fallbacks when the vocabulary lacks it.
    if (named != nullptr) {
        texts.insert(texts.begin(), *named);
    }
    for (const std::string &text : texts) {
        if (find_token(tok, text, id)) {
            return true;
        }
    }
    return false;
}

// A tokenizer's own id range, for a vocabulary no model gives.
int32_t own_size(const bpe_tokenizer &tok) { return (int32_t)std::max<size_t>(1, tok.id_text.size()); }

// Fills the members of a text tokenizer from a sidecar document.
bool from_sidecar(const json &doc, const std::string &where, text_tokenizer &tok, std::string &err) {
    const json *version = json_member(doc, "version");
    int64_t v = 0;
    if (version == nullptr || !json_integer(*version, v) || v != sidecar_version) {
        err = where + ": a tokenizer sidecar of another version";
        return false;
    }
    const json *inner = json_member(doc, "tokenizer");
    if (inner == nullptr || !inner->is_object()) {
        err = where + ": the sidecar holds no tokenizer";
        return false;
    }
    if (!bpe_load_json(*inner, where, tok.bpe, err)) {
        return false;
    }
    const json *n = json_member(doc, "n_vocab");
    int64_t n_vocab = 0;
    // The upper bound keeps the narrowing to int32_t below from changing the value.
    if (n == nullptr || !json_integer(*n, n_vocab) || n_vocab < 1 || n_vocab > INT32_MAX) {
        err = where + ": 'n_vocab' is not a positive integer";
        return false;
    }
    tok.n_vocab = (int32_t)n_vocab;
    // id_text has one slot per id, so its size is the highest id plus one. Fewer texts than
    // n_vocab is accepted, since a model may have padded ids: 50257 texts fit an n_vocab of 50304,
    // while 50305 would be refused.
    if ((int64_t)tok.bpe.id_text.size() > n_vocab) {
        err = where + ": the tokenizer has ids beyond its 'n_vocab' of " + std::to_string(n_vocab);
        return false;
    }
    const json *ends = json_member(doc, "end_of_text");
    if (ends == nullptr || !ends->is_array()) {
        err = where + ": 'end_of_text' is not a list of token ids";
        return false;
    }
    // Ids are appended, not assigned, so tok must arrive with an empty list; text_tokenizer_load
    // resets it first. Each id is range-checked as 64 bits before it is narrowed.
    for (const json &e : *ends) {
        int64_t id;
        if (!json_integer(e, id) || id < 0 || id >= n_vocab) {
            err = where + ": 'end_of_text' holds an id outside the vocabulary of " +
                  std::to_string(n_vocab);
            return false;
        }
        tok.end_of_text.push_back((int32_t)id);
    }
    const json *n_ctx = json_member(doc, "n_ctx");
    // Stays 0 when the member is absent, which is the value n_ctx_trained uses for "not known". A
    // member that is present must be at least 1.
    int64_t trained = 0;
    if (n_ctx != nullptr && (!json_integer(*n_ctx, trained) || trained < 1 || trained > INT32_MAX)) {
        err = where + ": 'n_ctx' is not a positive integer";
        return false;
    }
    tok.n_ctx_trained = (int32_t)trained;
    const json *chat = json_member(doc, "chat_template");
    if (chat != nullptr && !chat->is_string()) {
        err = where + ": 'chat_template' is not a string";
        return false;
    }
    if (chat != nullptr) {
        tok.chat_template = chat->get<std::string>();
    }
    const json *special = json_member(doc, "special_tokens");
    // More lenient than the members above: a missing or wrongly typed object, or an entry that is
    // not a string, is skipped without an error.
    if (special != nullptr && special->is_object()) {
        for (const auto &s : special->items()) {
            if (s.value().is_string()) {
                tok.special_tokens[s.key()] = s.value().get<std::string>();
            }
        }
    }
    return true;
}

bool is_sidecar(const json &doc) {
    const json *format = json_member(doc, "format");
    return format != nullptr && *format == sidecar_format;
}

} // namespace

bool sidecar_from_checkpoint(const std::string &dir, int32_t n_vocab, json &doc,
                             std::vector<std::string> &files, std::vector<std::string> &notes,
                             std::string &err) {
    json tokenizer;
    if (!bpe_read_document(dir, tokenizer, files, err)) {
        return false;
    }
    bpe_tokenizer tok;
    // Parsing here rejects a broken tokenizer before anything is built from it, and gives the id
    // lookups used below. The message takes files.front() as the tokenizer's path, so the caller
    // should pass files empty.
    if (!bpe_load_json(tokenizer, in_quotes(files.front()), tok, err)) {
        return false;
    }
    if (n_vocab <= 0) {
        n_vocab = own_size(tok);
    }

    json gen, config, special_map, tok_config;
    bool has_gen, has_config, has_map, has_tok_config;
    if (!read_optional(dir, "generation_config.json", gen, has_gen, files, err) ||
        !read_optional(dir, "config.json", config, has_config, files, err) ||
        !read_optional(dir, "special_tokens_map.json", special_map, has_map, files, err) ||
        !read_optional(dir, "tokenizer_config.json", tok_config, has_tok_config, files, err)) {
        return false;
    }

    // the named special tokens: the map's first, then the tokenizer config's
    std::map<std::string, std::string> special;
    for (const json *d : {&special_map, &tok_config}) {
        if (!d->is_object()) {
            continue;
        }
        for (const auto &m : d->items()) {
            const std::string &key = m.key();
            std::string text;
            // The key needs at least one character before "_token": "eos_token" has 9, and its
            // last 6 match, while "_token" alone is left out. The count test keeps the first text
            // seen, so the map's entry wins over the tokenizer config's.
            if (key.size() > 6 && key.compare(key.size() - 6, 6, "_token") == 0 &&
                token_text(m.value(), text) && special.count(key) == 0) {
                special[key] = text;
            }
        }
    }

    // the end-of-text ids
    std::vector<int64_t> ids;
    bool found = false;
    if (has_gen && !read_ids(gen, "eos_token_id", dir + "/generation_config.json", found, ids, err)) {
        return false;
    }
    // config.json is consulted only when generation_config.json is absent or gives no
    // eos_token_id; the two lists are not merged.
    if (!found && has_config &&
        !read_ids(config, "eos_token_id", dir + "/config.json", found, ids, err)) {
        return false;
    }
    int32_t marker;
    // Taking special["eos_token"] inserts nothing, because the count test has shown the key is
    // there. marker has a value only when the search succeeds.
    if (!found && find_end_marker(tok, special.count("eos_token") ? &special["eos_token"] : nullptr,
                                  marker)) {
        ids.push_back(marker);
    }
    json ends = json::array();
    // Keeps the order, drops repeats silently and drops ids out of range with a note. With a
    // vocabulary of 50257, the ids 2, 2, 60000 give the list [2] and one note. ids itself is left
    // unfiltered for the naming step below.
    for (int64_t id : ids) {
        if (id < 0 || id >= n_vocab) {
            notes.push_back("the end-of-text id " + std::to_string(id) +
                            " is outside the vocabulary of " + std::to_string(n_vocab) +
                            " ids; it is left out");
        } else if (std::find(ends.begin(), ends.end(), json(id)) == ends.end()) {
            ends.push_back(id);
        }
    }
    if (ends.empty()) {
        notes.push_back("no end-of-text id found (eos_token_id in config.json or "
                        "generation_config.json): a text ends only at its length or a stop string");
    }

    // the bos and eos tokens the checkpoint names only by id (GPT-2's), as
    // transformers names them: the special added token of bos_token_id and
    // of the first end-of-text id
    std::vector<int64_t> bos;
    bool has_bos = false;
    if (has_gen && !read_ids(gen, "bos_token_id", dir + "/generation_config.json", has_bos, bos, err)) {
        return false;
    }
    if (!has_bos && has_config && !read_ids(config, "bos_token_id", dir + "/config.json", has_bos, bos, err)) {
        return false;
    }
    // Looks at the first id of each list only, and a name already found above is kept. The tests
    // run left to right: the list must hold something before its first id is read, and that id
    // must be in range before it is narrowed and used as an index.
    for (const auto &[key, list] : {std::make_pair("bos_token", &bos), std::make_pair("eos_token", &ids)}) {
        if (special.count(key) == 0 && !list->empty() && (*list)[0] >= 0 && (*list)[0] < n_vocab &&
            bpe_is_special(tok, (int32_t)(*list)[0])) {
            special[key] = tok.id_text[(size_t)(*list)[0]];
        }
    }

    // the trained context: the first of the names the families' configs use
    int64_t n_ctx = 0;
    for (const char *key : {"max_position_embeddings", "n_positions", "seq_length"}) {
        const json *v = has_config ? json_member(config, key) : nullptr;
        if (v != nullptr && json_integer(*v, n_ctx) && n_ctx > 0 && n_ctx <= INT32_MAX) {
            break;
        }
        // Clears a value that was read but refused. Otherwise a -1 under the last key would
        // survive the loop and keep the test for 0 below from applying.
        n_ctx = 0;
    }
    const json *type = has_config ? json_member(config, "model_type") : nullptr;
    if (n_ctx == 0 && type != nullptr && *type == "bloom") {
        n_ctx = 2048; // BLOOM's documented training length; its config does not give it
    }

    // the chat template: a text, or a list of named ones of which "default" is it
    std::string chat_template;
    const json *chat = has_tok_config ? json_member(tok_config, "chat_template") : nullptr;
    if (chat != nullptr && chat->is_string()) {
        chat_template = chat->get<std::string>();
    } else if (chat != nullptr && chat->is_array()) {
        // A list with no entry named "default" leaves the template empty, and the member is then
        // omitted from the document.
        for (const json &named : *chat) {
            const json *name = json_member(named, "name");
            const json *text = json_member(named, "template");
            if (name != nullptr && *name == "default" && text != nullptr && text->is_string()) {
                chat_template = text->get<std::string>();
            }
        }
    }

    json sources = json::array();
    for (const std::string &f : files) {
        // Keeps the part after the last slash. Without a slash, find_last_of gives npos, and npos
        // + 1 wraps to 0, so the whole name is kept.
        sources.push_back(f.substr(f.find_last_of('/') + 1));
    }
    // doc is first touched here, after the last step that can return false, so a failed call
    // leaves the caller's document unchanged.
    doc = json::object();
    doc["format"] = sidecar_format;
    doc["version"] = sidecar_version;
    doc["n_vocab"] = n_vocab;
    if (n_ctx > 0) {
        doc["n_ctx"] = n_ctx;
    }
    doc["end_of_text"] = std::move(ends);
    doc["special_tokens"] = special;
    if (!chat_template.empty()) {
        doc["chat_template"] = chat_template;
    }
    doc["sources"] = std::move(sources);
    // Moved rather than copied, as the tokenizer document can be large; it is not read again after
    // this.
    doc["tokenizer"] = std::move(tokenizer);
    return true;
}

bool sidecar_write(const json &doc, output_file &out, const std::string &path,
                   const std::vector<std::string> &inputs, std::string &err) {
    if (!out.open(path, inputs, err)) {
        return false;
    }
    // the small members one to a line, in a reader's order, the tokenizer
    // last on one line of its own (texts from the checkpoint were valid UTF-8
    // when they were read)
    std::string text = "{\n";
    // Only the keys in this list reach the file, so a member added to the document must be added
    // here too. Absent optional members such as "n_ctx" are skipped.
    for (const char *key : {"format", "version", "n_vocab", "n_ctx", "end_of_text", "special_tokens",
                            "chat_template", "sources", "tokenizer"}) {
        const json *v = json_member(doc, key);
        if (v != nullptr) {
            // text starts as the two characters "{\n", so a size above 2 means a member has been
            // written and a comma is due. An indent of -1 puts each value on one line, and the
            // replace handler substitutes U+FFFD for invalid UTF-8 where dump would otherwise
            // throw.
            text += std::string(text.size() > 2 ? ",\n" : "") + "  \"" + key +
                    "\": " + v->dump(-1, ' ', false, json::error_handler_t::replace);
        }
    }
    text += "\n}\n";
    if (fwrite(text.data(), 1, text.size(), out.stream()) != text.size()) {
        err = out.write_error();
        return false;
    }
    return true;
}

bool text_tokenizer_load(const std::string &path, text_tokenizer &tok, std::string &err) {
    // Clears whatever an earlier load left, which matters for the end-of-text list because it is
    // appended to.
    tok = text_tokenizer();
    tok.where = in_quotes(path);
    json doc;
    if (is_dir(path)) {
        // a checkpoint directory: the document convert would write, for the
        // vocabulary size of its config.json when it gives one
        json config;
        bool has_config = false;
        std::vector<std::string> files, notes;
        if (!read_optional(path, "config.json", config, has_config, files, err)) {
            return false;
        }
        const json *size = has_config ? json_member(config, "vocab_size") : nullptr;
        int64_t v = 0;
        // A missing or unusable vocab_size is no error: sized stays false, and the 0 passed below
        // selects the tokenizer's own id range.
        tok.sized = size != nullptr && json_integer(*size, v) && v > 0 && v <= INT32_MAX;
        // The notes collected here are dropped; loading shows the user none of them. from_sidecar
        // does not touch sized, so the value set above stands.
        return sidecar_from_checkpoint(path, tok.sized ? (int32_t)v : 0, doc, files, notes, err) &&
               from_sidecar(doc, tok.where, tok, err);
    }
    if (!exists(path)) {
        err = "no tokenizer at " + in_quotes(path);
        return false;
    }
    if (!json_read_file(path, sidecar_limit, doc, err)) {
        return false;
    }
    if (is_sidecar(doc)) {
        tok.sized = true;
        return from_sidecar(doc, tok.where, tok, err);
    }
    // a tokenizer.json by itself: its own ids, and its end-of-text marker
    if (!bpe_load_json(doc, tok.where, tok.bpe, err)) {
        return false;
    }
    tok.n_vocab = own_size(tok.bpe);
    int32_t id;
    // Finding no marker is accepted too: the end-of-text list stays empty.
    if (find_end_marker(tok.bpe, nullptr, id)) {
        tok.end_of_text.push_back(id);
    }
    return true;
}

bool text_tokenizer_for_model(const std::string &model_path, int32_t n_vocab,
                              const std::string &override_path, text_tokenizer &tok,
                              std::string &err) {
    std::string path = override_path;
    if (path.empty()) {
        path = sidecar_path(model_path);
        if (!exists(path)) {
            err = "no tokenizer for " + in_quotes(model_path) + ": " + in_quotes(path) +
                  " is missing (convert writes it beside the model); pass --tokenizer with the "
                  "checkpoint directory or its tokenizer.json";
            return false;
        }
    }
    if (!text_tokenizer_load(path, tok, err)) {
        return false;
    }
    const std::string model = in_quotes(model_path) + " (" + std::to_string(n_vocab) + " ids)";
    // A size that came from a model must match exactly, while a tokenizer's own range must merely
    // fit. For a model of 50304 ids, a sidecar with n_vocab 50257 is refused here, but a bare
    // tokenizer.json with 50257 ids passes this test and the next.
    if (tok.sized && tok.n_vocab != n_vocab) {
        err = "the tokenizer " + tok.where + " is for a vocabulary of " +
              std::to_string(tok.n_vocab) + " ids, not that of " + model;
        return false;
    }
    if ((int64_t)tok.bpe.id_text.size() > n_vocab) {
        err = "the tokenizer " + tok.where + " has ids up to " +
              std::to_string(tok.bpe.id_text.size() - 1) + ", beyond the vocabulary of " + model;
        return false;
    }
    for (int32_t id : tok.end_of_text) {
        if (id >= n_vocab) {
            err = "the tokenizer " + tok.where + " ends a text with the id " + std::to_string(id) +
                  ", beyond the vocabulary of " + model;
            return false;
        }
    }
    // From here the model's size is the bound. In the example of 50257 texts and 50304 ids, the
    // model may draw id 50300, and text_token_bytes then gives no bytes for it instead of an
    // error.
    tok.n_vocab = n_vocab;
    tok.sized = true;
    return true;
}

bool text_encode(const text_tokenizer &tok, const std::string &text, std::vector<int32_t> &ids,
                 std::string &err) {
    return bpe_encode(tok.bpe, text, ids, err);
}

bool text_token_bytes(const text_tokenizer &tok, int32_t id, std::string &bytes, std::string &err) {
    // Must come before the cast to size_t below, which would turn a negative id into a huge index.
    if (id < 0 || id >= tok.n_vocab) {
        err = "token id " + std::to_string(id) + " is outside the vocabulary of " +
              std::to_string(tok.n_vocab) + " ids";
        return false;
    }
    const std::vector<std::string> &text = tok.bpe.id_text;
    // The size test comes first so that an id past the tokenizer's last text is not used as an
    // index.
    if ((size_t)id < text.size() && tok.bpe.known[id]) {
        bytes = text[id];
    } else {
        bytes.clear(); // an unused id of the model
    }
    return true;
}

bool text_is_end(const text_tokenizer &tok, int32_t id) {
    // With an empty list this is false for each id, so a text stream then ends only by its own
    // end_ids or a stop string, or when the caller ends it.
    return std::find(tok.end_of_text.begin(), tok.end_of_text.end(), id) != tok.end_of_text.end();
}
