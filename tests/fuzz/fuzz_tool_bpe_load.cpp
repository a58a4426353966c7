// The BPE tokenizer loader on arbitrary tokenizer files, then the encoder on
// arbitrary text with what it loaded. The first input byte picks the form:
// even, a tokenizer.json (the rest up to the first NUL) read by path; odd, a
// directory of vocab.json and merges.txt (the rest cut at the first two
// NULs). What follows is the text. A load either fails with a message or
// gives a tokenizer whose pre-splitting keeps every byte of the text and
// whose encoding, when it succeeds, uses only ids that decode.
#include "text/bpe.h"
#include "fuzz_file.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool directory = data[0] & 1;
    const std::string rest = fuzz_bytes(data + 1, size - 1);
    std::string text, path;
    if (!directory) {
        std::string json;
        fuzz_split_first(rest, '\0', json, text);
        path = fuzz_write_file(fuzz_memory_file("tokenizer.json"), (const uint8_t *)json.data(),
                               json.size());
    } else {
        std::string vocab, tail, merges;
        fuzz_split_first(rest, '\0', vocab, tail);
        fuzz_split_first(tail, '\0', merges, text);
        path = fuzz_scratch_dir() + "/tok";
        static bool made = false;
        if (!made) {
            FUZZ_CHECK(system(("mkdir -p '" + path + "'").c_str()) == 0);
            made = true;
        }
        fuzz_put_file(path + "/vocab.json", vocab);
        fuzz_put_file(path + "/merges.txt", merges);
    }

    bpe_tokenizer tok;
    std::string err;
    if (!bpe_load(path, tok, err)) {
        FUZZ_CHECK(!err.empty() && err.find('\n') == std::string::npos);
        return 0;
    }

    std::string joined;
    for (const std::string &p : bpe_pretokenize(tok, text)) {
        FUZZ_CHECK(!p.empty());
        joined += p;
    }
    const bool prefixed = tok.add_prefix_space && !text.empty() && text[0] != ' ';
    FUZZ_CHECK(joined == (prefixed ? " " + text : text));

    std::vector<int32_t> ids;
    if (bpe_encode(tok, text, ids, err)) {
        std::string back;
        FUZZ_CHECK(bpe_decode(tok, ids, back, err));
    } else {
        FUZZ_CHECK(!err.empty());
    }
    return 0;
}
