// tokenize: text -> ids and ids -> text with a checkpoint's byte-level BPE.
#include "text/bpe.h"
#include "text/text_tokenizer.h"
#include "models/model_file.h"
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

// Converts text to token ids or ids to text, taking either from the arguments or from a stream
// read in parts. run sorts the arguments, opens the input, loads the tokenizer and then calls
// encode or decode. encode feeds a bpe_encoder whose callback passes the ids on as they come;
// decode cuts its input into words with word_reader and checks every id before it writes a byte.
// Both write through output, which must be flushed at the end, since it writes nothing by itself
// when it goes away.
void usage(FILE *out, const char *prog) {
    fprintf(out,
            "usage: %s --vocab PATH encode TEXT | encode -f FILE\n"
            "       %s --vocab PATH [--skip-special] decode ID... | decode -f FILE\n"
            "\n"
            "PATH is a model file (its tokenizer sidecar MODEL.tokenizer.json beside it is\n"
            "read), a sidecar, a tokenizer.json, or a checkpoint directory holding\n"
            "tokenizer.json, vocab.json + merges.txt, or encoder.json + vocab.bpe. Options\n"
            "may come before or after the command word; '--' ends them.\n"
            "encode prints the ids on one line; the tokenizer's added tokens written in the\n"
            "text (<|endoftext|>, ...) are found as such. decode writes the text's bytes as\n"
            "they are (no line end is added); --skip-special leaves out the special tokens.\n"
            "FILE '-' reads standard input. decode takes ids as decimal digits, separated by\n"
            "white space (also inside an argument); an id of the model's vocabulary that the\n"
            "tokenizer does not define gives no bytes.\n"
            "\n"
            "  -h, --help   this text\n"
            "  --version    the version and the kernel level\n",
            prog, prog);
}

// Reads a text file (or standard input for "-") in parts: any kind of file
// that can be read, a directory or a closed descriptor is an error.
struct text_input {
    std::string name; // for messages
    // The descriptor that read uses in both cases. owned is set only for a file opened by name, so
    // standard input is not closed along with this object.
    int fd = -1;
    file_descriptor owned;

    bool open(const std::string &path, std::string &err) {
        if (path == "-") {
            name = "standard input";
            fd = 0;
            // F_GETFD fails on a closed descriptor, so a closed standard input is found here and
            // not at the first read.
            if (fcntl(fd, F_GETFD) < 0) {
                err = "cannot read standard input: " + std::string(strerror(errno));
                return false;
            }
        } else {
            name = in_quotes(path);
            // O_NOCTTY keeps a terminal given by name from becoming the controlling terminal of
            // the process.
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
            if (fd < 0) {
                err = "cannot read " + name + ": " + strerror(errno);
                return false;
            }
            // Handed over before the directory test, so the descriptor is not left open when that
            // test returns false.
            owned = file_descriptor(fd);
        }
        struct stat st;
        // Opening a directory for reading succeeds, and only reading it would fail; this reports
        // it before the tokenizer is loaded.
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
            // A signal that came before any byte was read is no error, so the read is tried again.
            // A part shorter than size is normal and does not mean the end: only n = 0 does.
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
        // True may mean no more than that the bytes are held in buf: below 65536 of them nothing
        // is written.
        return buf.size() < (1u << 16) || flush();
    }
    bool flush() {
        // An empty buffer counts as success. On failure err is set and stays set, so a caller can
        // still see it after later calls.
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
    // Ten digits are enough for INT32_MAX, 2147483647, and few enough that stoll cannot go out of
    // range and throw. "2147483648" passes here and is refused below; eleven digits are refused
    // even when they begin with zeros.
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
    // Kept with word from one take to the next, so a word may be cut by the end of a part: "12"
    // and then "3 4" give 123 and, once end is called, 4.
    bool in_word = false;

    template <typename F> bool take(const char *data, size_t n, F &&on_word) {
        for (size_t i = 0; i < n; i++) {
            const char c = data[i];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                // A word is handed over at the white space after it, so the last one may have to
                // wait for end. When on_word returns false, the rest of the part is not looked at.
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
                    // Byte 41 of a word adds the dots, which makes the size 43, and further bytes
                    // add nothing. Input without white space therefore does not fill the memory,
                    // and parse_id refuses such a word for its length.
                    word += "...";
                }
                in_word = true;
            }
        }
        return true;
    }
    // Leaves word and in_word as they are: a reader that is to go on with other input has to be
    // replaced first.
    template <typename F> bool end(F &&on_word) { return !in_word || on_word(word); }
};

