// The BLOOM tokenizer on a vocabulary and a text from the input (layout in
// fuzz_vocab.h). The first byte of a line is its id as a signed byte, the
// rest its text, so ids may be negative, sparse or repeated (a later line
// replaces an earlier one) and texts may repeat under several ids. The first
// byte of the text sets the start-of-text flag and is not part of the text.
//
// Checked against the plain reading: at every position walk the whole
// vocabulary in id order and keep the last longest match.
#include "fuzz_vocab.h"
#include "utils.h"

#include <string>
#include <vector>

namespace {

std::vector<gpt_vocab::id> reference_bloom(const gpt_vocab &vocab, const std::string &text,
                                           bool bos) {
    std::vector<gpt_vocab::id> ids;
    if (bos) {
        ids.push_back(1);
    }
    size_t pos = 0;
    while (true) {
        size_t l = 0;
        gpt_vocab::id t = 0;
        for (const auto &kv : vocab.id_to_token) {
            const std::string &tok = kv.second;
            if (tok.size() >= l && tok.size() <= text.size() - pos &&
                text.compare(pos, tok.size(), tok) == 0) {
                l = tok.size();
                t = kv.first;
            }
        }
        if (l == 0) {
            break;
        }
        ids.push_back(t);
        pos += l;
    }
    return ids;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const fuzz_vocab_input in = fuzz_read_vocab_input(fuzz_bytes(data, size), 256);
    gpt_vocab vocab;
    for (const std::string &line : in.lines) {
        if (!line.empty()) {
            vocab.id_to_token[(gpt_vocab::id)(signed char)line[0]] = line.substr(1);
        }
    }
    const bool bos = !in.text.empty() && (in.text[0] & 1) != 0;
    const std::string text = in.text.empty() ? in.text : in.text.substr(1);

    FUZZ_CHECK(bloom_tokenize(vocab, text, bos) == reference_bloom(vocab, text, bos));
    return 0;
}
