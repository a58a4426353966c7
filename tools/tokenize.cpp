// tokenize: text -> ids and ids -> text with a checkpoint's byte-level BPE.
#include "text/bpe.h"
#include "text/text_tokenizer.h"
#include "utils/file_io.h"
#include "utils/tool_main.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

void usage(FILE *out, const char *prog) {
    fprintf(out,
            "usage: %s --vocab PATH encode TEXT | encode -f FILE\n"
            "       %s --vocab PATH decode ID... | decode -f FILE\n"
            "\n"
            "PATH is a model's tokenizer sidecar (MODEL.tokenizer.json), a tokenizer.json,\n"
            "or a checkpoint directory holding tokenizer.json, vocab.json + merges.txt, or\n"
            "encoder.json + vocab.bpe. encode prints the ids on one line; decode writes the\n"
            "text's bytes as they are (no line end is added). FILE '-' reads standard\n"
            "input. decode takes ids as decimal digits, separated by white space (also\n"
            "inside an argument); an id of the model's vocabulary that the tokenizer does\n"
            "not define gives no bytes.\n"
            "\n"
            "  -h, --help   this text\n"
            "  --version    the version and the kernel level\n",
            prog, prog);
}

// Reads a text file (or standard input for "-") in parts: any kind of file
// that can be read, a directory or a closed descriptor is an error.
struct text_input {
    std::string name; // for messages
    int fd = -1;
    file_descriptor owned;

    bool open(const std::string &path, std::string &err) {
        if (path == "-") {
            name = "standard input";
            fd = 0;
            if (fcntl(fd, F_GETFD) < 0) {
                err = "cannot read standard input: " + std::string(strerror(errno));
                return false;
            }
        } else {
            name = in_quotes(path);
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
            if (fd < 0) {
                err = "cannot read " + name + ": " + strerror(errno);
                return false;
            }
            owned = file_descriptor(fd);
        }
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            err = "cannot read " + name + ": " + strerror(EISDIR);
            return false;
        }
        return true;
    }

    // The next part: n > 0 bytes, 0 at the end, false on an error.
    bool read(char *buf, size_t size, size_t &n, std::string &err) {
        for (;;) {
            const ssize_t got = ::read(fd, buf, size);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                err = "cannot read " + name + ": " + strerror(errno);
                return false;
            }
            n = (size_t)got;
            return true;
        }
    }
};

// Standard output in large writes, each one checked.
struct output {
    std::string buf;
    std::string err;

    bool put(const char *data, size_t n) {
        buf.append(data, n);
        return buf.size() < (1u << 16) || flush();
    }
    bool flush() {
        if (!buf.empty() && fwrite(buf.data(), 1, buf.size(), stdout) != buf.size()) {
            err = std::string("cannot write standard output: ") + strerror(errno);
            return false;
        }
        buf.clear();
        return true;
    }
};

// A token id: decimal digits only, within the id range.
bool parse_id(const std::string &s, int32_t &id) {
    if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const long long v = std::stoll(s);
    if (v > INT32_MAX) {
        return false;
    }
    id = (int32_t)v;
    return true;
}

// Cuts white-space separated words out of text that arrives in parts.
struct word_reader {
    std::string word;
    bool in_word = false;

    template <typename F> bool take(const char *data, size_t n, F &&on_word) {
        for (size_t i = 0; i < n; i++) {
            const char c = data[i];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                if (in_word && !on_word(word)) {
                    return false;
                }
                word.clear();
                in_word = false;
            } else {
                // a word beyond the longest id is no id: keep only what its message shows
                if (word.size() < 40) {
                    word += c;
                } else if (word.size() == 40) {
                    word += "...";
                }
                in_word = true;
            }
        }
        return true;
    }
    template <typename F> bool end(F &&on_word) { return !in_word || on_word(word); }
};