// Uses text when it is not null and reads in otherwise, so one of the two must be given.
int encode(const bpe_tokenizer &tok, const std::string *text, text_input *in) {
    output out;
    bool first = true;
    std::string id_text;
    // The callback can run more than once for a text. first lives outside it, so the spaces come
    // out right across calls: the ids 5 and 6, then 7, give "5 6 7".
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
    std::string err;
    bool ok = true;
    if (text) {
        ok = enc.feed(text->data(), text->size(), err);
    } else {
        std::vector<char> buf(1u << 16);
        size_t n = 0;
        // ok is assigned before n is tested: a failed read ends the loop with ok false, the end of
        // the input ends it with ok still true.
        while (ok && (ok = in->read(buf.data(), buf.size(), n, err)) && n > 0) {
            ok = enc.feed(buf.data(), n, err);
        }
    }
    // The order matters: finish may still deliver ids, which belong before the line end, and the
    // flush has to come last. The first failure skips the rest.
    ok = ok && enc.finish(err) && out.put("\n", 1) && out.flush();
    if (!ok) {
        // A failed write is named first, as the encoder saw no more of it than a false from its
        // callback.
        fprintf(stderr, "tokenize: %s\n", out.err.empty() ? err.c_str() : out.err.c_str());
        return 1;
    }
    return 0;
}

int decode(const text_tokenizer &tok, bool skip_special, int argc, char **argv, text_input *in) {
    // every id is checked before any text is written
    std::vector<int32_t> ids;
    std::string err;
    // parse_id checks the form of a word and text_token_bytes whether the tokenizer accepts the
    // id; the bytes are dropped here and fetched again for writing. For "5 x" nothing is written,
    // not even the text of 5.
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
            // end closes the word with its argument, so the arguments 12 and 3 are two ids and not
            // 123. The new reader after it keeps the word just handed over from running into the
            // next argument.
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
        // The result is not tested, since the same call has already succeeded in on_word for each
        // id in the list.
        text_token_bytes(tok, id, bytes, err);
        if (skip_special && bpe_is_special(tok.bpe, id)) {
            continue;
        }
        if (!out.put(bytes.data(), bytes.size())) {
            break;
        }
    }
    // Tests err as well as the flush: after a put that failed in the loop, this second attempt may
    // succeed though the loop stopped early.
    if (!out.flush() || !out.err.empty()) {
        fprintf(stderr, "tokenize: %s\n", out.err.c_str());
        return 1;
    }
    return 0;
}

// The tokenizer at path; a model file's is the sidecar beside it.
bool load_tokenizer(const std::string &path, text_tokenizer &tok, std::string &err) {
    // 0 stands for "not a model file" and stays unless all four bytes are read, so short files,
    // directories and missing paths go to text_tokenizer_load.
    uint32_t magic = 0;
    struct stat st;
    // Only a regular file is opened for the look at its first bytes: opening a pipe could wait for
    // a writer, and reading it would take those bytes from the loader.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        file_descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (fd.fd >= 0 && ::read(fd.fd, &magic, sizeof magic) != (ssize_t)sizeof magic) {
            magic = 0;
        }
    }
    if (magic != MODEL_FILE_MAGIC) {
        return text_tokenizer_load(path, tok, err);
    }
    const std::string sidecar = sidecar_path(path);
    if (stat(sidecar.c_str(), &st) != 0) {
        err = "no tokenizer for the model " + in_quotes(path) + ": " + in_quotes(sidecar) +
              " is missing (convert writes it beside the model); pass --vocab with the checkpoint "
              "directory or its tokenizer.json";
        return false;
    }
    return text_tokenizer_load(sidecar, tok, err);
}

