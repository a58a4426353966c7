// The vocabulary part of a tokenizer fuzz input: the bytes before the first
// NUL are the token texts, one per line; a 0x01 byte in a line stands for a
// line feed, so that tokens can hold every byte but NUL. The text to
// tokenize follows the NUL.
#pragma once

#include "fuzz_common.h"

#include <string>
#include <vector>

struct fuzz_vocab_input {
    std::vector<std::string> lines;
    std::string text;
};

inline fuzz_vocab_input fuzz_read_vocab_input(const std::string &input, size_t max_lines) {
    fuzz_vocab_input r;
    std::string head;
    fuzz_split_first(input, '\0', head, r.text);
    for (std::string line : fuzz_split(head, '\n')) {
        if (r.lines.size() >= max_lines) {
            break;
        }
        for (char &c : line) {
            if (c == '\x01') {
                c = '\n';
            }
        }
        r.lines.push_back(line);
    }
    return r;
}
