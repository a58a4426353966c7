// The JSON vocabulary reader: a small, forgiving scanner for one flat object
// of string keys and integer values, and the vocabulary built from it.
#include "utils.h"
#include "utils/vocab_json.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

void replace(std::string &str, const std::string &needle, const std::string &replacement) {
    // An empty needle occurs everywhere and would never let the scan advance:
    // leave the text as it is.
    if (needle.empty()) {
        return;
    }
    size_t pos = str.find(needle);
    if (pos == std::string::npos) {
        return;
    }
    // Left to right; the text after each inserted replacement is searched
    // next, so inserted text is never scanned again.
    std::string out;
    out.reserve(str.size());
    size_t from = 0;
    while (pos != std::string::npos) {
        out.append(str, from, pos - from);
        out += replacement;
        from = pos + needle.size();
        pos = str.find(needle, from);
    }
    out.append(str, from, std::string::npos);
    str.swap(out);
}

namespace {

// Whole file into text. False when the file cannot be opened or read
// (a directory opens on some systems but gives a read error).
bool read_file(const std::string &fname, std::string &text) {
    FILE *f = fopen(fname.c_str(), "rb");
    if (!f) {
        return false;
    }
    char buf[1 << 16];
    size_t got;
    while ((got = fread(buf, 1, sizeof(buf), f)) > 0) {
        text.append(buf, got);
    }
    const bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// Stores one scanned pair: decodes the three escapes the reader knows in
// the key, creates the entry with 0 when it is new and overwrites it with
// the value when the value converts to a 32-bit integer.
void store_pair(std::map<std::string, int32_t> &result, std::string &key,
                const std::string &value) {
    replace(key, "\\u0120", " ");
    replace(key, "\\u010a", "\n");
    replace(key, "\\\"", "\"");

    int32_t &entry = result[key]; // inserted as 0 when absent
    try {
        entry = std::stoi(value);
    } catch (const std::invalid_argument &) {
        // no number: the entry keeps what it had
    } catch (const std::out_of_range &) {
        // outside the 32-bit range: likewise
    }
}

} // namespace

std::map<std::string, int32_t> json_parse(const std::string &fname) {
    std::string text;
    if (!read_file(fname, text)) {
        fprintf(stderr, "Failed to open %s\n", fname.c_str());
        exit(1);
    }
    return json_parse_text(text);
}

std::map<std::string, int32_t> json_parse_text(const std::string &text) {
    std::map<std::string, int32_t> result;

    // Indices are full-width sizes, so a file of any length is scanned to its
    // end; every read below is bounded by n, and a pair cut off by the end of
    // the text is dropped.
    const size_t n = text.size();
    if (n == 0 || text[0] != '{') {
        return result;
    }

    std::string key;
    std::string value;
    size_t i = 1;
    while (i < n) {
        // Outside a pair: everything up to the quote that opens a key is skipped.
        if (text[i++] != '"') {
            continue;
        }

        // Reads a string from i into buf up to its closing quote, leaving i
        // there. Escapes are copied as written, so an escaped quote does not
        // end the string. False when the text ends first.
        auto scan_string = [&](std::string &buf) {
            while (i < n) {
                const char ch = text[i];
                if (ch == '\\' && i + 1 < n) {
                    buf += ch;
                    buf += text[i + 1];
                    i += 2;
                } else if (ch == '"') {
                    return true;
                } else {
                    buf += ch;
                    i += 1;
                }
            }
            return false;
        };

        if (!scan_string(key)) {
            return result;
        }

        // After the key: spaces, one character taken as the colon whatever it
        // is, spaces, then the value.
        size_t j = i + 1;
        while (j < n && text[j] == ' ') {
            ++j;
        }
        ++j; // the colon
        while (j < n && text[j] == ' ') {
            ++j;
        }
        if (j >= n) {
            return result;
        }

        if (text[j] == '"') {
            i = j + 1;
            if (!scan_string(value)) {
                return result;
            }
        } else {
            // A bare value runs up to the next comma or closing brace.
            while (j < n && text[j] != ',' && text[j] != '}') {
                value += text[j];
                ++j;
            }
            if (j >= n) {
                return result;
            }
            i = j;
        }

        store_pair(result, key, value);
        key.clear();
        value.clear();
        ++i; // past the closing quote or the terminator
    }
    return result;
}

bool gpt_vocab_init(const std::string &fname, gpt_vocab &vocab) {
    printf("%s: loading vocab from '%s'\n", __func__, fname.c_str());

    vocab.token_to_id = json_parse(fname);

    for (const auto &kv : vocab.token_to_id) {
        vocab.id_to_token[kv.second] = kv.first;
    }

    printf("%s: vocab size = %d\n", __func__, (int)vocab.token_to_id.size());

    return true;
}