int run(int argc, char **argv) {
    std::string vocab, file;
    // has_vocab and from_file are kept apart from the strings, so a path that is given but empty
    // still counts as given.
    bool has_vocab = false, from_file = false, skip_special = false, options = true;
    std::vector<char *> args; // the command word and its operands
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // "-" is standard input and "-1" an id (refused as one), not options
        const bool option = options && a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9');
        if (!option) {
            args.push_back(argv[i]);
        } else if (a == "--") {
            // From here on every argument is an operand: "encode -- --help" encodes the text
            // "--help".
            options = false;
        } else if (tool_help_option(a)) {
            usage(stdout, argv[0]);
            return 0;
        } else if (tool_version_option(a)) {
            return tool_print_version("tokenize");
        } else if (a == "--vocab" || a == "-f") {
            if (i + 1 >= argc) {
                fprintf(stderr, "tokenize: %s takes a path\n", a.c_str());
                return 1;
            }
            (a == "-f" ? file : vocab) = argv[++i];
            (a == "-f" ? from_file : has_vocab) = true;
        } else if (a.compare(0, 8, "--vocab=") == 0) {
            vocab = a.substr(8);
            has_vocab = true;
        } else if (a == "--skip-special") {
            skip_special = true;
        } else {
            fprintf(stderr, "tokenize: %s\n", tool_unknown_option(a).c_str());
            return 1;
        }
    }
    if (!has_vocab || args.empty()) {
        usage(stderr, argv[0]);
        return 1;
    }
    const std::string cmd = args[0];
    if (cmd != "encode" && cmd != "decode") {
        fprintf(stderr, "tokenize: unknown command %s (encode or decode)\n", in_quotes(cmd).c_str());
        return 1;
    }
    // args[0] is the command word, so a size of 1 means that there are no operands.
    if (from_file && args.size() != 1) {
        fprintf(stderr, "tokenize: -f takes the place of the %s\n", cmd == "encode" ? "text" : "ids");
        return 1;
    }
    // Several words without quotes are refused and not joined, as the white space between them is
    // no longer known.
    if (cmd == "encode" && !from_file && args.size() != 2) {
        fprintf(stderr, "tokenize: encode takes one text argument (or -f FILE)\n");
        return 1;
    }
    if (cmd == "encode" && skip_special) {
        fprintf(stderr, "tokenize: --skip-special is an option of decode\n");
        return 1;
    }
    std::string err;
    // the input first: standard input that is closed must not be taken for
    // the next file opened
    text_input in;
    // open gives the lowest free number, so with standard input closed the tokenizer's file could
    // become descriptor 0, and the test in text_input::open would then pass on the wrong file.
    if (from_file && !in.open(file, err)) {
        fprintf(stderr, "tokenize: %s\n", err.c_str());
        return 1;
    }
    text_tokenizer tok;
    if (!load_tokenizer(vocab, tok, err)) {
        fprintf(stderr, "tokenize: %s\n", err.c_str());
        return 1;
    }
    if (cmd == "encode") {
        const std::string text = from_file ? std::string() : std::string(args[1]);
        return encode(tok.bpe, from_file ? nullptr : &text, from_file ? &in : nullptr);
    }
    // The first entry is left out because it is the command word. Without ids and without -f,
    // decode gets a count of 0, writes nothing and succeeds.
    return decode(tok, skip_special, (int)args.size() - 1, args.data() + 1, from_file ? &in : nullptr);
}

} // namespace

int main(int argc, char **argv) { return tool_main("tokenize", run, argc, argv); }