int encode(const bpe_tokenizer &tok, const std::string *text, text_input *in) {
    output out;
    bool first = true, noted = false;
    std::string id_text;
    bpe_encoder enc(tok, [&](const int32_t *ids, size_t n) {
        id_text.clear();
        for (size_t i = 0; i < n; i++) {
            if (!first) {
                id_text += ' ';
            }
            first = false;
            id_text += std::to_string(ids[i]);
        }
        return out.put(id_text.data(), id_text.size());
    });
    auto note = [&](const char *data, size_t n) {
        // a code point from U+0300 on may change under NFC
        if (tok.nfc_normalizer && !noted) {
            for (size_t i = 0; i < n && !noted; i++) {
                if ((unsigned char)data[i] >= 0xCC) {
                    fprintf(stderr, "tokenize: note: the text is not NFC-normalised before encoding\n");
                    noted = true;
                }
            }
        }
    };
    std::string err;
    bool ok = true;
    if (text) {
        note(text->data(), text->size());
        ok = enc.feed(text->data(), text->size(), err);
    } else {
        std::vector<char> buf(1u << 16);
        size_t n = 0;
        while (ok && (ok = in->read(buf.data(), buf.size(), n, err)) && n > 0) {
            note(buf.data(), n);
            ok = enc.feed(buf.data(), n, err);
        }
    }
    ok = ok && enc.finish(err) && out.put("\n", 1) && out.flush();
    if (!ok) {
        fprintf(stderr, "tokenize: %s\n", out.err.empty() ? err.c_str() : out.err.c_str());
        return 1;
    }
    return 0;
}

int decode(const text_tokenizer &tok, int argc, char **argv, text_input *in) {
    // every id is checked before any text is written
    std::vector<int32_t> ids;
    std::string err;
    auto on_word = [&](const std::string &w) {
        int32_t id;
        if (!parse_id(w, id)) {
            err = in_quotes(w) + " is not a token id";
            return false;
        }
        std::string bytes;
        if (!text_token_bytes(tok, id, bytes, err)) {
            return false;
        }
        ids.push_back(id);
        return true;
    };
    word_reader words;
    bool ok = true;
    if (in) {
        std::vector<char> buf(1u << 16);
        size_t n = 0;
        while (ok && (ok = in->read(buf.data(), buf.size(), n, err)) && n > 0) {
            ok = words.take(buf.data(), n, on_word);
        }
        ok = ok && words.end(on_word);
    } else {
        for (int i = 0; i < argc && ok; i++) {
            ok = words.take(argv[i], strlen(argv[i]), on_word) && words.end(on_word);
            words = word_reader();
        }
    }
    if (!ok) {
        fprintf(stderr, "tokenize: %s\n", err.c_str());
        return 1;
    }
    output out;
    std::string bytes;
    for (int32_t id : ids) {
        text_token_bytes(tok, id, bytes, err);
        if (!out.put(bytes.data(), bytes.size())) {
            break;
        }
    }
    if (!out.flush() || !out.err.empty()) {
        fprintf(stderr, "tokenize: %s\n", out.err.c_str());
        return 1;
    }
    return 0;
}

int run(int argc, char **argv) {
    // the options before the command word
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "encode" || a == "decode") {
            break;
        }
        if (a == "--vocab") {
            i++;
        } else if (tool_help_option(a)) {
            usage(stdout, argv[0]);
            return 0;
        } else if (tool_version_option(a)) {
            return tool_print_version("tokenize");
        } else if (a.size() > 1 && a[0] == '-') {
            fprintf(stderr, "tokenize: %s\n", tool_unknown_option(a).c_str());
            return 1;
        }
    }
    if (argc < 4 || strcmp(argv[1], "--vocab") != 0) {
        usage(stderr, argv[0]);
        return 1;
    }
    const std::string cmd = argv[3];
    if (cmd != "encode" && cmd != "decode") {
        fprintf(stderr, "tokenize: unknown command %s (encode or decode)\n", in_quotes(cmd).c_str());
        return 1;
    }
    const bool from_file = argc >= 5 && !strcmp(argv[4], "-f");
    if (from_file && argc != 6) {
        fprintf(stderr, "tokenize: -f takes one file name\n");
        return 1;
    }
    if (cmd == "encode" && !from_file && argc != 5) {
        fprintf(stderr, "tokenize: encode takes one text argument (or -f FILE)\n");
        return 1;
    }
    std::string err;
    // the input first: standard input that is closed must not be taken for
    // the next file opened
    text_input in;
    if (from_file && !in.open(argv[5], err)) {
        fprintf(stderr, "tokenize: %s\n", err.c_str());
        return 1;
    }
    text_tokenizer tok;
    if (!text_tokenizer_load(argv[2], tok, err)) {
        fprintf(stderr, "tokenize: %s\n", err.c_str());
        return 1;
    }
    if (cmd == "encode") {
        const std::string text = from_file ? std::string() : std::string(argv[4]);
        return encode(tok.bpe, from_file ? nullptr : &text, from_file ? &in : nullptr);
    }
    return decode(tok, argc - 4, argv + 4, from_file ? &in : nullptr);
}

} // namespace

int main(int argc, char **argv) { return tool_main("tokenize", run, argc, argv); }
