// tokenize: text -> ids and ids -> text with a checkpoint's byte-level BPE.
#include "bpe.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

static void usage(const char *prog) {
    fprintf(stderr,
            "usage: %s --vocab PATH encode TEXT | encode -f FILE\n"
            "       %s --vocab PATH decode ID... | decode -f FILE\n"
            "\n"
            "PATH is a tokenizer.json, or a directory holding tokenizer.json, vocab.json +\n"
            "merges.txt, or encoder.json + vocab.bpe. encode prints the ids on one line;\n"
            "decode writes the text's bytes as they are (no line end is added). FILE '-'\n"
            "reads standard input; decode reads the ids separated by white space.\n",
            prog, prog);
}

static bool read_input(const std::string &path, std::string &out) {
    std::ostringstream ss;
    if (path == "-") {
        ss << std::cin.rdbuf();
    } else {
        std::ifstream f(path, std::ios::binary);
        if (!f) {
            return false;
        }
        ss << f.rdbuf();
    }
    out = ss.str();
    return true;
}

static bool parse_id(const std::string &s, int32_t &id) {
    if (s.empty()) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    const long v = strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) {
        return false;
    }
    id = (int32_t)v;
    return true;
}

int main(int argc, char **argv) {
    if (argc == 2 && (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help"))) {
        usage(argv[0]);
        return 0;
    }
    if (argc < 4 || strcmp(argv[1], "--vocab") != 0) {
        usage(argv[0]);
        return 1;
    }
    const std::string cmd = argv[3];
    if (cmd != "encode" && cmd != "decode") {
        fprintf(stderr, "tokenize: unknown command '%s' (encode or decode)\n", cmd.c_str());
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
    std::string input;
    if (from_file && !read_input(argv[5], input)) {
        fprintf(stderr, "tokenize: cannot read '%s'\n", argv[5]);
        return 1;
    }

    bpe_tokenizer tok;
    std::string err;
    if (!bpe_load(argv[2], tok, err)) {
        fprintf(stderr, "tokenize: %s\n", err.c_str());
        return 1;
    }

    if (cmd == "encode") {
        const std::string text = from_file ? input : std::string(argv[4]);
        if (tok.nfc_normalizer) {
            for (unsigned char c : text) {
                if (c >= 0xCC) { // a code point from U+0300 on may change under NFC
                    fprintf(stderr, "tokenize: note: the text is not NFC-normalised before encoding\n");
                    break;
                }
            }
        }
        std::vector<int32_t> ids;
        if (!bpe_encode(tok, text, ids, err)) {
            fprintf(stderr, "tokenize: %s\n", err.c_str());
            return 1;
        }
        std::string line;
        for (size_t i = 0; i < ids.size(); i++) {
            line += (i ? " " : "") + std::to_string(ids[i]);
        }
        printf("%s\n", line.c_str());
        return 0;
    }

    std::vector<int32_t> ids;
    std::vector<std::string> words;
    if (from_file) {
        std::istringstream in(input);
        std::string w;
        while (in >> w) {
            words.push_back(w);
        }
    } else {
        words.assign(argv + 4, argv + argc);
    }
    for (const std::string &w : words) {
        int32_t id;
        if (!parse_id(w, id)) {
            fprintf(stderr, "tokenize: '%s' is not a token id\n", w.c_str());
            return 1;
        }
        ids.push_back(id);
    }
    std::string text;
    if (!bpe_decode(tok, ids, text, err)) {
        fprintf(stderr, "tokenize: %s\n", err.c_str());
        return 1;
    }
    fwrite(text.data(), 1, text.size(), stdout);
    return fflush(stdout) == 0 ? 0 : 1;
}
